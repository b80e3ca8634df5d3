/*
 * Loads a project's task list, applies state changes to it in memory and saves it. Advance starts
 * the first pending step, complete_step records its outcome, and finalize_if_settled or
 * cancel_settle gives the task its final status and summary. The functions that change tasks work
 * on the caller's list and do not save it; most pair their answer with a flag that is set when the
 * list should be written. Times come in as a parameter, so all the fields touched by one change
 * carry the same moment.
 */
#include "tasks/task_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/time.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::tasks {

namespace {

// An absent thread and one named kGeneralThread compare as equal through this. The view points
// into the argument's string, which must outlive it.
std::string_view thread_or_general(const std::optional<std::string>& thread) {
  return thread ? std::string_view(*thread) : kGeneralThread;
}

// The reference points into the vector, so adding or erasing tasks can invalidate it. An unknown
// id throws, unlike in delete_task, which answers false.
TaskRecord& find_task(std::vector<TaskRecord>& tasks, std::string_view task_id) {
  auto it = std::ranges::find(tasks, task_id, &TaskRecord::id);
  if (it == tasks.end()) throw AppError::config(fmt::format("task {} not found", task_id));
  return *it;
}

TaskStepRecord& find_step(TaskRecord& task, std::string_view step_id) {
  auto it = std::ranges::find(task.steps, step_id, &TaskStepRecord::id);
  if (it == task.steps.end())
    throw AppError::config(fmt::format("step {} not found in task {}", step_id, task.id));
  return *it;
}

struct Counts {
  std::size_t total = 0, done = 0, failed = 0, skipped = 0;
};

// Pending and running steps count in the total alone, so the three other numbers need not add up
// to it.
Counts count_steps(const TaskRecord& task) {
  Counts c;
  c.total = task.steps.size();
  for (const TaskStepRecord& s : task.steps) {
    if (s.status == "done") ++c.done;
    else if (s.status == "error") ++c.failed;
    else if (s.status == "skipped") ++c.skipped;
  }
  return c;
}

// The reason is the task's summary, or empty text when it has none, so the summary must be set
// before this is called.
AdvanceDirective stopped(const TaskRecord& task) {
  return {AdvanceDirective::Kind::Stopped, task, std::nullopt, task.summary.value_or("")};
}

}  // namespace

// The creation time must match as well as the id, so a record from another project that had the
// same id is not taken as owned. Two absent org ids are equal, but an absent one differs from an
// empty text.
bool TaskOwner::owns(const TaskRecord& record) const {
  return record.project_id == project_id && record.project_created_at == project_created_at &&
         record.org_id == org_id;
}

std::string now() { return timefmt::now_rfc3339(); }

// One mutex for the process, made on first use. No function here locks it, so holding it across a
// read, a change and a write is up to the caller.
std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

// "interrupted" is not terminal, which is what lets advance resume such a task.
bool is_terminal(std::string_view status) {
  return status == "done" || status == "error" || status == "cancelled";
}

std::expected<std::vector<TaskRecord>, AppError> read_owned_tasks(const std::filesystem::path& path,
                                                                 const TaskOwner& owner) {
  auto loaded = fsutil::load_present_or_err(
      path, [](std::string_view bytes) -> std::expected<std::vector<TaskRecord>, AppError> {
        auto tasks = json::from_text<std::vector<TaskRecord>>(bytes);
        if (!tasks) return std::unexpected(tasks.error().to_app_error());
        return std::move(*tasks);
      });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // An empty optional is not a failure: it becomes an empty list.
  if (!*loaded) return std::vector<TaskRecord>{};
  // One foreign record refuses the whole file: filtering would let the next write drop it.
  for (const TaskRecord& record : **loaded)
    if (!owner.owns(record)) return std::unexpected(AppError::client(409, std::string(kForeignTask)));
  return std::move(**loaded);
}

std::expected<void, AppError> write_tasks(const std::filesystem::path& path,
                                          const std::vector<TaskRecord>& tasks) {
  return fsutil::save_with_backup(path, json::to_pretty(tasks));
}

// Removes from the front of the list until it fits. Unfinished, dismissed and protected tasks
// stay, so the list can remain longer than kKeptTasks when nothing else is left to drop.
void prune_terminal_tasks(std::vector<TaskRecord>& tasks,
                          const ProtectedSources& protected_sources) {
  const auto prunable = [&](const TaskRecord& t) {
    if (!is_terminal(t.status) || t.dismissed) return false;
    return !t.source_message_id ||
           !protected_sources.contains(
               {std::string(thread_or_general(t.source_thread_id)), *t.source_message_id});
  };
  while (tasks.size() > kKeptTasks) {
    auto it = std::ranges::find_if(tasks, prunable);
    if (it == tasks.end()) return;
    tasks.erase(it);
  }
}

