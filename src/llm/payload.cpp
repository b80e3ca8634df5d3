/*
 * Builds the JSON body of a streaming chat request, in the Messages shape for Anthropic and in the
 * chat-completions shape for the other providers. build_chat_payload_full is the way in: it
 * settles the reasoning effort, swaps in a history with degraded images when there is one, and
 * hands both to a body builder. The builders take that effort as already checked against the
 * model. Nothing is kept between calls.
 */
#include "llm/payload.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "llm/images.hpp"

namespace zorv::llm {
using Json = nlohmann::json;

namespace payload_detail {


// The effort the request asks for: a recognised text on a reasoning model; else "low" for GLM
// 5.3 on OpenRouter; else none.
std::optional<std::string> resolved_effort(Provider provider, std::string_view model,
                                           const std::optional<std::string>& effort) {
  // An unrecognised effort, or a recognised one on a model without reasoning, falls through to the
  // GLM rule instead of being an error.
  if (auto e = normalize_effort(effort); e && model_supports_reasoning(model)) return e;
  if (provider == Provider::OpenRouter && is_glm_53(model)) return "low";
  return std::nullopt;
}

// Every assistant message after the last user message that called tools must carry its
// reasoning blocks, or the API refuses a request with thinking on.
bool history_allows_thinking(const std::vector<Json>& messages) {
  // Stays 0 when there is no user message, so the whole history is then checked.
  std::size_t k = 0;
  for (std::size_t i = messages.size(); i > 0; --i) {
    const Json& m = messages[i - 1];
    if (m.is_object() && m.contains("role") && m["role"] == "user") {
      k = i;
      break;
    }
  }
  for (std::size_t i = k; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (!m.is_object() || !m.contains("tool_calls")) continue;
    if (!m.contains("role") || m["role"] != "assistant") continue;
    auto blocks = m.find("thinking_blocks");
    if (blocks == m.end() || !blocks->is_array() || blocks->empty()) return false;
  }
  return true;
}

// The float's shortest decimal form as a double, so that 0.7f is written 0.7 and not
// 0.699999988079071.
double decimal_of(float value) {
  // to_chars writes no terminator but strtod needs one; the shortest form of a float is far below
  // 32 characters, which leaves room for it.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return value;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

// Any text but "high" and "medium" gets the smallest budget, "low" included.
std::uint32_t thinking_budget(std::string_view effort) {
  if (effort == "high") return 8192;
  if (effort == "medium") return 4096;
  return 1024;
}

// Says whether an OpenRouter request names the effort level or only switches reasoning on. Ids
// match by prefix, so "openai/o" takes in "openai/o3" and whatever else begins that way.
bool takes_effort_level(std::string_view model) {
  if (is_glm_53(model) || is_dorez_model(model)) return true;
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "anthropic/", "openai/gpt-5", "openai/o", "xai/", "x-ai/", "google/gemini-3"};
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return model.starts_with(p); });
}

Json anthropic_body(std::string_view model, std::string_view system, float temperature,
                    const std::vector<Json>& messages, const std::vector<ToolDef>& tools,
                    const std::optional<std::string>& effort) {
  Json body = Json::object();
  body["model"] = Provider(Provider::Anthropic).map_model(model);
  body["system"] = std::string(system);
  body["messages"] = to_anthropic_messages(messages);
  body["stream"] = true;
  if (!tools.empty()) body["tools"] = anthropic_tools_json(tools);
  // When the history lacks reasoning blocks, thinking is dropped for this request, which then goes
  // out as a plain one.
  if (effort && history_allows_thinking(messages)) {
    const std::uint32_t budget = thinking_budget(*effort);
    body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
    // max_tokens covers thinking and answer together, so the budget comes on top of the 8192 left
    // for the answer: "medium" gives 4096 + 8192 = 12288.
    body["max_tokens"] = budget + 8192;
  } else {
    body["max_tokens"] = 8192;
    // Anthropic refuses a temperature above 1.0, and thinking does not go with a changed
    // temperature, so only this branch sets one.
    body["temperature"] = decimal_of(std::min(temperature, 1.0F));
  }
  return body;
}

