#pragma once
// zorv::tasks::task_store: the interface of the per-project task store (task plans, records in
// tasks/task_records.hpp). Every operation runs the store's own guard first (the project-origin
// guard with the generation and organisation it is given, the registry ownership lock, the
// project's organisation check, then the store's lock), so callers pass the front end's values
// unchanged and hold nothing. The application installs the file store of src/task_plans at
// start-up; in a process that installs none, every operation throws AppError Config
// "tasks::{operation}: the task store is not installed in this process".
//
// Lock order: a caller may hold an account write of its own (design sessions open one before
// they act); it must not hold the registry ownership lock, the task store's lock, or the board
// locks (board::board_write_lock): the store takes the registry lock inside, and the account
// write and the registry lock come before the board locks. The file store refuses a call made
// under board_write_lock in test builds (std::logic_error).
//
// store() and set_store() may run on any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tasks/task_plan.hpp"
#include "tasks/task_records.hpp"
#include "types/action_undo_spec.hpp"

namespace zorv::tasks::task_store {

// The account generation and organisation the front end acted under.
struct TaskOrigin {
  std::uint64_t generation = 0;
  std::optional<std::string> org_id;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual std::vector<tasks::TaskRecord> load_tasks(const std::string& project_id,
                                                    const TaskOrigin& origin);
  virtual std::optional<tasks::TaskRecord> create_task(
      const std::string& project_id, const std::string& plan,
      const std::optional<std::string>& source_message_id,
      const std::optional<std::string>& source_thread_id, const TaskOrigin& origin);
  // A new task of `driver` with one pending step per draft, the drafts taken as given.
  virtual tasks::TaskRecord create_task_from_draft(const std::string& project_id,
                                                   tasks::TaskPlanDraft draft,
                                                   const std::string& driver,
                                                   const TaskOrigin& origin);
  virtual tasks::AdvanceDirective advance(const std::string& project_id,
                                          const std::string& task_id, const TaskOrigin& origin);
  virtual tasks::TaskRecord start_step(const std::string& project_id, const std::string& task_id,
                                       const std::string& step_id, const TaskOrigin& origin);
  // `undo_spec` is kept only on a step completed with success; design sessions pass none.
  virtual tasks::TaskRecord complete_step(const std::string& project_id,
                                          const std::string& task_id, const std::string& step_id,
                                          bool ok, const std::string& detail,
                                          const std::optional<types::ActionUndoSpec>& undo_spec,
                                          const TaskOrigin& origin);
  virtual std::optional<tasks::TaskRecord> interrupt_task(const std::string& project_id,
                                                          const std::string& task_id,
                                                          const TaskOrigin& origin);
  virtual tasks::TaskRecord request_cancel(const std::string& project_id,
                                           const std::string& task_id, const TaskOrigin& origin);
  virtual void delete_task(const std::string& project_id, const std::string& task_id,
                           const TaskOrigin& origin);
  virtual std::optional<tasks::TaskSourceExecution> execution_keys_for_source(
      const std::string& project_id, const std::string& source_message_id,
      const std::optional<std::string>& source_thread_id, const TaskOrigin& origin);
};

// The store in use (the not-installed one until replaced).
std::shared_ptr<Store> store();
// Installs `next` (nullptr restores the not-installed store); answers the previous one.
std::shared_ptr<Store> set_store(std::shared_ptr<Store> next);
// True when a store other than the not-installed one is in use.
bool store_installed();

}  // namespace zorv::tasks::task_store
