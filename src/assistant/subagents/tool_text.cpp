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

constexpr std::array<types::FramingTag, 2> kFenceTags = {{
    {"</external_tool_result>", "&lt;/external_tool_result&gt;"},
    {"<external_tool_result>", "&lt;external_tool_result&gt;"},
}};

// The text as it is when short enough (no copy of a long text that needs no cut), else cut.
std::string tool_text_capped(std::string text) {
  if (text::cut_to_chars(text, kSubagentResultTextLimit).size() == text.size()) return text;
  return text::truncate_chars_with_ellipsis(text, kSubagentResultTextLimit);
}

// The compact text of `v` as json::dump_compact writes it, but stopped once `out` holds more
// than `enough` bytes: containers near the top are written part by part, so a result of
// megabytes is not written whole to keep its first 8000 characters. Below `depth` levels a
// part is written whole, which bounds the recursion.
void tool_text_compact_prefix(std::string& out, const Json& v, std::size_t enough, int depth) {
  if (out.size() > enough) return;
  if (depth == 0 || !v.is_structured() || v.empty()) {
    out += json::dump_compact(v);
    return;
  }
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const Json& e : v) {
      if (out.size() > enough) return;
      if (!first) out += ',';
      first = false;
      tool_text_compact_prefix(out, e, enough, depth - 1);
    }
    out += ']';
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    if (out.size() > enough) return;
    if (!first) out += ',';
    first = false;
    out += json::dump_compact(Json(key));
    out += ':';
    tool_text_compact_prefix(out, value, enough, depth - 1);
  }
  out += '}';
}

}  // namespace

std::string tool_result_text(const Json& result) {
  std::string out;
  const Json* content = nullptr;
  if (result.is_object()) {
    if (const auto s = result.find("structuredContent"); s != result.end()) {
      // More than the limit's worth of bytes is more than the limit's characters.
      std::string text;
      tool_text_compact_prefix(text, *s, (kSubagentResultTextLimit + 1) * 4, 4);
      return tool_text_capped(std::move(text));
    }
    if (const auto c = result.find("content"); c != result.end() && c->is_array()) content = &*c;
  }
  if (!content) {
    tool_text_compact_prefix(out, result, (kSubagentResultTextLimit + 1) * 4, 4);
  } else {
    bool first = true;
    for (const Json& part : *content) {
      if (!part.is_object()) continue;
      const auto t = part.find("text");
      if (t == part.end() || !t->is_string()) continue;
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
