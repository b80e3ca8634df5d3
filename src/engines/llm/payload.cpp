#include "llm/payload.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <bit>
#include <map>
#include <mutex>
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

// What a message means to history_allows_thinking.
enum class ThinkingMark { Other, User, CallsWithoutBlocks };

ThinkingMark thinking_mark(const Json& m) {
  if (!m.is_object()) return ThinkingMark::Other;
  if (m.contains("role") && m["role"] == "user") return ThinkingMark::User;
  if (!m.contains("tool_calls")) return ThinkingMark::Other;
  if (!m.contains("role") || m["role"] != "assistant") return ThinkingMark::Other;
  auto blocks = m.find("thinking_blocks");
  if (blocks == m.end() || !blocks->is_array() || blocks->empty())
    return ThinkingMark::CallsWithoutBlocks;
  return ThinkingMark::Other;
}

// Every assistant message after the last user message that called tools must carry its
// reasoning blocks, or the API refuses a request with thinking on. `mark_of(i)` is the
// ThinkingMark of message i of `count`.
template <class MarkOf>
bool history_allows_thinking(std::size_t count, MarkOf mark_of) {
  std::size_t k = 0;
  for (std::size_t i = count; i > 0; --i) {
    if (mark_of(i - 1) == ThinkingMark::User) {
      k = i;
      break;
    }
  }
  for (std::size_t i = k; i < count; ++i) {
    if (mark_of(i) == ThinkingMark::CallsWithoutBlocks) return false;
  }
  return true;
}

