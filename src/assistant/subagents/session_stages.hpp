#pragma once
// zorv::subagents session stages: the three stages a design session runs its team through
// (skeleton, content, refine, always in that order), the task texts the driver writes for its
// agents in each, the layout gate with one repair run per failing agent after a stage that ran
// agents, and the review pass that sends its fixes back to the agents concerned.
//
// Stages never fail: an unreadable board means no gate failures and no planned items. The
// session's cancel flag is read before each stage, each wave, each repair run and the fix wave.
// Threads: the session driver's own thread (the waves block it); the work record belongs to the
// driver and is only changed here between waves. Log target zorv_lib::subagents.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "subagents/agent_waves.hpp"
#include "subagents/claim_placement.hpp"
#include "subagents/session_todos.hpp"
#include "tasks/task_records.hpp"

namespace zorv::subagents {

inline constexpr std::uint32_t kSkeletonRounds = 60;
inline constexpr std::uint32_t kRepairRounds = 30;
inline constexpr std::uint32_t kReviewRounds = 20;
inline constexpr std::uint32_t kFixRounds = 40;
inline constexpr std::string_view kHandoffNotCompleted =
    "The reference handoff to the Board was not completed.";

// Agent id -> the board items inside its region once the skeleton stage ended.
using PlannedItems = std::map<std::string, std::set<std::string>, std::less<>>;

// The driver's working state as the stages read and write it.
struct SessionWork {
  // What every agent shares; the stages set its notes and round cap per wave.
  WaveInputs wave;
  std::string brief;
  std::optional<std::string> org_id;
  std::vector<AgentSpec> team;
  Placement placement;                        // the board agents' claims
  std::optional<BoardNoteRequirement> note;   // the session's direction note
  std::vector<AgentRunState> states;          // one per team agent, team order
  PlannedItems planned;
  TaskRecordSet task_records;
  std::optional<tasks::TaskRecord> todo;
  std::optional<std::string> review;  // the review agent's message
  AgentRunner runner;                 // runs every agent, in waves and alone

  AgentRunState* state_of(std::string_view agent_id);
  bool cancelled() const;
};

// The review agent the refine stage runs.
AgentSpec review_agent_spec();

// For each team agent with a region in the registry: the ids of the items inside it, allowing
// half a unit on every side. Agents without a region get no entry.
PlannedItems snapshot_planned_items(const std::vector<board::BoardItem>& items,
                                    const ClaimRegistry& registry,
                                    const std::vector<AgentSpec>& team);

// The skeleton stage's task text of one board agent.
std::string skeleton_task(const AgentSpec& agent, const std::vector<std::string>& claimed);
// The repair run's task text for a layout gate failure.
std::string repair_task(std::string_view failure);
// The fix wave's task text of one agent.
std::string fix_task(const AgentSpec& agent, const std::vector<std::string>& claimed,
                     std::string_view fix);

// Runs skeleton, content and refine as far as their conditions hold and the session is not
// cancelled.
void run_session_stages(SessionWork& work);

// The refine stage: the review run, the review message and the fix wave.
void refine_pass(SessionWork& work);

}  // namespace zorv::subagents
