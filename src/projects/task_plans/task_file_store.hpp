#pragma once
// zorv::task_plans: the task store over each project's task file ("tasks.json" beside the
// project's chat history). Every operation runs one task-file transaction:
//   1. the project-origin guard for the caller's generation and organisation (its AccountWrite
//      held to the end, its refusals answered unchanged);
//   2. the registry ownership lock, held to the end;
//   3. the project read from the registry;
//   4. the project's organisation equal to the expected one, else Client 403 kForeignWorkspace;
//   5. the TaskOwner of the project and, for an operation that adds a task, the protected sources;
//   6. the task file's path;
//   7. tasks::store_lock(), then the read with the ownership check;
//   8. the change on that list in memory and, when it changed, the write of the whole list.
// The answer is made from the list only after the write succeeded; a failed write answers its
// error, the list is dropped and the file keeps its bytes. Locks are released in reverse order.
//
// FileTaskStore is the store src/app installs at start-up. Any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "recovery/turn_lease.hpp"
#include "tasks/task_plan.hpp"
#include "tasks/task_rules.hpp"
#include "tasks/task_store.hpp"

namespace zorv::task_plans {

// A plan text longer than this is refused before anything is locked or read.
inline constexpr std::size_t kMaxPlanBytes = 1024 * 1024;

// The chat turns of one project incarnation whose crash-recovery records are still stored.
using ProtectedSourcesLookup = std::function<std::expected<tasks::ProtectedSources, AppError>(
    const recovery::harness_recovery::ProjectIncarnation&)>;

// The turn-recovery store's answer: the turns of the incarnation whose replies it still keeps.
// Its load error is passed on.
std::expected<tasks::ProtectedSources, AppError> recovery_protected_sources(
    const recovery::harness_recovery::ProjectIncarnation& incarnation);

// Empty, without asking `lookup`, for an owner outside any organisation; else `lookup` for the
// owner's incarnation with the local account owner of the data root. Errors are passed on.
std::expected<tasks::ProtectedSources, AppError> protected_sources(
    const tasks::TaskOwner& owner,
    const ProtectedSourcesLookup& lookup = recovery_protected_sources);

// The project's chat history path with the file name "tasks.json".
std::expected<std::filesystem::path, AppError> task_file_path(std::string_view project_id);

class FileTaskStore final : public tasks::task_store::Store {
 public:
  explicit FileTaskStore(ProtectedSourcesLookup lookup = recovery_protected_sources);

  std::vector<tasks::TaskRecord> load_tasks(const std::string& project_id,
                                            const tasks::task_store::TaskOrigin& origin) override;
  std::optional<tasks::TaskRecord> create_task(
      const std::string& project_id, const std::string& plan,
      const std::optional<std::string>& source_message_id,
      const std::optional<std::string>& source_thread_id,
      const tasks::task_store::TaskOrigin& origin) override;
  tasks::TaskRecord create_task_from_draft(const std::string& project_id,
                                           tasks::TaskPlanDraft draft, const std::string& driver,
                                           const tasks::task_store::TaskOrigin& origin) override;
  tasks::AdvanceDirective advance(const std::string& project_id, const std::string& task_id,
                                  const tasks::task_store::TaskOrigin& origin) override;
  tasks::TaskRecord start_step(const std::string& project_id, const std::string& task_id,
                               const std::string& step_id,
                               const tasks::task_store::TaskOrigin& origin) override;
  tasks::TaskRecord complete_step(const std::string& project_id, const std::string& task_id,
                                  const std::string& step_id, bool ok, const std::string& detail,
                                  const std::optional<types::ActionUndoSpec>& undo_spec,
                                  const tasks::task_store::TaskOrigin& origin) override;
  std::optional<tasks::TaskRecord> interrupt_task(
      const std::string& project_id, const std::string& task_id,
      const tasks::task_store::TaskOrigin& origin) override;
  tasks::TaskRecord request_cancel(const std::string& project_id, const std::string& task_id,
                                   const tasks::task_store::TaskOrigin& origin) override;
  void delete_task(const std::string& project_id, const std::string& task_id,
                   const tasks::task_store::TaskOrigin& origin) override;
  std::optional<tasks::TaskSourceExecution> execution_keys_for_source(
      const std::string& project_id, const std::string& source_message_id,
      const std::optional<std::string>& source_thread_id,
      const tasks::task_store::TaskOrigin& origin) override;

 private:
  ProtectedSourcesLookup lookup_;
};

}  // namespace zorv::task_plans
