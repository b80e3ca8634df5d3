#pragma once
// zorv::types tool envelope: how outside text is framed for the model. A tool server's text goes
// inside an "external_tool_result" envelope, and the framing tags that mark outside text in
// prompts are escaped wherever such text appears, so that outside text cannot close its own
// frame. Pure; any thread.

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zorv::types {

// "<external_tool_result server=\"{server}\">\n{text}\n</external_tool_result>", both escaped.
std::string wrap_tool_result(std::string_view server, std::string_view text);

// The text without the envelope's opening line and closing tag (trailing white space before the
// closing tag dropped); a text that is no envelope comes back unchanged. Escapes stay.
std::string_view unwrap_tool_result_for_display(std::string_view text);

// Every "<installed_skills>", "</installed_skills>", "<external_tool_result>" and
// "</external_tool_result>", ASCII letters in any case, becomes its "&lt;...&gt;" form (in
// lower case); nothing else changes.
std::string escape_untrusted(std::string_view text);
// The same, appended to `out`.
void append_escaped_untrusted(std::string& out, std::string_view text);

// The escape over another set of framing tags: each pair is (tag in lower case, replacement);
// a tag matches with ASCII letters in any case, the first pair that matches wins.
using FramingTag = std::pair<std::string_view, std::string_view>;
void append_escaped_tags(std::string& out, std::string_view text, std::span<const FramingTag> tags);

}  // namespace zorv::types
