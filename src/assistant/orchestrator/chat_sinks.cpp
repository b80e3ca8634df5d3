/*
 * Builds the callbacks through which a running turn reports to the window. Each sink turns its
 * event into a JSON payload carrying the workspace and request ids and emits it on the app handle.
 * Tool events also update a shared list and go to an optional feed, which is process-wide and
 * guarded by its own mutex. That feed is looked up at each event, so installing or clearing it
 * affects sinks that already exist.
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

std::mutex& chat_action_feed_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The slot itself takes no lock: callers must hold chat_action_feed_mutex while they read or
// replace it.
std::shared_ptr<const ChatActionFeed>& chat_action_feed_slot() {
  static std::shared_ptr<const ChatActionFeed> slot;
  return slot;
}

// Returns a copy of the pointer, so the feed can be called without the lock and stays alive even
// if another thread replaces it meanwhile.
std::shared_ptr<const ChatActionFeed> installed_chat_action_feed() {
  std::lock_guard lock(chat_action_feed_mutex());
  return chat_action_feed_slot();
}

Json chat_sink_request_id(const std::optional<std::string>& request_id) {
  // A missing id is sent as an explicit null, so the requestId key is present in either case.
  return request_id ? Json(*request_id) : Json(nullptr);
}

}  // namespace

Json chat_stream_payload(std::string_view workspace_id,
                         const std::optional<std::string>& request_id,
                         const llm::StreamChunk& chunk) {
  return Json{{"workspaceId", std::string(workspace_id)},
              {"requestId", chat_sink_request_id(request_id)},
              {"chunkType", chunk.chunk_type},
              {"content", chunk.content}};
}

// The fragment travels as plain text and is not parsed, so it may stop in the middle of a JSON
// value.
Json tool_input_delta_payload(std::string_view workspace_id,
                              const std::optional<std::string>& request_id,
                              std::string_view tool_call_id, std::string_view partial_json) {
  return Json{{"workspaceId", std::string(workspace_id)},
              {"requestId", chat_sink_request_id(request_id)},
              {"toolCallId", std::string(tool_call_id)},
              {"partialJson", std::string(partial_json)}};
}

std::string chat_action_session_id(const std::optional<std::string>& request_id) {
  // A missing and an empty id share one session, "chat:unknown"; the id "r1" gives "chat:r1".
  if (!request_id || request_id->empty()) return "chat:unknown";
  return "chat:" + *request_id;
}

void set_chat_action_feed(ChatActionFeed feed) {
  // An empty function is stored as a null pointer, which clears the feed and makes
  // chat_action_feed_installed return false. A non-empty one is wrapped before the lock is taken.
  auto next = feed ? std::make_shared<const ChatActionFeed>(std::move(feed)) : nullptr;
  std::lock_guard lock(chat_action_feed_mutex());
  chat_action_feed_slot() = std::move(next);
}

bool chat_action_feed_installed() { return installed_chat_action_feed() != nullptr; }

TurnSinks chat_turn_sinks(shell::AppHandle app, std::string workspace_id,
                          std::optional<std::string> request_id,
                          std::shared_ptr<ChatToolEvents> tool_events, std::string agent_name) {
  // The values the sinks need, held once behind a shared pointer to const. Copies of the sinks
  // share it, and it lives until the last of them is gone.
  struct Shared {
    shell::AppHandle app;
    std::string workspace_id;
    std::optional<std::string> request_id;
    std::shared_ptr<ChatToolEvents> tool_events;
    std::string session_id;
    std::string agent_name;
  };
  // Has to be computed before request_id is moved into Shared below.
  std::string session_id = chat_action_session_id(request_id);
  auto shared = std::make_shared<const Shared>(
      Shared{std::move(app), std::move(workspace_id), std::move(request_id),
             std::move(tool_events), std::move(session_id), std::move(agent_name)});
  TurnSinks sinks;
  sinks.on_chunk = [shared](const llm::StreamChunk& chunk) {
    emit_chat_sink_event(shared->app, kChatStreamEvent,
                         chat_stream_payload(shared->workspace_id, shared->request_id, chunk));
  };
  sinks.on_routing = [shared](const chat::RoutingInfo& routing) {
    emit_chat_sink_event(shared->app, chat::kRoutingEventName,
                         chat::routing_payload(shared->workspace_id, shared->request_id, routing));
  };
  // Updates the list first, then tells the window, then the feed. A standard exception from the
  // list or the feed is logged, so it does not keep the event from the window or end the turn.
  sinks.on_tool_event = [shared](const chat::ToolCallEvent& event) {
    if (shared->tool_events) {
      // Guards the list and its positions together, and is released before the emit, so readers of
      // the list do not wait for the window or the feed.
      std::lock_guard lock(shared->tool_events->mutex);
      try {
        chat::upsert_tool_call(shared->tool_events->events, shared->tool_events->positions,
                                event);
      } catch (const std::exception& e) {
        // The list stays as it was; the window and the feed still get the event.
        log::logger(kTurnLogTarget)->warn("tool-call list not updated: {}", e.what());
      }
    }
    emit_chat_sink_event(shared->app, chat::kToolCallEventName,
                         chat::tool_call_payload(shared->workspace_id, shared->request_id, event));
    // The local pointer keeps this feed alive for the whole call.
    if (const auto feed = installed_chat_action_feed()) {
      try {
        (*feed)(shared->app, shared->workspace_id, shared->session_id, event, shared->agent_name);
      } catch (const std::exception& e) {
        log::logger(kTurnLogTarget)->debug("action feed failed: {}", e.what());
      }
    }
  };
  sinks.on_retry = [shared](const chat::RetryEvent& retry) {
    emit_chat_sink_event(shared->app, chat::kRetryEventName,
                         chat::retry_payload(shared->workspace_id, shared->request_id, retry));
  };
  return sinks;
}

// The returned callback owns its copies of the handle and ids, so it can outlive this call and
// does not depend on the sinks above.
llm::OnToolInputDelta chat_tool_input_delta_emitter(shell::AppHandle app, std::string workspace_id,
                                                    std::optional<std::string> request_id) {
  return [app = std::move(app), workspace_id = std::move(workspace_id),
          request_id = std::move(request_id)](const std::string& tool_call_id,
                                              const std::string& partial_json) {
    emit_chat_sink_event(app, kToolInputDeltaEvent,
                         tool_input_delta_payload(workspace_id, request_id, tool_call_id,
                                                  partial_json));
  };
}

}  // namespace zorv::orchestrator
