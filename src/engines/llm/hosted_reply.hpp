#pragma once
// The two forms of an accepted hosted chat reply, an event stream or one JSON completion, made
// into the result of a model call, with the small readers of a reply's headers and tool calls.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "llm/stream.hpp"
#include "net/http.hpp"

namespace zorv::llm {

inline constexpr std::string_view kHostedJobIdHeader = "x-zorv-chat-job-id";

// The job id the proxy names in its reply: the header present exactly once, visible ASCII,
// "chat:" and a UUID in lower-case hyphenated form (41 characters in all), else none.
std::optional<std::string> reported_hosted_job_id(const http::Headers& headers);

// The tool calls of a plain reply ("/choices/0/message/tool_calls"), in order; missing members
// read as empty, the arguments as parse_tool_args reads them. Names are not checked.
std::vector<ToolCall> parse_hosted_tool_calls(const nlohmann::json& reply);

// Reads an accepted event stream (OpenAI form) with the direct path's reader and its stall
// watchdog, counted from `started`: deltas reach `on_chunk` as they come, reasoning before the
// text of one event, empty ones too; the job id comes from the headers; no thinking blocks.
// The caller's limits end it as they end the direct path's reading: `token`'s deadline with an
// error, the `stop` flag with what has arrived; `events` counts the parsed events.
std::expected<StreamResult, AppError> hosted_stream_result(ChunkSource& source,
                                                           std::optional<std::string> job_id,
                                                           std::string_view model,
                                                           const std::vector<ToolDef>& tools,
                                                           const OnChunk& on_chunk,
                                                           MonoTime started,
                                                           const CancelToken& token,
                                                           const StopFlag& stop = nullptr,
                                                           const EventCounter& events = nullptr);
std::expected<StreamResult, AppError> hosted_stream_result(http::Response response,
                                                           std::string_view model,
                                                           const std::vector<ToolDef>& tools,
                                                           const OnChunk& on_chunk,
                                                           MonoTime started,
                                                           const CancelToken& token,
                                                           const StopFlag& stop = nullptr,
                                                           const EventCounter& events = nullptr);

// Decodes a plain 2xx reply: Json error for a body that does not parse, EmptyResponse for blank
// content without tool calls; one content delta of the whole content when it is not empty;
// tokens 0 unless "usage" holds non-negative integers.
std::expected<StreamResult, AppError> hosted_json_result(std::string_view body,
                                                         std::string_view model, MonoTime started,
                                                         std::optional<std::string> job_id,
                                                         const OnChunk& on_chunk);

}  // namespace zorv::llm
