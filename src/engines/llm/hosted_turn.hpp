#pragma once
// One chat completion through the maker's hosted chat proxy, for a user signed in to its sync
// service: the endpoint of the session's server (or of a captured route) and organisation, the
// reasoning effort of the settings, up to three retries that each drop a feature the server
// refused (streaming, the effort, the tools), refusals as errors, and the accepted reply decoded.
// Blocks the calling thread; the caller's token ends the wait and the reading.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "llm/stream.hpp"
#include "net/http.hpp"

namespace zorv::llm {

inline constexpr std::string_view kHostedNeedsSession = "hosted chat requires a signed-in Zorv session";
inline constexpr std::string_view kHostedNeedsWorkspace = "hosted chat requires an active workspace";
inline constexpr std::string_view kHostedNoAgentTools =
    "This Zorv server doesn't support agent tools yet. Update the server, or the session will run "
    "without tools.";
inline constexpr std::string_view kHostedIncompatibleApi =
    "The Zorv server rejected this chat request (incompatible API). Update zorv-server, then retry.";
inline constexpr std::string_view kHostedNoReplyHead = "hosted chat proxy sent no reply head in 45s";
inline constexpr std::string_view kHostedReplyTooLarge = "hosted reply exceeded 32 MiB";
// A refused reply is read this far (its text shows 280 characters); a plain accepted one this far.
inline constexpr std::size_t kHostedMaxRefusalBytes = std::size_t{64} << 10;
inline constexpr std::size_t kHostedMaxReplyBytes = std::size_t{32} << 20;

// True when the reply's Content-Type is visible ASCII and names "text/event-stream" in any case.
bool hosted_is_event_stream(const http::Headers& headers);
// True for a 422 whose body, apostrophes and double quotes read as backticks, says
// "unknown field `<field>`".
bool hosted_unknown_field(int status, std::string_view body, std::string_view field);
// The user's text for a refused request: the agent-tools text when `tools` is the unknown field,
// the incompatible-API text for a 422 that failed to deserialize, else the body's first 280
// characters.
std::string hosted_client_error_body(int status, std::string_view body);

// The turn, as set_hosted_chat_turn_slot takes it.
std::expected<StreamResult, AppError> hosted_chat_turn(const LlmClient& client,
                                                       const HostedTurnRequest& request);

}  // namespace zorv::llm
