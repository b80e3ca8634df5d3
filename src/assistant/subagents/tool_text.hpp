#pragma once
// zorv::subagents tool_text: a tool result as a sub-agent's model sees it: one bounded text
// (8000 characters, then "…"), fenced as outside data with the name of its server, and the
// follow-up message that carries the images taken out of a round's results. The images come out
// through orchestrator::split_tool_result_images; the main turn keeps its own text form. Pure;
// any thread.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::subagents {

inline constexpr std::size_t kSubagentResultTextLimit = 8000;  // characters

// Compact "structuredContent" when present (of any type), else the "text" parts of a "content"
// array joined by line feeds (none gives ""), else the compact result; cut after 8000
// characters with "…".
std::string tool_result_text(const nlohmann::json& result);

// Only the two fence tags ("<external_tool_result>", "</external_tool_result>", any letter case)
// become their "&lt;…&gt;" forms; nothing else changes.
std::string escape_untrusted(std::string_view text);

// "<external_tool_result server=\"{server}\">\n{text}\n</external_tool_result>", both escaped.
std::string wrap_tool_result(std::string_view server, std::string_view text);

// {"role": "user", "content": [lead text, one image_url part per data URL]}.
nlohmann::json tool_result_images_message(const std::vector<std::string>& data_urls);

}  // namespace zorv::subagents