bool history_allows_thinking(const std::vector<Json>& messages) {
  return history_allows_thinking(messages.size(),
                                 [&](std::size_t i) { return thinking_mark(messages[i]); });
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

// What a tool-less request must declare: the names of the tools its messages call, in the
// order of their first call, and whether any tool_use or tool_result block is there at all.
struct ReplayedTools {
  bool has_blocks = false;
  std::vector<std::string> names;
};

void note_replayed_block(const Json& block, ReplayedTools& replayed) {
  const auto type = block.is_object() ? block.find("type") : block.end();
  if (type == block.end() || !type->is_string()) return;
  if (*type == "tool_result") replayed.has_blocks = true;
  if (*type != "tool_use") return;
  replayed.has_blocks = true;
  const auto name = block.find("name");
  if (name == block.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    return;
  if (std::ranges::find(replayed.names, name->get_ref<const std::string&>()) == replayed.names.end())
    replayed.names.push_back(name->get<std::string>());
}

// `message` is a converted (Anthropic-style) message.
void note_replayed_tools(const Json& message, ReplayedTools& replayed) {
  const auto content = message.find("content");
  if (content == message.end() || !content->is_array()) return;
  for (const Json& block : *content) note_replayed_block(block, replayed);
}

// Anthropic refuses tool_use and tool_result blocks in a request that defines no tools, which a
// tool-less call replaying synthetic exchanges (guidance pairs) would send: such a request
// declares the tools its messages name and forbids calling them.
void declare_replayed_tools(Json& body, ReplayedTools replayed) {
  if (!replayed.has_blocks || replayed.names.empty()) return;
  Json tools = Json::array();
  for (auto& name : replayed.names) {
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

// The body without its "messages" member; `replayed` is read only when no tools are offered.
// `allows_thinking`: history_allows_thinking of the messages.
Json anthropic_frame(std::string_view model, std::string_view system, float temperature,
                     bool allows_thinking, const std::vector<ToolDef>& tools,
                     const std::optional<std::string>& effort, ReplayedTools replayed) {
  Json body = Json::object();
  body["model"] = Provider(Provider::Anthropic).map_model(model);
  body["system"] = std::string(system);
  body["stream"] = true;
  if (!tools.empty()) {
    body["tools"] = anthropic_tools_json(tools);
  } else {
    declare_replayed_tools(body, std::move(replayed));
  }
  if (effort && allows_thinking) {
    const std::uint32_t budget = thinking_budget(*effort);
    body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
    body["max_tokens"] = budget + 8192;
  } else {
    body["max_tokens"] = 8192;
    body["temperature"] = decimal_of(std::min(temperature, 1.0F));
  }
  return body;
}

Json anthropic_body(std::string_view model, std::string_view system, float temperature,
                    const std::vector<Json>& messages, const std::vector<ToolDef>& tools,
                    const std::optional<std::string>& effort) {
  std::vector<Json> converted = to_anthropic_messages(messages);
  ReplayedTools replayed;
  if (tools.empty()) {
    for (const Json& message : converted) note_replayed_tools(message, replayed);
  }
  const bool allows_thinking = effort && history_allows_thinking(messages);
  Json body = anthropic_frame(model, system, temperature, allows_thinking, tools, effort,
                              std::move(replayed));
  body["messages"] = std::move(converted);
  return body;
}

Json openai_system_message(std::string_view system) {
  return {{"role", "system"}, {"content", std::string(system)}};
}

// The body without its "messages" member.
Json openai_frame(Provider provider, std::string_view model, float temperature,
                  const std::vector<ToolDef>& tools, const std::optional<std::string>& effort) {
  Json body = Json::object();
  body["model"] = provider.map_model(model);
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

Json openai_body(Provider provider, std::string_view model, std::string_view system,
                 float temperature, const std::vector<Json>& messages,
                 const std::vector<ToolDef>& tools, const std::optional<std::string>& effort) {
  Json list = Json::array();
  list.push_back(openai_system_message(system));
  for (const auto& m : messages) list.push_back(to_openai_message(m));
  if (provider == Provider::Mistral) map_mistral_call_ids(list);
  Json body = openai_frame(provider, model, temperature, tools, effort);
  body["messages"] = std::move(list);
  return body;
}

// Two values that serialise alike: the same types and members throughout. (Json's own equality
// takes 1 and 1.0, or 0.0 and -0.0, for equal.)
bool same_json(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  // The containers themselves: the value's own iterators cost several times more.
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !same_json(i->second, j->second)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k) {
        if (!same_json(x[k], y[k])) return false;
      }
      return true;
    }
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::number_float:
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

enum class Dialect { None, Anthropic, OpenAi };

struct CachedMessage {
  Json input;        // the message as given to the body (after the image gate)
  std::string text;  // the converted message serialised, or a tool result's block (Anthropic)
  bool tool_result = false;
  ReplayedTools replayed;  // Anthropic: what the converted message calls
  ThinkingMark thinking = ThinkingMark::Other;
};

CachedMessage cached_message(Dialect dialect, const Json& message) {
  CachedMessage entry;
  Json converted;
  if (dialect == Dialect::Anthropic) {
    entry.tool_result = to_anthropic_message(message, converted);
    if (entry.tool_result) note_replayed_block(converted, entry.replayed);
    else note_replayed_tools(converted, entry.replayed);
  } else {
    converted = to_openai_message(message);
  }
  entry.text = converted.dump();
  entry.thinking = thinking_mark(message);
  entry.input = message;
  return entry;
}

// The object's compact text as dump() writes it, with what `write_messages` appends to the
// text (about `messages_size` bytes) as the value of its "messages" member and, when `system`
// is set, that text as the value of its "system" member.
template <class WriteMessages>
std::string body_text(Json frame, std::size_t messages_size, const std::string* system,
                      WriteMessages write_messages) {
  frame["messages"] = nullptr;
  if (system) frame["system"] = nullptr;
  std::string out;
  out.reserve(messages_size + (system ? system->size() : 0) + 4096);
  out += '{';
  for (auto it = frame.begin(); it != frame.end(); ++it) {
    if (it != frame.begin()) out += ',';
    out += Json(it.key()).dump();
    out += ':';
    if (it.key() == "messages") write_messages(out);
    else if (system && it.key() == "system") out += *system;
    else out += it->dump();
  }
  out += '}';
  return out;
}

}  // namespace payload_detail

struct MessageCache::Impl {
  std::mutex mutex;
  payload_detail::Dialect dialect = payload_detail::Dialect::None;
  std::vector<payload_detail::CachedMessage> entries;
  // The system prompt, long and the same every round, and its text as a JSON string.
  std::optional<std::string> system;
  std::string system_text;
};

MessageCache::MessageCache() : impl_(std::make_unique<Impl>()) {}
MessageCache::~MessageCache() = default;

struct MessageCacheAccess {
  // The cache's entries brought in line with `messages`; the caller holds the lock.
  static const std::vector<payload_detail::CachedMessage>& refresh(
      MessageCache::Impl& cache, payload_detail::Dialect dialect, const std::vector<Json>& messages) {
    if (cache.dialect != dialect) {
      cache.entries.clear();
      cache.dialect = dialect;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i < cache.entries.size() && payload_detail::same_json(cache.entries[i].input, messages[i]))
        continue;
      auto entry = payload_detail::cached_message(dialect, messages[i]);
      if (i < cache.entries.size()) cache.entries[i] = std::move(entry);
      else cache.entries.push_back(std::move(entry));
    }
    cache.entries.resize(messages.size());
    return cache.entries;
  }

  static const std::string& system_text(MessageCache::Impl& cache, std::string_view system) {
    if (!cache.system || *cache.system != system) {
      cache.system_text = Json(std::string(system)).dump();
      cache.system = std::string(system);
    }
    return cache.system_text;
  }

  static std::string anthropic_text(MessageCache& owner, std::string_view model,
                                    std::string_view system, float temperature,
                                    const std::vector<Json>& messages,
                                    const std::vector<ToolDef>& tools,
                                    const std::optional<std::string>& effort) {
    MessageCache::Impl& cache = *owner.impl_;
    std::lock_guard lock(cache.mutex);
    const auto& entries = refresh(cache, payload_detail::Dialect::Anthropic, messages);
    std::size_t size = 2;
    payload_detail::ReplayedTools replayed;
    for (const auto& entry : entries) {
      size += entry.text.size() + 32;
      if (!tools.empty()) continue;
      replayed.has_blocks = replayed.has_blocks || entry.replayed.has_blocks;
      for (const std::string& name : entry.replayed.names) {
        if (std::ranges::find(replayed.names, name) == replayed.names.end())
          replayed.names.push_back(name);
      }
    }
    const bool allows_thinking =
        effort && payload_detail::history_allows_thinking(
                      entries.size(), [&](std::size_t i) { return entries[i].thinking; });
    Json frame = payload_detail::anthropic_frame(model, system, temperature, allows_thinking, tools,
                                                 effort, std::move(replayed));
    const std::string& system_json = system_text(cache, system);
    return payload_detail::body_text(std::move(frame), size, &system_json, [&](std::string& out) {
      // Tool results beside each other go in one user message, as to_anthropic_messages puts
      // them.
      out += '[';
      bool first = true;
      bool in_results = false;
      for (const auto& entry : entries) {
        if (entry.tool_result && in_results) {
          out += ',';
        } else {
          if (in_results) out += R"(],"role":"user"})";
          in_results = false;
          if (!first) out += ',';
          if (entry.tool_result) {
            out += R"({"content":[)";
            in_results = true;
          }
        }
        first = false;
        out += entry.text;
      }
      if (in_results) out += R"(],"role":"user"})";
      out += ']';
    });
  }

  static std::string openai_text(MessageCache& owner, Provider provider, std::string_view model,
                                 std::string_view system, float temperature,
                                 const std::vector<Json>& messages, const std::vector<ToolDef>& tools,
                                 const std::optional<std::string>& effort) {
    MessageCache::Impl& cache = *owner.impl_;
    std::lock_guard lock(cache.mutex);
    const auto& entries = refresh(cache, payload_detail::Dialect::OpenAi, messages);
    std::size_t size = system.size() + 64;
    for (const auto& entry : entries) size += entry.text.size() + 1;
    Json frame = payload_detail::openai_frame(provider, model, temperature, tools, effort);
    // {"role":"system","content":…} as dump() writes it, its keys in order.
    const std::string& system_json = system_text(cache, system);
    return payload_detail::body_text(std::move(frame), size, nullptr, [&](std::string& out) {
      out += R"([{"content":)";
      out += system_json;
      out += R"(,"role":"system"})";
      for (const auto& entry : entries) {
        out += ',';
        out += entry.text;
      }
      out += ']';
    });
  }
};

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

std::string chat_body_text(Provider provider, std::string_view model, std::string_view system,
                           float temperature, const std::vector<nlohmann::json>& messages,
                           const std::vector<ToolDef>& tools,
                           const std::optional<std::string>& effort, MessageCache* cache) {
  // Mistral's call ids are mapped over the whole list at once: its bodies are built whole.
  if (!cache || provider == Provider::Mistral) {
    return build_chat_payload_full(provider, model, system, temperature, messages, tools, effort).dump();
  }
  const std::optional<std::string> resolved = payload_detail::resolved_effort(provider, model, effort);
  const std::optional<std::vector<nlohmann::json>> degraded = gate_images_for_model(model, messages);
  const std::vector<nlohmann::json>& gated = degraded ? *degraded : messages;
  if (provider == Provider::Anthropic) {
    return MessageCacheAccess::anthropic_text(*cache, model, system, temperature, gated, tools,
                                              resolved);
  }
  return MessageCacheAccess::openai_text(*cache, provider, model, system, temperature, gated,
                                         tools, resolved);
}

}  // namespace zorv::llm
