#pragma once
// zorv::orchestrator tool results as the model sees them: the envelope that frames every tool
// server's text as outside data, the text of an MCP tool result value, and the images taken out
// of a result before it becomes text. Pure; any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "types/tool_envelope.hpp"

namespace zorv::orchestrator {

inline constexpr std::size_t kToolResultTextLimit = 8000;  // characters
inline constexpr std::size_t kToolResultImageLimit = 4;    // images passed on per result
inline constexpr std::size_t kToolResultImageBytes = 5'000'000;  // base64 text of one image
inline constexpr std::string_view kImagePlaceholder =
    "[image omitted here: attached as an image block below this tool result]";

// The envelope itself (types/tool_envelope.hpp).
using types::unwrap_tool_result_for_display;
using types::wrap_tool_result;

// The text of a tool result value: compact "structuredContent" when present, else the "text"
// parts of "content" joined by line feeds, else (or when that is blank) the compact value; cut
// to 8000 characters with a note.
std::string tool_result_text(const nlohmann::json& result);

// The result with its images (content image parts, an image "structuredContent", an image
// result object) replaced by placeholders, and the data URLs of at most four images of at most
// 5,000,000 base64 bytes each, in the order found. What was dropped is noted in a final text part
// of "content" when there is such an array. The input is not changed.
std::pair<nlohmann::json, std::vector<std::string>> split_tool_result_images(
    const nlohmann::json& result);

}  // namespace zorv::orchestrator
