#pragma once
// zorv::subagents session todos: the two kinds of progress a design session keeps beside its
// live events. Per-agent task records ("task" events through emit_event), bounded to
// kMaxTaskRecords agents per session; and the session's to-do list, a task plan of driver
// "swarm" in the project's task store with one step per requested page, whose every stored
// change is announced to all windows with "task-upsert" once the account is seen unchanged.
//
// Nothing here fails to its caller: a refused or failed task call is logged as a warning on
// zorv_lib::subagents and the session goes on; the driver's copy of the to-do record is replaced
// only by a record the store returned. Threads: the session driver's task, one call at a time;
// the record set and the to-do record are the driver's own values. Task calls go through
// tasks::task_store::store() and must not run under board::board_write_lock() (the store takes
// the registry lock inside); the caller holds no account write.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "subagents/run_state.hpp"
#include "subagents/session_events.hpp"
#include "subagents/team_records.hpp"
#include "tasks/task_plan.hpp"
#include "tasks/task_records.hpp"

namespace zorv::shell {
class AppHandle;
}

namespace zorv::subagents {

// The agents of one session that have had a task record sent; it only grows.
using TaskRecordSet = std::set<std::string>;
inline constexpr std::size_t kMaxTaskRecords = 64;

// Sends the agent's "task" event; an agent new to a full set gets none (warning instead).
void emit_task_record(const shell::AppHandle& app, std::string_view project_id,
                      std::string_view session_id, TaskRecordSet& sent, const AgentSpec& agent,
                      std::string_view status, const TaskFields& fields, std::uint64_t generation);

// Sends the agent's "running" record and sets its started flag; the first call carries the start
// time and 0 tool calls. Progress counts `planned` ids the agent wrote when given, else its
// completed tool calls against an unknown total.
void mark_agent_running(const shell::AppHandle& app, std::string_view project_id,
                        std::string_view session_id, TaskRecordSet& sent, AgentRunState& state,
                        const std::optional<std::set<std::string>>& planned,
                        std::uint64_t generation);

// The step of one requested page; `writable_pages` decides the explore step's form.
tasks::TaskStepDraft swarm_todo_draft(std::string_view page,
                                      std::span<const std::string_view> writable_pages);

// Creates the session's to-do list from the brief's page scope; none when the store refuses.
std::optional<tasks::TaskRecord> open_swarm_todos(const shell::AppHandle& app,
                                                  std::string_view project_id,
                                                  std::string_view brief, std::uint64_t generation,
                                                  const std::optional<std::string>& org_id);

// The first step whose params' "role" equals pipeline_role(role), ignoring ASCII case.
std::optional<std::string> step_id_for_role(const tasks::TaskRecord& todo, std::string_view role);

// Starts the still pending steps of the wave's agents' pages, in agent order.
void start_swarm_steps(const shell::AppHandle& app, std::string_view project_id,
                       std::optional<tasks::TaskRecord>& todo, std::span<const AgentSpec> agents,
                       std::uint64_t generation, const std::optional<std::string>& org_id);

// Completes the agent's page step from its report, unless that step is already done or failed.
void finish_swarm_step(const shell::AppHandle& app, std::string_view project_id,
                       std::optional<tasks::TaskRecord>& todo, const AgentSpec& agent,
                       const AgentReport& report, std::uint64_t generation,
                       const std::optional<std::string>& org_id);

}  // namespace zorv::subagents
