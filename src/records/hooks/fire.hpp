#pragma once
// zorv::hooks firing: the events an agent turn fires for the user's hooks, and the two entry
// points. Firing is best effort: it never fails towards the turn and the turn waits for nothing
// (webhooks run on threads of their own). By default a firing runs the user's hooks (run_hooks);
// tests capture firings through set_hook_firer. Any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "hooks/turn_hook_context.hpp"

namespace zorv::hooks {

enum class HookEvent : std::uint8_t {
  TurnStarted = 0,
  TurnCompleted = 1,
  TurnFailed = 2,
  ToolBefore = 3,
  ToolAfter = 4,
  SessionCompacted = 5,
  TurnRetried = 6,
  TurnSecurityScreen = 7,
  // An event name the hooks file holds but this program does not know; nothing fires it.
  Unknown = 8,
};

// The log name: "turn.started", "turn.completed", ..., "turn.security_screen", "unknown".
const char* event_name(HookEvent event);

// Runs the hooks of one firing: the turn's context when there is one, the event, the payload.
using HookFirer =
    std::function<void(const TurnHookContext* context, HookEvent event, const nlohmann::json&)>;
// Replaces the firer (empty: the user's hooks again). Returns the previous one.
HookFirer set_hook_firer(HookFirer firer);

// Under an account write of the context's generation when it has one (refused: nothing fires),
// fires `data` merged into the context's payload.
void fire_for(const TurnHookContext& context, HookEvent event, const nlohmann::json& data);
// The user's hooks of one firing: the compaction notice to the windows on "session.compacted";
// the hooks of the event that pass their scope and filter, in file order, each leaving its
// firing row (a log row, a counter, a window event, guidance queued for the turn); their
// webhooks (the first 8) handed to the webhook threads.
void run_hooks(const TurnHookContext* context, HookEvent event, const nlohmann::json& payload);

// An absent or blank scope matches all; else one of "project_id", "workspace_id", "thread_id"
// and "context_id" of the payload must be the trimmed scope.
bool scope_matches(const std::optional<std::string>& scope, const nlohmann::json& payload);

// The payload of the "zorv://hook-fired" notice of a "session.compacted" firing: `kind`,
// `elided`, `keptHead`, `keptTail` and `summaryPresent` set from their source keys.
nlohmann::json compaction_notice(const nlohmann::json& payload);

// Fires `payload` as given, with or without a turn context.
void fire_inner(const TurnHookContext* context, HookEvent event, const nlohmann::json& payload);

}  // namespace zorv::hooks
