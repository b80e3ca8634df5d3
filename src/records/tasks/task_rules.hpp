#pragma once
// zorv::tasks task rules: the task file's records for one project incarnation (TaskOwner), its
// read with the ownership check and its write, pruning of settled tasks, the lookups by source
// turn, and the operations that move tasks and steps on a list held in memory (advance,
// start_step, complete_step, interrupt_task, request_cancel, delete_task) with the two settling
// rules they share.
//
// The operations change the list they are given and say whether it must be written; they read no
// clock (the caller hands in one `now` per operation, so every time an operation sets is the
// same) and take no lock. A caller that answers only after writing the changed list, and drops
// the list when the write fails, never answers a state the file does not hold. Refusals are
// thrown as AppError (Config for a missing task or step, Client 409 for a file that contradicts
// the caller). store_lock() is the one process-wide lock of every task file: held from the read
// of a file to the end of its write. Any thread.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "tasks/task_records.hpp"
#include "types/action_undo_spec.hpp"

namespace zorv::tasks {

inline constexpr std::string_view kTasksFile = "tasks.json";
// Where a source turn has no thread, it counts as this one.
inline constexpr std::string_view kGeneralThread = "general";
// Pruning keeps the file at this many records when it can.
inline constexpr std::size_t kKeptTasks = 12;

inline constexpr std::string_view kForeignTask =
    "That task belongs to a different workspace or project incarnation.";
inline constexpr std::string_view kForeignWorkspace =
    "That task does not belong to the active workspace.";
inline constexpr std::string_view kTurnWithTwoTasks =
    "That assistant turn maps to more than one durable task.";

// The project incarnation every record of a task file must carry.
struct TaskOwner {
  std::string project_id;
  std::string project_created_at;
  std::optional<std::string> org_id;  // absent for a project outside any organisation
  // The record's projectId, projectCreatedAt and orgId equal these (absent equals only absent).
  bool owns(const TaskRecord& record) const;
};

// (thread id, message id) of the turns whose crash-recovery records are still stored.
using ProtectedSources = std::set<std::pair<std::string, std::string>>;

// The current UTC time as the task records hold it (timefmt::now_rfc3339).
std::string now();
std::mutex& store_lock();

// "done", "error" or "cancelled".
bool is_terminal(std::string_view status);

// The records of `path` (none when the file is missing; a damaged file is restored from its
// newest readable backup, else Io "<path> is present but could not be read"); every record must
// be owned by `owner`, else Client 409 kForeignTask.
[[nodiscard]] std::expected<std::vector<TaskRecord>, AppError> read_owned_tasks(
    const std::filesystem::path& path, const TaskOwner& owner);
// The whole list, pretty-printed, through fsutil::save_with_backup. On failure the file keeps its
// bytes.
[[nodiscard]] std::expected<void, AppError> write_tasks(const std::filesystem::path& path,
                                                        const std::vector<TaskRecord>& tasks);

// While more than kKeptTasks records remain, removes the oldest settled record that is neither
// dismissed nor from a protected source; stops when none qualifies.
void prune_terminal_tasks(std::vector<TaskRecord>& tasks, const ProtectedSources& protected_sources);

// "task:<task id>:<step id>" of each step that is "done" or "error", in step order.
std::vector<std::string> task_execution_keys(const TaskRecord& task);

// The index of the first record at or after `from` made from the turn (message, thread; an absent
// thread on either side counts as kGeneralThread).
std::optional<std::size_t> find_for_source(const std::vector<TaskRecord>& tasks,
                                           std::string_view message_id,
                                           const std::optional<std::string>& thread_id,
                                           std::size_t from = 0);
// The executions of the task made from that turn; none without one; Client 409 kTurnWithTwoTasks
// when two records were made from it.
std::optional<TaskSourceExecution> execution_for_source(const std::vector<TaskRecord>& tasks,
                                                        std::string_view message_id,
                                                        const std::optional<std::string>& thread_id);

// An operation's answer and whether the list changed so that it must be written.
template <class T> struct Changed {
  T answer;
  bool write = false;
};

// The operations. Each finds its task as the first record with that id (Config "task {} not
// found" otherwise; delete_task succeeds instead) and steps by id (Config "step {} not found in
// task {}").
Changed<AdvanceDirective> advance(std::vector<TaskRecord>& tasks, std::string_view task_id,
                                  std::string_view now);
Changed<TaskRecord> start_step(std::vector<TaskRecord>& tasks, std::string_view task_id,
                               std::string_view step_id, std::string_view now);
Changed<TaskRecord> complete_step(std::vector<TaskRecord>& tasks, std::string_view task_id,
                                  std::string_view step_id, bool ok, std::string_view detail,
                                  const std::optional<types::ActionUndoSpec>& undo_spec,
                                  std::string_view now);
// None when the task had settled or was interrupted already.
Changed<std::optional<TaskRecord>> interrupt_task(std::vector<TaskRecord>& tasks,
                                                  std::string_view task_id, std::string_view now);
Changed<TaskRecord> request_cancel(std::vector<TaskRecord>& tasks, std::string_view task_id,
                                   std::string_view now);
// Whether the list changed.
bool delete_task(std::vector<TaskRecord>& tasks, std::string_view task_id, std::string_view now);

// Settles a live task whose steps are all over as "done" or "error" with its summary.
void finalize_if_settled(TaskRecord& task, std::string_view now);
// Skips the pending steps and settles the task as "cancelled".
void cancel_settle(TaskRecord& task, std::string_view now);

}  // namespace zorv::tasks
