/*
 * Turns the callbacks of a chat turn into window events. chat_turn_sinks moves its arguments into
 * one shared block that the four sinks hold; each sink builds a payload from that block and its
 * own argument, then emits it through a helper that logs failures at debug level. The tool-event
 * sink also records into a list shared with the chat command.
 */
#include "orchestrator/chat_sinks.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "chat/routing.hpp"
#include "core/log.hpp"

namespace zorv::orchestrator {

namespace {

using Json = nlohmann::json;

// Emit failures never reach the turn.
void emit_chat_sink_event(const shell::AppHandle& app, std::string_view event,
                          const Json& payload) {
  try {
    app.emit(event, payload);
  } catch (const std::exception& e) {
    log::logger(kTurnLogTarget)->debug("emit of {} failed: {}", event, e.what());
  }
}

}  // namespace

Json chat_stream_payload(std::string_view workspace_id,
                         const std::optional<std::string>& request_id,
                         const llm::StreamChunk& chunk) {
  // Both arms of the conditional are Json, so "requestId" is present in the payload even without
  // an id, as null.
  return Json{{"workspaceId", std::string(workspace_id)},
              {"requestId", request_id ? Json(*request_id) : Json(nullptr)},
              {"chunkType", chunk.chunk_type},
              {"content", chunk.content}};
}

TurnSinks chat_turn_sinks(shell::AppHandle app, std::string workspace_id,
                          std::optional<std::string> request_id,
                          std::shared_ptr<ChatToolEvents> tool_events) {
  struct Shared {
    shell::AppHandle app;
    std::string workspace_id;
    std::optional<std::string> request_id;
    std::shared_ptr<ChatToolEvents> tool_events;
  };
  // The sinks capture this pointer by value, so the block lives until the last copy of a sink is
  // gone, well after this function returns. It is const, so sinks cannot change it; the event list
  // stays writable because it sits behind its own pointer.
  auto shared = std::make_shared<const Shared>(
      Shared{std::move(app), std::move(workspace_id), std::move(request_id),
             std::move(tool_events)});
  TurnSinks sinks;
  sinks.on_chunk = [shared](const llm::StreamChunk& chunk) {
    emit_chat_sink_event(shared->app, kChatStreamEvent,
                         chat_stream_payload(shared->workspace_id, shared->request_id, chunk));
  };
  sinks.on_routing = [shared](const chat::RoutingInfo& routing) {
    emit_chat_sink_event(shared->app, chat::kRoutingEventName,
                         chat::routing_payload(shared->workspace_id, shared->request_id, routing));
  };
  sinks.on_tool_event = [shared](const chat::ToolCallEvent& event) {
    // Without a list the event is still emitted. The lock covers the upsert alone and is released
    // before the emit, so a slow window does not hold up a reader of the list.
    if (shared->tool_events) {
      std::lock_guard lock(shared->tool_events->mutex);
      chat::upsert_tool_call(shared->tool_events->events, event);
    }
    emit_chat_sink_event(shared->app, chat::kToolCallEventName,
                         chat::tool_call_payload(shared->workspace_id, shared->request_id, event));
  };
  sinks.on_retry = [shared](const chat::RetryEvent& retry) {
    emit_chat_sink_event(shared->app, chat::kRetryEventName,
                         chat::retry_payload(shared->workspace_id, shared->request_id, retry));
  };
  return sinks;
}

}  // namespace zorv::orchestrator
