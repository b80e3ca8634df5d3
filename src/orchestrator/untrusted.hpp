#pragma once
// zorv::orchestrator untrusted text: the framing tags that mark outside text in prompts (the
// installed-skills block, the envelope around every tool result), the escaping that keeps such
// text from closing or opening a frame, and the envelope itself. Pure; any thread.

#include <string>
#include <string_view>

namespace zorv::orchestrator {

// Every "<installed_skills>", "</installed_skills>", "<external_tool_result>" and
// "</external_tool_result>", ASCII letters in any case, becomes its "&lt;...&gt;" form (in
// lower case); nothing else changes.
std::string escape_untrusted(std::string_view text);

// "<external_tool_result server=\"{server}\">\n{text}\n</external_tool_result>", both escaped.
std::string wrap_tool_result(std::string_view server, std::string_view text);

// The text without the envelope's opening line and closing tag (trailing white space before the
// closing tag dropped); a text that is no envelope comes back unchanged. Escapes stay.
std::string_view unwrap_tool_result_for_display(std::string_view text);

}  // namespace zorv::orchestrator
