#pragma once
// zorv::orchestrator round guidance: what a running turn puts into its conversation at the top
// of a round, the user's pending steering text and the guidance queued by hooks, each as a
// synthetic tool call answered by its result. Called from the turn's own task.

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::hooks {
class TurnHookContext;
}

namespace zorv::orchestrator {

inline constexpr std::string_view kHookGuidanceServer = "zorv-hooks";
inline constexpr std::string_view kHookGuidanceTool = "zorv_hooks__guidance";

// The process-wide hook-guidance counter's value before an atomic increment (first: 0).
std::uint64_t hook_guidance_nonce();

// Drains the turn's steering text; when there was one, appends its "steer" guidance pair to
// `messages` and then announces it (run_signals::emit_steer_applied). True when applied.
bool apply_pending_steering(std::string_view turn_key, std::vector<nlohmann::json>& messages);

// Appends, per guidance text the hooks queued for the turn and in queue order, an assistant
// call "zorv_hook_{n}" of "zorv_hooks__guidance" and its result (the text wrapped for the server
// "zorv-hooks"). Nothing queued: `messages` is unchanged.
void drain_guidance_as_tool_pairs(const hooks::TurnHookContext& context,
                                  std::vector<nlohmann::json>& messages);

}  // namespace zorv::orchestrator
