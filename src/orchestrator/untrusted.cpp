/*
 * Keeps untrusted text from closing or opening the prompt's own framing tags, and builds and
 * strips the envelope around a tool result. wrap_tool_result passes both the server name and the
 * body through escape_untrusted before its own tags go on, so the closing tag it appends stays the
 * only literal one. unwrap_tool_result_for_display takes the envelope off again but leaves the
 * escaped entities as they are.
 */
#include "orchestrator/untrusted.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "core/text.hpp"

namespace zorv::orchestrator {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFramingTags = {{
    {"</installed_skills>", "&lt;/installed_skills&gt;"},
    {"<installed_skills>", "&lt;installed_skills&gt;"},
    {"</external_tool_result>", "&lt;/external_tool_result&gt;"},
    {"<external_tool_result>", "&lt;external_tool_result&gt;"},
}};

constexpr std::string_view kEnvelopeOpen = "<external_tool_result";
constexpr std::string_view kEnvelopeClose = "</external_tool_result>";

char untrusted_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is folded, so the tag must be given in lower case.
bool untrusted_starts_with_tag(std::string_view text, std::string_view tag) {
  if (text.size() < tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (untrusted_fold(text[i]) != tag[i]) return false;
  }
  return true;
}

}  // namespace

std::string escape_untrusted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    bool replaced = false;
    // "<INSTALLED_SKILLS>" matches too and comes out as the lower-case "&lt;installed_skills&gt;";
    // a "<" that starts none of the table's tags is copied unchanged.
    if (text[pos] == '<') {
      for (const auto& [tag, replacement] : kFramingTags) {
        if (untrusted_starts_with_tag(text.substr(pos), tag)) {
          out += replacement;
          pos += tag.size();
          replaced = true;
          break;
        }
      }
    }
    if (replaced) continue;
    const std::size_t start = pos;
    text::next_code_point(text, pos);
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string wrap_tool_result(std::string_view server, std::string_view text) {
  std::string out = "<external_tool_result server=\"";
  out += escape_untrusted(server);
  out += "\">\n";
  out += escape_untrusted(text);
  out += "\n";
  out += kEnvelopeClose;
  return out;
}

std::string_view unwrap_tool_result_for_display(std::string_view text) {
  if (text.size() >= kEnvelopeOpen.size() && text.starts_with(kEnvelopeOpen)) {
    const std::size_t newline = text.find('\n');
    // The whole first line goes, server attribute included; without a newline the opening stays.
    if (newline != std::string_view::npos) text.remove_prefix(newline + 1);
  }
  if (text.size() >= kEnvelopeClose.size() && text.ends_with(kEnvelopeClose)) {
    text.remove_suffix(kEnvelopeClose.size());
    text = text::trim_end(text);
  }
  return text;
}

}  // namespace zorv::orchestrator
