#pragma once
// zorv::hooks firing: the events an agent turn fires for the user's hooks, and the two entry
// points. Firing is best effort: it never fails towards the turn and the turn waits for nothing.
// The selection and the actions of the user's hooks plug in through set_hook_firer; until they
// do, a firing reaches nothing. Any thread.

#include <cstdint>
#include <functional>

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
// Replaces the firer (empty: fire nothing). Returns the previous one.
HookFirer set_hook_firer(HookFirer firer);

// Under an account write of the context's generation when it has one (refused: nothing fires),
// fires `data` merged into the context's payload.
void fire_for(const TurnHookContext& context, HookEvent event, const nlohmann::json& data);
// Fires `payload` as given, with or without a turn context.
void fire_inner(const TurnHookContext* context, HookEvent event, const nlohmann::json& payload);

}  // namespace zorv::hooks
