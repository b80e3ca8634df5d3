/*
 * Frames outside text for a prompt by escaping the framing tags in it and putting the result
 * between an opening line and a closing tag. All escaping runs through one left-to-right scan that
 * takes the tag table as a parameter. The display function strips the frame again by returning a
 * narrower view into the caller's text, so that text must outlive the result.
 */
#include "types/tool_envelope.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "core/text.hpp"

namespace zorv::types {

namespace {

constexpr std::string_view kEnvelopeOpen = "<external_tool_result";
constexpr std::string_view kEnvelopeClose = "</external_tool_result>";

constexpr std::array<FramingTag, 4> kFramingTags = {{
    {"</installed_skills>", "&lt;/installed_skills&gt;"},
    {"<installed_skills>", "&lt;installed_skills&gt;"},
    {"</external_tool_result>", "&lt;/external_tool_result&gt;"},
    {"<external_tool_result>", "&lt;external_tool_result&gt;"},
}};

char untrusted_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `tag` must already be in lower case or it can never match.
bool untrusted_starts_with_tag(std::string_view text, std::string_view tag) {
  if (text.size() < tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (untrusted_fold(text[i]) != tag[i]) return false;
  }
  return true;
}

}  // namespace

void append_escaped_untrusted(std::string& out, std::string_view text) {
  append_escaped_tags(out, text, kFramingTags);
}

void append_escaped_tags(std::string& out, std::string_view text, std::span<const FramingTag> tags) {
  // Every tag starts with "<", an ASCII byte that never occurs inside a multi-byte character, so
  // the text between two "<" is copied whole.
  std::size_t pos = 0;
  // Each pass moves `pos` past a whole tag or a single "<", so the loop ends only if no tag in the
  // table is empty. Output is never scanned again. With the default table,
  // "a<b</INSTALLED_SKILLS>" becomes "a<b&lt;/installed_skills&gt;".
  while (pos < text.size()) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    out.append(text.substr(pos, lt - pos));
    pos = lt;
    bool replaced = false;
    for (const auto& [tag, replacement] : tags) {
      if (untrusted_starts_with_tag(text.substr(pos), tag)) {
        out += replacement;
        pos += tag.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += '<';
      ++pos;
    }
  }
  out.append(text.substr(pos));
}

std::string escape_untrusted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_untrusted(out, text);
  return out;
}

std::string wrap_tool_result(std::string_view server, std::string_view text) {
  constexpr std::string_view kOpen = "<external_tool_result server=\"";
  std::string out;
  // Escaping only lengthens what it replaces; a text without tags is written in one allocation.
  out.reserve(kOpen.size() + server.size() + text.size() + kEnvelopeClose.size() + 4);
  out += kOpen;
  append_escaped_untrusted(out, server);
  // These three characters and the newline after the text are the 4 added in the reserve.
  out += "\">\n";
  append_escaped_untrusted(out, text);
  out += "\n";
  out += kEnvelopeClose;
  return out;
}

std::string_view unwrap_tool_result_for_display(std::string_view text) {
  // The opening constant stops before the attributes, so any server name matches; the rest of that
  // line goes with it.
  if (text.size() >= kEnvelopeOpen.size() && text.starts_with(kEnvelopeOpen)) {
    const std::size_t newline = text.find('\n');
    if (newline != std::string_view::npos) text.remove_prefix(newline + 1);
  }
  // Tested separately from the opening, so a text that has only the closing tag loses it too.
  if (text.size() >= kEnvelopeClose.size() && text.ends_with(kEnvelopeClose)) {
    text.remove_suffix(kEnvelopeClose.size());
    text = text::trim_end(text);
  }
  return text;
}

}  // namespace zorv::types
