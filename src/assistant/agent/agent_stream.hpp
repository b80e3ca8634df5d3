#pragma once
// The main chat agent on the board canvas: one "action" event per tool call (the board nodes it
// reads or writes with their positions, the product surface and item it addresses) and one
// "agent-done" event when the turn settles, both on "zorv://subagent-event"; and the display
// name of the persona that runs the turn. Best effort: nothing here fails a call or a turn.
// Any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "chat/tool_call_event.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::agent::agent_stream {

inline constexpr std::string_view kSubagentEvent = "zorv://subagent-event";
inline constexpr std::string_view kDefaultAgentName = "Assistant";

// What the board knows of one call: which nodes it touches and which surface item.
struct CallClass {
  bool write = false;
  std::vector<std::string> node_ids;
  std::optional<std::string> surface;
  std::optional<std::string> item_id;
};
// (event, parsed arguments or null, parsed result or null) -> the call's class.
using CallClassifier = std::function<CallClass(const chat::ToolCallEvent&, const nlohmann::json*,
                                               const nlohmann::json*)>;
// Replaces the classifier (empty: no node ids, no surface, no write). Set at start-up.
void set_call_classifier(CallClassifier classifier);
// True when a classifier is set.
bool call_classifier_installed();

// {"id": "main", "name", "role": "assistant", "color": "#8B5CF6"}
nlohmann::json agent_json(std::string_view name);

// {"workspaceId", "sessionId", "event"} on kSubagentEvent; failures are dropped.
void emit(const shell::AppHandle& app, std::string_view workspace_id,
          std::string_view session_id, const nlohmann::json& event);

// The action event of one tool-call event (built, not emitted).
nlohmann::json action_event(std::string_view workspace_id, const chat::ToolCallEvent& event,
                            std::string_view agent_name);
void emit_action(const shell::AppHandle& app, std::string_view workspace_id,
                 std::string_view session_id, const chat::ToolCallEvent& event,
                 std::string_view agent_name);

// "done", "cancelled" (an error text containing "stopped by user") or "error".
std::string settled_status(const std::optional<std::string>& error_text);
void emit_turn_settled(const shell::AppHandle& app, std::string_view workspace_id,
                       std::string_view session_id, std::string_view agent_name,
                       std::string_view status);

// {id, x, y, w, h} of the board items named in `node_ids`, in board order. Only a project id
// that is a safe folder name of an existing project is read; anything else gives nothing.
std::vector<nlohmann::json> node_positions(std::string_view project_id,
                                           const std::vector<std::string>& node_ids);

// The persona's title from the embedded artifact registry, else "Assistant".
std::string resolve_agent_name(const std::optional<std::string>& persona_id);

}  // namespace zorv::agent::agent_stream
