#pragma once
// zorv::orchestrator chat sinks: how a chat turn reaches the window. The turn's sinks send
// "chat-stream" for streamed text, "chat-routing" when a model of the chain starts,
// "zorv://tool-call" for each tool-call event (kept in the chat command's list first, then
// handed to the agent action feed) and "zorv://chat-retry" for each retry or switch of model;
// the tool-input emitter, which the model client calls while a tool call's arguments stream in,
// sends "zorv://tool-input-delta". Every payload carries `workspaceId` and `requestId` (the
// request id exactly, "" included; null only when the request has none). Emit failures are
// ignored.
//
// Threads: the sinks are called on the turn's task, the tool-input emitter on the thread that
// reads the model's stream. The tool-call list is shared with the chat command; its mutex is
// held only for the search and the update, never while an event is emitted.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/tool_call_event.hpp"
#include "llm/stream.hpp"
#include "orchestrator/turn.hpp"
#include "platform/shell.hpp"

namespace zorv::orchestrator {

inline constexpr std::string_view kChatStreamEvent = "chat-stream";
inline constexpr std::string_view kToolInputDeltaEvent = "zorv://tool-input-delta";
inline constexpr std::string_view kChatAgentDefaultName = "Assistant";

// {"workspaceId", "requestId" (null when absent), "chunkType", "content"}.
nlohmann::json chat_stream_payload(std::string_view workspace_id,
                                   const std::optional<std::string>& request_id,
                                   const llm::StreamChunk& chunk);

// {"workspaceId", "requestId" (null when absent), "toolCallId", "partialJson"}.
nlohmann::json tool_input_delta_payload(std::string_view workspace_id,
                                        const std::optional<std::string>& request_id,
                                        std::string_view tool_call_id,
                                        std::string_view partial_json);

// The session id of the turn's action feed: "chat:" + the request id, or "chat:unknown" when
// the request has none or an empty one.
std::string chat_action_session_id(const std::optional<std::string>& request_id);

// The agent action feed that each tool-call event is handed to: (application, context id,
// session id, event, agent name). The agent area installs its feed at start-up; until then the
// events go nowhere else than the window. Any thread; the feed must not throw.
using ChatActionFeed =
    std::function<void(const shell::AppHandle&, std::string_view workspace_id,
                       std::string_view session_id, const chat::ToolCallEvent& event,
                       std::string_view agent_name)>;
void set_chat_action_feed(ChatActionFeed feed);
// True when a feed is set.
bool chat_action_feed_installed();

// The chat command's list of the turn's tool-call events: at most one per call id, the latest
// event of that call at the position where the call was first reported.
struct ChatToolEvents {
  std::mutex mutex;
  std::vector<chat::ToolCallEvent> events;
  std::unordered_map<std::string, std::size_t> positions;  // of each call id in `events`
};

// The chat instance's sinks; each holds copies of the handle, the context id and the request
// id. The tool-event sink upserts into `tool_events` (when given) under its mutex, emits, then
// hands the event to the action feed with the session id and `agent_name` (the display title
// of the request's persona).
TurnSinks chat_turn_sinks(shell::AppHandle app, std::string workspace_id,
                          std::optional<std::string> request_id,
                          std::shared_ptr<ChatToolEvents> tool_events,
                          std::string agent_name = std::string(kChatAgentDefaultName));

// The turn's tool-input callback (TurnInputs::on_tool_input_delta): (tool call id, the partial
// JSON of the arguments so far) -> "zorv://tool-input-delta".
llm::OnToolInputDelta chat_tool_input_delta_emitter(shell::AppHandle app, std::string workspace_id,
                                                    std::optional<std::string> request_id);

}  // namespace zorv::orchestrator
