#pragma once
// zorv::orchestrator chat sinks: the four sinks through which a chat turn reaches the window,
// "chat-stream" for streamed text, "chat-routing" when a model of the chain starts,
// "zorv://tool-call" for each tool-call event (kept in the chat command's list first) and
// "zorv://chat-retry" for each retry or switch of model. Emit failures are ignored. The sinks
// are called on the turn's task; the event list is shared with the chat command under its lock.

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

// {"workspaceId", "requestId" (null when absent), "chunkType", "content"}.
nlohmann::json chat_stream_payload(std::string_view workspace_id,
                                   const std::optional<std::string>& request_id,
                                   const llm::StreamChunk& chunk);

// The chat command's list of the turn's tool-call events, one per call id.
struct ChatToolEvents {
  std::mutex mutex;
  std::vector<chat::ToolCallEvent> events;
};

// The chat instance's sinks; each captures the handle, the thread's workspace id and the
// request id. The tool-event sink upserts into `tool_events` under its mutex, then emits.
TurnSinks chat_turn_sinks(shell::AppHandle app, std::string workspace_id,
                          std::optional<std::string> request_id,
                          std::shared_ptr<ChatToolEvents> tool_events);

}  // namespace zorv::orchestrator
