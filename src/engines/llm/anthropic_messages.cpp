/*
 * Turns a conversation stored in the OpenAI chat shape into the message list the Anthropic API
 * takes. The list conversion walks the messages in order and hands each to the single-message
 * conversion, whose result tells whether it produced a whole message or a bare tool_result block.
 * Blocks are held back until the next whole message, so that a run of tool results goes out as one
 * user message in its original place. The helpers read fields leniently: a missing or mistyped id,
 * name or text becomes an empty string instead of an exception.
 */
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/payload.hpp"

namespace zorv::llm {
using Json = nlohmann::json;

namespace anthropic_messages_detail {


std::string string_at(const Json& v, const Json::json_pointer& at) {
  // at() throws for a path that does not resolve, so the path is tested first.
  if (!v.is_object() || !v.contains(at)) return {};
  const Json& s = v.at(at);
  return s.is_string() ? s.get<std::string>() : std::string();
}

std::string string_member(const Json& v, std::string_view key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The API takes only an object as a tool call's input and answers 400 to anything else, a
// failure that every later request replaying the history would repeat; arguments that are not
// an object therefore go as {} (the stored message keeps its text).
Json tool_input(const std::string& arguments) {
  if (text::trim(arguments).empty()) return Json::object();
  Json parsed = zorv::json::parse_outside_or_discarded(arguments);
  // This also catches arguments that are valid JSON of another kind, such as a list or a number.
  if (!parsed.is_object()) return Json::object();
  return parsed;
}

Json tool_use_block(const Json& call) {
  return {{"type", "tool_use"},
          {"id", string_member(call, "id")},
          {"name", string_at(call, "/function/name"_json_pointer)},
          {"input", tool_input(string_at(call, "/function/arguments"_json_pointer))}};
}

Json tool_result_block(const Json& message) {
  auto is_error = message.find("is_error");
  // An is_error that is missing or not a boolean counts as false, so the text "true" does not mark
  // a failure.
  return {{"type", "tool_result"},
          {"tool_use_id", string_member(message, "tool_call_id")},
          {"content", string_member(message, "content")},
          {"is_error", is_error != message.end() && is_error->is_boolean() && is_error->get<bool>()}};
}

// A content part of a user message; none for parts the API cannot take.
std::optional<Json> content_part(const Json& part) {
  if (!part.is_object()) return std::nullopt;
  const std::string type = string_member(part, "type");
  if (type == "text") {
    auto t = part.find("text");
    return Json{{"type", "text"}, {"text", t != part.end() ? *t : Json(nullptr)}};
  }
  if (type != "image_url") return std::nullopt;
  const std::string url = string_at(part, "/image_url/url"_json_pointer);
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  // Inline data can be turned into a base64 source; an image given by web address yields none and
  // converted_content leaves it out.
  if (url.size() < 5 || !url.starts_with(kData)) return std::nullopt;
  // For "data:image/png;base64,AAAA" the marker is at 14: the media type is the 9 characters from
  // 5, "image/png", and the data starts at 14 + 8 = 22.
  const auto marker = url.find(kBase64, kData.size());
  if (marker == std::string::npos) return std::nullopt;
  return Json{{"type", "image"},
              {"source",
               {{"type", "base64"},
                {"media_type", url.substr(kData.size(), marker - kData.size())},
                {"data", url.substr(marker + kBase64.size())}}}};
}

Json converted_content(const Json& message) {
  auto content = message.find("content");
  if (content == message.end()) return "";
  // Plain text passes through unchanged, and so does null; an array is filtered part by part and
  // may end up empty.
  if (!content->is_array()) return *content;
  Json parts = Json::array();
  for (const auto& part : *content) {
    if (auto converted = content_part(part)) parts.push_back(std::move(*converted));
  }
  return parts;
}

}  // namespace anthropic_messages_detail

// Returns true when `out` is a tool_result block that the caller must still wrap in a user
// message, false when it is a complete message. A message without a readable role counts as the
// user's.
bool to_anthropic_message(const nlohmann::json& message, nlohmann::json& out) {
  namespace d = anthropic_messages_detail;
  std::string role = "user";
  if (message.is_object()) {
    if (auto r = message.find("role"); r != message.end() && r->is_string()) role = r->get<std::string>();
  }
  if (role == "tool") {
    out = d::tool_result_block(message.is_object() ? message : Json::object());
    return true;
  }
  if (role == "assistant" && message.contains("tool_calls")) {
    Json blocks = Json::array();
    // The order of the blocks matters: with thinking on, the API expects the thinking blocks ahead
    // of the text and the tool_use blocks they led to.
    if (auto thinking = message.find("thinking_blocks");
        thinking != message.end() && thinking->is_array()) {
      for (const auto& b : *thinking) blocks.push_back(b);
    }
    // Assistant turns that just call tools often have empty or null content, and the API rejects
    // an empty text block.
    if (auto content = message.find("content");
        content != message.end() && content->is_string() && !content->get_ref<const std::string&>().empty()) {
      blocks.push_back({{"type", "text"}, {"text", *content}});
    }
    if (const Json& calls = message.at("tool_calls"); calls.is_array()) {
      for (const auto& call : calls) blocks.push_back(d::tool_use_block(call));
    }
    out = {{"role", "assistant"}, {"content", std::move(blocks)}};
    return false;
  }
  out = {{"role", role}, {"content", message.is_object() ? d::converted_content(message) : Json("")}};
  return false;
}

std::vector<nlohmann::json> to_anthropic_messages(const std::vector<nlohmann::json>& messages) {
  std::vector<Json> out;
  Json pending = Json::array();
  // The API wants the results of parallel calls together in the user message after the calls. Thus
  // assistant, tool, tool, user becomes assistant, user with two results, user.
  auto flush = [&] {
    if (pending.empty()) return;
    out.push_back({{"role", "user"}, {"content", std::move(pending)}});
    pending = Json::array();
  };
  for (const auto& message : messages) {
    Json converted;
    if (to_anthropic_message(message, converted)) {
      pending.push_back(std::move(converted));
      continue;
    }
    flush();
    out.push_back(std::move(converted));
  }
  // A conversation that ends in tool results has no later message to trigger the flush; without
  // this one they would be lost.
  flush();
  return out;
}

}  // namespace zorv::llm
