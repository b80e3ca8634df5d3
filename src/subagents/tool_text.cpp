/*
 * Turns tool results into text and messages for a model. A JSON result is flattened to one capped
 * string, which can then be escaped alone or put inside a fence that names its server. Images
 * travel separately, as a user message that refers back to the tool calls.
 */
#include "subagents/tool_text.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "types/tool_envelope.hpp"

namespace zorv::subagents {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kFenceOpen = "<external_tool_result server=\"";
constexpr std::string_view kFenceClose = "</external_tool_result>";

// A closing tag inside a tool's own text would end the fence early, so both spellings are replaced
// by entity forms.
constexpr std::array<types::FramingTag, 2> kFenceTags = {{
    {"</external_tool_result>", "&lt;/external_tool_result&gt;"},
    {"<external_tool_result>", "&lt;external_tool_result&gt;"},
}};

// The text as it is when short enough (no copy of a long text that needs no cut), else cut.
std::string tool_text_capped(std::string text) {
  if (text::cut_to_chars(text, kSubagentResultTextLimit).size() == text.size()) return text;
  return text::truncate_chars_with_ellipsis(text, kSubagentResultTextLimit);
}

}  // namespace

// structuredContent wins over content whenever the key is present. Without either a content array
// or that key, the whole result is dumped as JSON; a content array with no text parts gives an
// empty string.
std::string tool_result_text(const Json& result) {
  std::string out;
  const Json* content = nullptr;
  if (result.is_object()) {
    if (const auto s = result.find("structuredContent"); s != result.end()) {
      return tool_text_capped(json::dump_compact(*s));
    }
    if (const auto c = result.find("content"); c != result.end() && c->is_array()) content = &*c;
  }
  if (!content) {
    out = json::dump_compact(result);
  } else {
    bool first = true;
    for (const Json& part : *content) {
      if (!part.is_object()) continue;
      const auto t = part.find("text");
      if (t == part.end() || !t->is_string()) continue;
      // A flag rather than a test for empty output, so that an empty first part still counts: ""
      // and "a" give "\na".
      if (!first) out += '\n';
      out += t->get_ref<const std::string&>();
      first = false;
    }
  }
  return tool_text_capped(std::move(out));
}

std::string escape_untrusted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  types::append_escaped_tags(out, text, kFenceTags);
  return out;
}

std::string wrap_tool_result(std::string_view server, std::string_view text) {
  std::string out;
  // The extra 4 are the three characters that end the opening tag's line and the newline before
  // the closing tag. Escaping can still make the string grow beyond this.
  out.reserve(kFenceOpen.size() + server.size() + text.size() + kFenceClose.size() + 4);
  out += kFenceOpen;
  types::append_escaped_tags(out, server, kFenceTags);
  out += "\">\n";
  types::append_escaped_tags(out, text, kFenceTags);
  out += '\n';
  out += kFenceClose;
  return out;
}

Json tool_result_images_message(const std::vector<std::string>& data_urls) {
  Json content = Json::array();
  content.push_back(Json{{"type", "text"},
                         {"text", "[" + std::to_string(data_urls.size()) +
                                      " image(s) returned by the tool call(s) above: analyze "
                                      "them as the tool result.]"}});
  for (const std::string& url : data_urls)
    content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}});
  return Json{{"role", "user"}, {"content", std::move(content)}};
}

}  // namespace zorv::subagents