// Failed steps count as executed too, since they ran; skipped, pending and running ones give no
// key.
std::vector<std::string> task_execution_keys(const TaskRecord& task) {
  std::vector<std::string> keys;
  for (const TaskStepRecord& s : task.steps)
    if (s.status == "done" || s.status == "error")
      keys.push_back(fmt::format("task:{}:{}", task.id, s.id));
  return keys;
}

// `from` is the first index looked at, so passing one past a match searches for a second; an index
// at or beyond the end gives none.
std::optional<std::size_t> find_for_source(const std::vector<TaskRecord>& tasks,
                                           std::string_view message_id,
                                           const std::optional<std::string>& thread_id,
                                           std::size_t from) {
  const std::string_view thread = thread_or_general(thread_id);
  for (std::size_t i = from; i < tasks.size(); ++i) {
    const TaskRecord& t = tasks[i];
    if (t.source_message_id && *t.source_message_id == message_id &&
        thread_or_general(t.source_thread_id) == thread)
      return i;
  }
  return std::nullopt;
}

std::optional<TaskSourceExecution> execution_for_source(const std::vector<TaskRecord>& tasks,
                                                        std::string_view message_id,
                                                        const std::optional<std::string>& thread_id) {
  const std::optional<std::size_t> found = find_for_source(tasks, message_id, thread_id);
  if (!found) return std::nullopt;
  // One message in a thread may have one task at most. A second match is refused with a 409,
  // because choosing either would hide the other's executed steps.
  if (find_for_source(tasks, message_id, thread_id, *found + 1))
    throw AppError::client(409, std::string(kTurnWithTwoTasks));
  const TaskRecord& t = tasks[*found];
  return TaskSourceExecution{!t.invalid_plan, task_execution_keys(t)};
}

// Does nothing while a step is pending or running, or once the task is terminal, so an earlier
// summary is not overwritten. With 4 steps, 2 done, 1 failed and 1 skipped, the summary is
// "Stopped early: 2 of 4 steps completed, 1 failed, 1 skipped."
void finalize_if_settled(TaskRecord& task, std::string_view now) {
  if (is_terminal(task.status)) return;
  if (std::ranges::any_of(task.steps, [](const TaskStepRecord& s) {
        return s.status == "pending" || s.status == "running";
      }))
    return;
  const Counts c = count_steps(task);
  task.status = c.failed == 0 ? "done" : "error";
  if (c.failed == 0) task.summary = fmt::format("All {} steps completed.", c.total);
  else if (c.skipped == 0)
    task.summary = fmt::format("Finished with {} of {} steps failing.", c.failed, c.total);
  else
    task.summary = fmt::format("Stopped early: {} of {} steps completed, {} failed, {} skipped.",
                               c.done, c.total, c.failed, c.skipped);
  task.updated_at = now;
}

// Pending steps are skipped before counting so that the summary includes them: of 5 steps with 2
// done, 1 failed and 2 pending, it says "Cancelled: 2 of 5 steps completed, 2 skipped." The
// request flag is cleared because it has now been served.
void cancel_settle(TaskRecord& task, std::string_view now) {
  for (TaskStepRecord& s : task.steps)
    if (s.status == "pending") s.status = "skipped";
  const Counts c = count_steps(task);
  task.status = "cancelled";
  task.cancel_requested = false;
  task.summary =
      fmt::format("Cancelled: {} of {} steps completed, {} skipped.", c.done, c.total, c.skipped);
  task.updated_at = now;
}

Changed<AdvanceDirective> advance(std::vector<TaskRecord>& tasks, std::string_view task_id,
                                  std::string_view now) {
  TaskRecord& task = find_task(tasks, task_id);
  if (task.status == "done") return {{AdvanceDirective::Kind::Done, task, std::nullopt, ""}};
  if (task.status == "error" || task.status == "cancelled") return {stopped(task)};
  // A cancel waits for the step in progress: that step is handed out again unchanged, and its
  // completion settles the task. With none running, the task settles here.
  if (task.cancel_requested) {
    std::vector<const TaskStepRecord*> running;
    for (const TaskStepRecord& s : task.steps)
      if (s.status == "running") running.push_back(&s);
    if (running.size() > 1)
      throw AppError::config(fmt::format("task {} has multiple running steps", task.id));
    if (running.size() == 1) return {{AdvanceDirective::Kind::Run, task, *running.front(), ""}};
    cancel_settle(task, now);
    return {stopped(task), true};
  }
  auto pending = std::ranges::find(task.steps, "pending", &TaskStepRecord::status);
  if (pending != task.steps.end()) {
    pending->status = "running";
    pending->started_at = std::string(now);
    // Also brings an interrupted task back to "running". Both records are changed before the
    // directive copies them, so the caller sees the new state.
    task.status = "running";
    task.updated_at = now;
    return {{AdvanceDirective::Kind::Run, task, *pending, ""}, true};
  }
  // Written even when nothing settled: the driver's poll leaves its mark on the file.
  finalize_if_settled(task, now);
  if (task.status == "done") return {{AdvanceDirective::Kind::Done, task, std::nullopt, ""}, true};
  return {stopped(task), true};
}