Json openai_body(Provider provider, std::string_view model, std::string_view system,
                 float temperature, const std::vector<Json>& messages,
                 const std::vector<ToolDef>& tools, const std::optional<std::string>& effort) {
  Json body = Json::object();
  body["model"] = provider.map_model(model);
  Json list = Json::array();
  list.push_back({{"role", "system"}, {"content", std::string(system)}});
  for (const auto& m : messages) list.push_back(to_openai_message(m));
  body["messages"] = std::move(list);
  body["stream"] = true;
  // Without this a streamed reply carries no token counts.
  body["stream_options"] = {{"include_usage", true}};
  if (!is_dorez_model(model)) {
    body["temperature"] =
        decimal_of(model.starts_with("anthropic/") ? std::min(temperature, 1.0F) : temperature);
  }
  if (!tools.empty()) body["tools"] = openai_tools_json(tools);
  // For a provider not named here the effort is left out of the body.
  if (effort) {
    if (provider == Provider::OpenRouter) {
      Json reasoning = {{"enabled", true}};
      if (takes_effort_level(model)) {
        // GLM 5.3 gets "high" for "medium"; "low" and "high" go out as they are.
        reasoning["effort"] = is_glm_53(model) && *effort == "medium" ? "high" : *effort;
      }
      body["reasoning"] = std::move(reasoning);
    } else if (provider == Provider::OpenAI || provider == Provider::XAi) {
      body["reasoning_effort"] = *effort;
    }
  }
  return body;
}

}  // namespace payload_detail

// The signature goes back exactly as received, since the API verifies it; a redacted block has
// only its opaque data.
nlohmann::json thinking_block_json(const ThinkingBlock& block) {
  if (block.kind == ThinkingBlock::Kind::Redacted)
    return {{"type", "redacted_thinking"}, {"data", block.data}};
  return {{"type", "thinking"}, {"thinking", block.thinking}, {"signature", block.signature}};
}

nlohmann::json thinking_blocks_json(const std::vector<ThinkingBlock>& blocks) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& b : blocks) out.push_back(thinking_block_json(b));
  return out;
}

// Assistant messages with tool calls and tool results are rebuilt from the listed fields, which
// keeps extras such as "thinking_blocks" out of the request; other messages pass unchanged.
nlohmann::json to_openai_message(const nlohmann::json& message) {
  using nlohmann::json;
  if (!message.is_object()) return message;
  auto role = message.find("role");
  const bool is_string_role = role != message.end() && role->is_string();
  if (is_string_role && *role == "assistant" && message.contains("tool_calls")) {
    auto content = message.find("content");
    return {{"role", "assistant"},
            {"content", content != message.end() ? *content : Json(nullptr)},
            {"tool_calls", message.at("tool_calls")}};
  }
  if (is_string_role && *role == "tool") {
    auto id = message.find("tool_call_id");
    auto content = message.find("content");
    return {{"role", "tool"},
            {"tool_call_id", id != message.end() ? *id : Json(nullptr)},
            {"content", content != message.end() ? *content : Json("")}};
  }
  return message;
}

std::vector<nlohmann::json> openai_tools_json(const std::vector<ToolDef>& tools) {
  std::vector<nlohmann::json> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", t.name},
                     {"description", t.description},
                     {"parameters", t.input_schema.value()}}}});
  }
  return out;
}

std::vector<nlohmann::json> anthropic_tools_json(const std::vector<ToolDef>& tools) {
  std::vector<nlohmann::json> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    out.push_back(
        {{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema.value()}});
  }
  return out;
}

nlohmann::json build_chat_payload_full(Provider provider, std::string_view model,
                                       std::string_view system, float temperature,
                                       const std::vector<nlohmann::json>& messages,
                                       const std::vector<ToolDef>& tools,
                                       const std::optional<std::string>& effort) {
  const std::optional<std::string> resolved = payload_detail::resolved_effort(provider, model, effort);
  // No value means the messages go as they are: `gated` then refers to the caller's vector without
  // a copy, otherwise to `degraded`, which must outlive it.
  const std::optional<std::vector<nlohmann::json>> degraded = gate_images_for_model(model, messages);
  const std::vector<nlohmann::json>& gated = degraded ? *degraded : messages;
  if (provider == Provider::Anthropic)
    return payload_detail::anthropic_body(model, system, temperature, gated, tools, resolved);
  return payload_detail::openai_body(provider, model, system, temperature, gated, tools, resolved);
}

}  // namespace zorv::llm
