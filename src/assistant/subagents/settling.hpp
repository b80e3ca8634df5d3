#pragma once
// zorv::subagents settling: the end of a design session's agents. settle_agent announces one
// agent's result, closes its task record and hands its outcome to the learned lessons;
// verify_session_outcome compares the project's surfaces with the counts taken before the first
// wave and tells idle agents and a team that produced nothing; the sweep closes the task records
// of agents that never reported. None of it fails: what cannot be read counts as nothing.
//
// Threads: any thread; the session's driver calls these from its own task. Nothing here keeps
// state or holds a lock across calls of other areas.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "subagents/claim_registry.hpp"
#include "subagents/run_computations.hpp"
#include "subagents/run_state.hpp"
#include "subagents/team_records.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::subagents {

inline constexpr std::string_view kTeamCouldNotFinish = "The team could not finish the requested task.";
inline constexpr std::string_view kNothingVerified =
    "Verified: no new items on the board, looks, shotlist, or planner";
inline constexpr std::string_view kStoppedByTimeLimit =
    "Design session stopped: the 2-hour time limit was reached.";
inline constexpr std::string_view kStoppedByUser = "Design session stopped by user.";
inline constexpr std::string_view kFailedBeforeStart =
    "The session failed before this agent started.";
inline constexpr std::string_view kNoReportReached =
    "No report reached the session: the agent's task ended without one.";
// The longest agent summary an "agent-done" event carries.
inline constexpr std::size_t kAgentDoneSummaryChars = 600;

struct SessionVerification {
  std::string summary;
  std::vector<std::string> idle_agents;  // reported "done" and produced nothing, in state order
  SessionEvidence evidence;
  bool nothing_produced = false;  // no reporting agent wrote anything and no surface grew
};

// Sends the agent's "agent-done", its final task record (progress against `planned` when
// given) and records its outcome as a lesson of the project.
void settle_agent(const shell::AppHandle& app, std::string_view project_id,
                  std::string_view session_id, std::set<std::string>& emitted,
                  const AgentRunState& state, const std::optional<std::set<std::string>>& planned,
                  std::uint64_t generation);

// The counts now against `before`, the layout gate on the current board (none counted when it
// cannot be read), and the idle agents.
SessionVerification verify_session_outcome(std::string_view project_id,
                                           const SurfaceCounts& before,
                                           const std::vector<AgentRunState>& states,
                                           const ClaimRegistry& registry,
                                           const std::vector<AgentSpec>& team);
// verify_session_outcome's decisions on counts already taken; `gate_failures` from the layout
// gate.
SessionVerification verification_of(const SurfaceCounts& before, const SurfaceCounts& after,
                                     const std::vector<AgentRunState>& states,
                                     std::size_t gate_failures);

// The summary of a cancelled session: the time-limit text when the expiry flag is set.
std::string session_stopped_summary(bool expired);

// One terminal task event per team member not in `settled`, in team order: "cancelled" when
// `cancelled`, else "failed", with the finish time and the outcome.
std::vector<nlohmann::json> task_terminal_sweep(const std::vector<AgentSpec>& team,
                                                const std::set<std::string>& settled,
                                                bool cancelled, std::string_view finished_at,
                                                std::string_view outcome);

}  // namespace zorv::subagents
