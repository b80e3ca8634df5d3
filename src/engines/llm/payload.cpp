#include "llm/payload.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/images.hpp"

namespace zorv::llm {
using Json = nlohmann::json;

namespace payload_detail {


// The effort the request asks for: a recognised text on a reasoning model; else "low" for GLM
// 5.3 on OpenRouter; else none.
std::optional<std::string> resolved_effort(Provider provider, std::string_view model,
                                           const std::optional<std::string>& effort) {
  if (auto e = normalize_effort(effort); e && model_supports_reasoning(model)) return e;
  if (provider == Provider::OpenRouter && is_glm_53(model)) return "low";
  return std::nullopt;
}

// Every assistant message after the last user message that called tools must carry its
// reasoning blocks, or the API refuses a request with thinking on.
bool history_allows_thinking(const std::vector<Json>& messages) {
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
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return value;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

std::uint32_t thinking_budget(std::string_view effort) {
  if (effort == "high") return 8192;
  if (effort == "medium") return 4096;
  return 1024;
}

bool takes_effort_level(std::string_view model) {
  if (is_glm_53(model) || is_dorez_model(model)) return true;
  static constexpr std::array<std::string_view, 6> kPrefixes = {
      "anthropic/", "openai/gpt-5", "openai/o", "xai/", "x-ai/", "google/gemini-3"};
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return model.starts_with(p); });
}

// Anthropic refuses tool_use and tool_result blocks in a request that defines no tools, which a
// tool-less call replaying synthetic exchanges (guidance pairs) would send: such a request
// declares the tools its messages name and forbids calling them.
void declare_replayed_tools(Json& body) {
  std::vector<std::string> names;
  bool has_blocks = false;
  for (const Json& message : body["messages"]) {
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (const Json& block : *content) {
      const auto type = block.is_object() ? block.find("type") : block.end();
      if (type == block.end() || !type->is_string()) continue;
      if (*type == "tool_result") has_blocks = true;
      if (*type != "tool_use") continue;
      has_blocks = true;
      const auto name = block.find("name");
      if (name == block.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
        continue;
      if (std::ranges::find(names, name->get_ref<const std::string&>()) == names.end())
        names.push_back(name->get<std::string>());
    }
  }
  if (!has_blocks || names.empty()) return;
  Json tools = Json::array();
  for (auto& name : names) {
    tools.push_back({{"name", std::move(name)},
                     {"description", ""},
                     {"input_schema", {{"type", "object"}}}});
  }
  body["tools"] = std::move(tools);
  body["tool_choice"] = {{"type", "none"}};
}

bool is_mistral_call_id(std::string_view id) {
  return id.size() == 9 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// Mistral takes only call ids of exactly nine ASCII letters and digits and answers 400 to any
// other. Ids of another form (synthetic ones, other providers') are mapped per request to
// distinct ids of that form, a call and its result alike; the stored messages keep theirs.
void map_mistral_call_ids(Json& list) {
  std::map<std::string, std::string, std::less<>> mapped;
  std::set<std::string, std::less<>> used;
  auto visit_ids = [&](auto&& f) {
    for (Json& message : list) {
      if (!message.is_object()) continue;
      if (auto id = message.find("tool_call_id"); id != message.end() && id->is_string()) f(*id);
      auto calls = message.find("tool_calls");
      if (calls == message.end() || !calls->is_array()) continue;
      for (Json& call : *calls) {
        if (!call.is_object()) continue;
        if (auto id = call.find("id"); id != call.end() && id->is_string()) f(*id);
      }
    }
  };
  visit_ids([&](Json& id) {
    if (is_mistral_call_id(id.get_ref<const std::string&>())) used.insert(id.get<std::string>());
  });
  std::uint64_t next = 0;
  visit_ids([&](Json& id) {
    const std::string& old = id.get_ref<const std::string&>();
    if (is_mistral_call_id(old)) return;
    auto it = mapped.find(old);
    if (it == mapped.end()) {
      std::string fresh;
      do {
        fresh = std::to_string(next++);
        fresh = "z" + std::string(8 - fresh.size(), '0') + fresh;
      } while (used.contains(fresh));
      used.insert(fresh);
      it = mapped.emplace(old, std::move(fresh)).first;
    }
    id = it->second;
  });
}

Json anthropic_body(std::string_view model, std::string_view system, float temperature,
                    const std::vector<Json>& messages, const std::vector<ToolDef>& tools,
                    const std::optional<std::string>& effort) {
  Json body = Json::object();
  body["model"] = Provider(Provider::Anthropic).map_model(model);
  body["system"] = std::string(system);
  body["messages"] = to_anthropic_messages(messages);
  body["stream"] = true;
  if (!tools.empty()) {
    body["tools"] = anthropic_tools_json(tools);
  } else {
    declare_replayed_tools(body);
  }
  if (effort && history_allows_thinking(messages)) {
    const std::uint32_t budget = thinking_budget(*effort);
    body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
    body["max_tokens"] = budget + 8192;
  } else {
    body["max_tokens"] = 8192;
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
  if (provider == Provider::Mistral) map_mistral_call_ids(list);
  body["messages"] = std::move(list);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (!is_dorez_model(model)) {
    body["temperature"] =
        decimal_of(model.starts_with("anthropic/") ? std::min(temperature, 1.0F) : temperature);
  }
  if (!tools.empty()) body["tools"] = openai_tools_json(tools);
  if (effort) {
    if (provider == Provider::OpenRouter) {
      Json reasoning = {{"enabled", true}};
      if (takes_effort_level(model)) {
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
  const std::optional<std::vector<nlohmann::json>> degraded = gate_images_for_model(model, messages);
  const std::vector<nlohmann::json>& gated = degraded ? *degraded : messages;
  if (provider == Provider::Anthropic)
    return payload_detail::anthropic_body(model, system, temperature, gated, tools, resolved);
  return payload_detail::openai_body(provider, model, system, temperature, gated, tools, resolved);
}

}  // namespace zorv::llm