Changed<TaskRecord> start_step(std::vector<TaskRecord>& tasks, std::string_view task_id,
                               std::string_view step_id, std::string_view now) {
  TaskRecord& task = find_task(tasks, task_id);
  TaskStepRecord& step = find_step(task, step_id);
  // A step that has already started keeps its first start time when this is called again.
  if (step.status == "pending") {
    step.status = "running";
    step.started_at = std::string(now);
    task.updated_at = now;
  }
  return {task, true};
}

Changed<TaskRecord> complete_step(std::vector<TaskRecord>& tasks, std::string_view task_id,
                                  std::string_view step_id, bool ok, std::string_view detail,
                                  const std::optional<types::ActionUndoSpec>& undo_spec,
                                  std::string_view now) {
  TaskRecord& task = find_task(tasks, task_id);
  TaskStepRecord& step = find_step(task, step_id);
  // A recorded failure is final: a repeated report returns the task unchanged, even with ok set.
  if (step.status == "error") return {task};
  if (step.status == "done") {
    // A completed step takes its undo description once, possibly after its outcome.
    if (step.undo_spec || !undo_spec) return {task};
    step.undo_spec = undo_spec;
    task.updated_at = now;
    return {task, true};
  }
  // The outcome is stored before any settling below, because the settling functions count steps by
  // status.
  step.status = ok ? "done" : "error";
  step.detail = std::string(detail);
  step.finished_at = std::string(now);
  step.undo_spec = ok ? undo_spec : std::nullopt;
  // A pending cancel takes precedence over a blocking failure, so the task ends as "cancelled" and
  // not as "error".
  if (task.cancel_requested) {
    cancel_settle(task, now);
  } else if (!ok && step.blocking) {
    // The step lives in the task's contiguous vector, so the pointer difference is its index. If
    // step 2 of 4 fails, at is 1 and the pending ones among steps 3 and 4 are skipped.
    const auto at = static_cast<std::size_t>(&step - task.steps.data());
    for (std::size_t i = at + 1; i < task.steps.size(); ++i)
      if (task.steps[i].status == "pending") task.steps[i].status = "skipped";
    task.status = "error";
    task.summary = fmt::format("Stopped at step {} ({}): {}", step.n, step.title, detail);
  } else {
    finalize_if_settled(task, now);
  }
  // Needed when finalize_if_settled returns early because other steps remain: the step's change
  // must still show in the task's time.
  task.updated_at = now;
  return {task, true};
}

Changed<std::optional<TaskRecord>> interrupt_task(std::vector<TaskRecord>& tasks,
                                                  std::string_view task_id, std::string_view now) {
  TaskRecord& task = find_task(tasks, task_id);
  if (is_terminal(task.status)) return {std::nullopt};
  // While a step runs, the cancel is left for complete_step to settle; otherwise the task ends as
  // cancelled, not interrupted.
  if (task.cancel_requested) {
    if (std::ranges::any_of(task.steps,
                            [](const TaskStepRecord& s) { return s.status == "running"; }))
      return {task};
    cancel_settle(task, now);
    return {task, true};
  }
  if (task.status == "interrupted") return {std::nullopt};
  // Running steps go back to pending without a start time, so the next advance hands them out
  // again from the first one in order.
  for (TaskStepRecord& s : task.steps) {
    if (s.status != "running") continue;
    s.status = "pending";
    s.started_at.reset();
  }
  task.status = "interrupted";
  task.updated_at = now;
  return {task, true};
}

Changed<TaskRecord> request_cancel(std::vector<TaskRecord>& tasks, std::string_view task_id,
                                   std::string_view now) {
  TaskRecord& task = find_task(tasks, task_id);
  // Only marks the request; the steps are settled later by advance, complete_step or
  // interrupt_task.
  if (task.status != "running" || task.cancel_requested) return {task};
  task.cancel_requested = true;
  task.updated_at = now;
  return {task, true};
}

// The record stays in the list: it is flagged as dismissed and, if unfinished, asked to cancel. A
// second call finds both flags set, leaves the time alone and answers false.
bool delete_task(std::vector<TaskRecord>& tasks, std::string_view task_id, std::string_view now) {
  auto it = std::ranges::find(tasks, task_id, &TaskRecord::id);
  if (it == tasks.end()) return false;
  bool changed = false;
  if (!it->dismissed) changed = it->dismissed = true;
  if (!is_terminal(it->status) && !it->cancel_requested) changed = it->cancel_requested = true;
  if (changed) it->updated_at = now;
  return changed;
}

}  // namespace zorv::tasks
