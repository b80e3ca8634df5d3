/*
 * Runs operations on a project's task list as transactions on one file. open_tasks passes the
 * origin guard, takes the registry lock and gathers the owner, path and protected sources; the
 * calling method then takes tasks::store_lock(), reads the list, and a changing operation alters
 * it in memory and writes it back whole. Changes to existing tasks go through change_tasks, while
 * the two creating methods spell out the steps because they also prune with the protected sources.
 * The task rules themselves are applied by the tasks:: functions, and errors carried in
 * std::expected become thrown AppErrors on the way out.
 */
#include "task_plans/task_file_store.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "board/board.hpp"
#include "recovery/turn_lease.hpp"
#include "registry/origin_guards.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "types/registry.hpp"
#include "workspace/paths.hpp"

namespace zorv::task_plans {

namespace {

using tasks::TaskOwner;
using tasks::TaskRecord;
using tasks::task_store::TaskOrigin;

// Turns an error value into a throw, so a failing step leaves by unwinding and the guards taken
// before it are released without cleanup code at each call.
template <class T> T value_or_throw(std::expected<T, AppError> v) {
  if (!v) throw std::move(v.error());
  return std::move(*v);
}

// Steps 1 to 6 of the transaction; members are released in reverse order of declaration.
struct OpenTasks {
  // The declaration order follows the order in which open_tasks takes the guards, so the registry
  // lock is released before the account write. Reordering these two members would change the
  // release order.
  account_boundary::AccountWrite write;
  registry::RegistryOwnership ownership;
  TaskOwner owner;
  std::filesystem::path path;
  tasks::ProtectedSources protected_sources;
};

// `adds` is null for operations that add no task, which skips the protected-sources lookup. The
// store lock is not taken here: the caller takes it after this returns and declares its guard
// later, so that lock is released first.
OpenTasks open_tasks(std::string_view project_id, const TaskOrigin& origin,
                     const ProtectedSourcesLookup* adds) {
#if defined(ZORV_FAIL_POINTS) && ZORV_FAIL_POINTS
  // The account write and the registry lock come before the board locks; a task operation
  // under the board lock would take them the other way round.
  if (board::board_write_lock().held_here())
    throw std::logic_error("task operation called while the board write lock is held");
#endif
  // A view into origin.org_id, not a copy; it stays valid because `origin` outlives the call.
  const std::optional<std::string_view> expected_org =
      origin.org_id ? std::optional<std::string_view>(*origin.org_id) : std::nullopt;
  account_boundary::AccountWrite write = value_or_throw(
      registry::begin_project_origin_command_at(project_id, origin.generation, expected_org));
  registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  types::Project project = registry::get_project(project_id);
  // Compares two optionals: both empty counts as equal, while an organisation on one side alone is
  // refused just like two different ones. It runs under the registry lock and before org_id is
  // moved out below.
  if (project.org_id != origin.org_id)
    throw AppError::client(403, std::string(tasks::kForeignWorkspace));
  // The creation time goes into the owner beside the id, so a project made again under the same id
  // with another creation time is a different owner. `project` is partly moved from after this
  // line.
  TaskOwner owner{std::string(project_id), std::move(project.created_at),
                  std::move(project.org_id)};
  tasks::ProtectedSources protected_set;
  if (adds) protected_set = value_or_throw(protected_sources(owner, *adds));
  std::filesystem::path path = value_or_throw(task_file_path(project_id));
  // Moving the guards into the result hands them to the caller still held; they are not released
  // and taken again.
  return OpenTasks{std::move(write), std::move(ownership), std::move(owner), std::move(path),
                   std::move(protected_set)};
}

// Step 7: under the store lock the caller holds.
std::vector<TaskRecord> read_tasks(const OpenTasks& open) {
  return value_or_throw(tasks::read_owned_tasks(open.path, open.owner));
}

// Replaces the whole file, so `list` must come from a read under the same hold of the store lock.
// A list read earlier would wipe out changes written in between.
void write_tasks(const OpenTasks& open, const std::vector<TaskRecord>& list) {
  if (auto written = tasks::write_tasks(open.path, list); !written)
    throw std::move(written.error());
}

// A transaction around one operation on the list in memory (`op(list, now)` answers a
// tasks::Changed), writing only when it changed; the clock is read once, under the store lock, so
// the file's updatedAt times follow the order of the writes.
template <class Op> auto change_tasks(std::string_view project_id, const TaskOrigin& origin, Op&& op) {
  const OpenTasks open = open_tasks(project_id, origin, nullptr);
  const std::lock_guard lock(tasks::store_lock());
  std::vector<TaskRecord> list = read_tasks(open);
  const std::string at = tasks::now();
  // A throw from `op` leaves before the write, so a refused change does not reach the file even if
  // the list was partly altered.
  auto changed = op(list, std::string_view(at));
  if (changed.write) write_tasks(open, list);
  // A member of a local is not moved implicitly on return, hence the explicit move. The `auto`
  // return type makes the answer a value of its own, independent of `changed`.
  return std::move(changed.answer);
}

}  // namespace

std::expected<tasks::ProtectedSources, AppError> recovery_protected_sources(
    const recovery::harness_recovery::ProjectIncarnation& incarnation) {
  // Gives the throwing recovery call the std::expected shape that ProtectedSourcesLookup demands.
  // Exceptions other than AppError pass through.
  try {
    return recovery::harness_recovery::protected_task_sources(incarnation);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
}

std::expected<tasks::ProtectedSources, AppError> protected_sources(
    const TaskOwner& owner, const ProtectedSourcesLookup& lookup) {
  // This test also guards the dereference of org_id below.
  if (!owner.org_id) return tasks::ProtectedSources{};
  return lookup(recovery::harness_recovery::ProjectIncarnation{
      identity::local_account_owner_in(fsutil::data_root()), *owner.org_id, owner.project_id,
      owner.project_created_at});
}

std::expected<std::filesystem::path, AppError> task_file_path(std::string_view project_id) {
  auto path = workspace::chat_history_path(project_id);
  if (path) path->replace_filename(std::string(tasks::kTasksFile));
  return path;
}

FileTaskStore::FileTaskStore(ProtectedSourcesLookup lookup) : lookup_(std::move(lookup)) {}

std::vector<TaskRecord> FileTaskStore::load_tasks(const std::string& project_id,
                                                  const TaskOrigin& origin) {
  const OpenTasks open = open_tasks(project_id, origin, nullptr);
  const std::lock_guard lock(tasks::store_lock());
  return read_tasks(open);
}

// Answers the new task, or the turn's existing one. It answers nothing when the turn already has
// an invalid-plan record, or when the text cannot be parsed; in that last case an invalid record
// is stored if the call names a source message.
std::optional<TaskRecord> FileTaskStore::create_task(
    const std::string& project_id, const std::string& plan,
    const std::optional<std::string>& source_message_id,
    const std::optional<std::string>& source_thread_id, const TaskOrigin& origin) {
  // Before any lock: a turn refused here leaves no invalid-plan record, so a smaller retry of the
  // same turn still makes its task.
  if (plan.size() > kMaxPlanBytes)
    throw AppError::client(400, fmt::format("Task plan exceeds the {}-byte cap.", kMaxPlanBytes));
  const OpenTasks open = open_tasks(project_id, origin, &lookup_);
  // The text is tried as it stands and then wrapped, so a bare body `X` is parsed as
  // `<task>X</task>`.
  std::optional<tasks::TaskPlanDraft> draft = tasks::parse_task_plan(plan);
  if (!draft) draft = tasks::parse_task_plan(fmt::format("<task>{}</task>", plan));
  // Without a source message there is no turn to remember the failure for, so this ends before the
  // task file is read.
  if (!source_message_id && !draft) return std::nullopt;

  const std::lock_guard lock(tasks::store_lock());
  std::vector<TaskRecord> list = read_tasks(open);
  if (source_message_id) {
    // One task per turn, whatever this turn's text says now; a dismissed record counts too.
    if (auto found = tasks::find_for_source(list, *source_message_id, source_thread_id)) {
      // The first failure is final for the turn: if its first text could not be parsed and a later
      // call brings a good plan, the answer is still nothing.
      if (list[*found].invalid_plan) return std::nullopt;
      return list[*found];
    }
  }
  if (!draft) {
    // This record is what the lookup above finds on a repeat of the same turn.
    list.push_back(tasks::invalid_plan_record(open.owner, source_message_id, source_thread_id));
    write_tasks(open, list);
    return std::nullopt;
  }
  list.push_back(tasks::mint_task_record(open.owner, std::move(*draft), source_message_id,
                                         source_thread_id, ""));
  // Copied before pruning, which works on the list itself, so the answer does not depend on where
  // the new record ends up.
  TaskRecord made = list.back();
  tasks::prune_terminal_tasks(list, open.protected_sources);
  write_tasks(open, list);
  return made;
}

// There is no source message to look up, so repeating the call with the same draft makes a second
// task.
TaskRecord FileTaskStore::create_task_from_draft(const std::string& project_id,
                                                 tasks::TaskPlanDraft draft,
                                                 const std::string& driver,
                                                 const TaskOrigin& origin) {
  const OpenTasks open = open_tasks(project_id, origin, &lookup_);
  // Minting needs just the owner, not the stored list, so it can come before the store lock.
  TaskRecord made = tasks::mint_task_record(open.owner, std::move(draft), std::nullopt,
                                            std::nullopt, driver);
  const std::lock_guard lock(tasks::store_lock());
  std::vector<TaskRecord> list = read_tasks(open);
  list.push_back(made);
  tasks::prune_terminal_tasks(list, open.protected_sources);
  write_tasks(open, list);
  return made;
}

tasks::AdvanceDirective FileTaskStore::advance(const std::string& project_id,
                                               const std::string& task_id,
                                               const TaskOrigin& origin) {
  // The lambda may capture the arguments by reference because change_tasks runs it before
  // returning. The same holds for the methods below.
  return change_tasks(project_id, origin, [&](std::vector<TaskRecord>& list, std::string_view now) {
    return tasks::advance(list, task_id, now);
  });
}

TaskRecord FileTaskStore::start_step(const std::string& project_id, const std::string& task_id,
                                     const std::string& step_id, const TaskOrigin& origin) {
  return change_tasks(project_id, origin, [&](std::vector<TaskRecord>& list, std::string_view now) {
    return tasks::start_step(list, task_id, step_id, now);
  });
}

TaskRecord FileTaskStore::complete_step(const std::string& project_id, const std::string& task_id,
                                        const std::string& step_id, bool ok,
                                        const std::string& detail,
                                        const std::optional<types::ActionUndoSpec>& undo_spec,
                                        const TaskOrigin& origin) {
  return change_tasks(project_id, origin, [&](std::vector<TaskRecord>& list, std::string_view now) {
    return tasks::complete_step(list, task_id, step_id, ok, detail, undo_spec, now);
  });
}

std::optional<TaskRecord> FileTaskStore::interrupt_task(const std::string& project_id,
                                                        const std::string& task_id,
                                                        const TaskOrigin& origin) {
  // An empty optional travels back as an ordinary answer, not as an error.
  return change_tasks(project_id, origin, [&](std::vector<TaskRecord>& list, std::string_view now) {
    return tasks::interrupt_task(list, task_id, now);
  });
}

TaskRecord FileTaskStore::request_cancel(const std::string& project_id, const std::string& task_id,
                                         const TaskOrigin& origin) {
  return change_tasks(project_id, origin, [&](std::vector<TaskRecord>& list, std::string_view now) {
    return tasks::request_cancel(list, task_id, now);
  });
}

void FileTaskStore::delete_task(const std::string& project_id, const std::string& task_id,
                                const TaskOrigin& origin) {
  change_tasks(project_id, origin, [&](std::vector<TaskRecord>& list, std::string_view now) {
    // The write flag is fixed to true, so the file is rewritten whatever delete_task answers, and
    // that answer is dropped. A throw from it still prevents the write.
    return tasks::Changed<bool>{true, tasks::delete_task(list, task_id, now)};
  });
}

std::optional<tasks::TaskSourceExecution> FileTaskStore::execution_keys_for_source(
    const std::string& project_id, const std::string& source_message_id,
    const std::optional<std::string>& source_thread_id, const TaskOrigin& origin) {
  // A pure read still passes the same guards as a change, so a caller from another organisation is
  // refused and gets no keys.
  const OpenTasks open = open_tasks(project_id, origin, nullptr);
  const std::lock_guard lock(tasks::store_lock());
  return tasks::execution_for_source(read_tasks(open), source_message_id, source_thread_id);
}

}  // namespace zorv::task_plans
