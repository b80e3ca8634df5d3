#pragma once
// zorv::ws_client live frames: what a text frame of a workspace's live socket means (a
// generation item or presence notice to forward, a team-channel message to announce, a change
// that calls for a pull at once), the socket's address (ws_url) and the reconnect back-off.
//
// classify_frame parses the text once and asks the four recognisers in their order; the text
// forms of the recognisers parse on their own and exist for callers holding one frame. None of
// them fails: text that is not a JSON object (or nests past the JSON layer's limit) means
// nothing. Threads: any; Backoff belongs to one socket task.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::ws_client {

inline constexpr std::string_view kGenItemEvent = "zorv://gen-item";
inline constexpr std::string_view kPresenceEvent = "zorv://workspace-presence";
inline constexpr std::string_view kChannelMessageEvent = "zorv://channel-message";

// The socket address of the workspace: the base trimmed of white space and trailing "/",
// "https://" made "wss://" and "http://" made "ws://" (lower case only), then
// "/ws?workspace_id=" and the id percent-encoded as a query value. None for an empty base or
// any other scheme.
std::optional<std::string> ws_url(std::string_view base_url, std::string_view workspace_id);

// Randomised reconnect delays. attempt n (0-based) waits in [base/2, base) with base
// 1 s << min(n, 6) capped at 60 s; the random draw is zorv::random()'s.
struct Backoff {
  std::uint32_t attempt = 0;  // saturates at its maximum
  std::chrono::milliseconds next_delay();
  void reset() { attempt = 0; }
};

// The recognisers on a parsed frame (`frame` may be any JSON value). The first two answer the
// frame to forward with "workspace_id" set to the socket's workspace; the third a new
// {"message_id", "project_id", "workspace_id"} object. relevant_change: whether a change of
// this workspace should be pulled now: chat and brain changes always; the twelve record types
// unless `local_actor_id` is non-empty and names the change's actor (the user's own echo); any
// other type never.
namespace parsed {
std::optional<nlohmann::json> gen_frame(const nlohmann::json& frame, std::string_view workspace_id);
std::optional<nlohmann::json> presence_frame(const nlohmann::json& frame,
                                             std::string_view workspace_id);
std::optional<nlohmann::json> channel_message_frame(const nlohmann::json& frame,
                                                    std::string_view workspace_id);
bool relevant_change(const nlohmann::json& frame, std::string_view workspace_id,
                     std::string_view local_actor_id);
}  // namespace parsed

// The same, from the frame's text.
std::optional<nlohmann::json> gen_frame(std::string_view text, std::string_view workspace_id);
std::optional<nlohmann::json> presence_frame(std::string_view text, std::string_view workspace_id);
std::optional<nlohmann::json> channel_message_frame(std::string_view text,
                                                    std::string_view workspace_id);
bool relevant_change(std::string_view text, std::string_view workspace_id,
                     std::string_view local_actor_id);

// What one frame asks of the socket task: the first recogniser that takes it decides.
struct FrameAction {
  enum class Kind : std::uint8_t { Ignore, GenItem, Presence, ChannelMessage, Pull };
  Kind kind = Kind::Ignore;
  std::string_view event;  // the event to emit with `payload` (GenItem, Presence, ChannelMessage)
  std::unique_ptr<nlohmann::json> payload;  // set for the three events
  FrameAction();
  ~FrameAction();
  FrameAction(FrameAction&&) noexcept;
  FrameAction& operator=(FrameAction&&) noexcept;
};

// One parse, then gen_frame, presence_frame, channel_message_frame and relevant_change in order.
FrameAction classify_frame(std::string_view text, std::string_view workspace_id,
                           std::string_view local_actor_id);

}  // namespace zorv::ws_client
