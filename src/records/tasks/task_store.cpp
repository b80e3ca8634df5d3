#include "tasks/task_store.hpp"

#include <fmt/format.h>
#include <mutex>
#include <utility>

#include "core/error.hpp"

namespace zorv::tasks::task_store {

namespace {

[[noreturn]] void tasks_not_available(std::string_view operation) {
  throw AppError::config(fmt::format("tasks::{} is not available yet", operation));
}

std::mutex& task_slot_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Store>& task_slot() {
  static std::shared_ptr<Store> slot = std::make_shared<Store>();
  return slot;
}

}  // namespace

std::vector<tasks::TaskRecord> Store::load_tasks(const std::string&, const TaskOrigin&) {
  tasks_not_available("load_tasks");
}

std::optional<tasks::TaskRecord> Store::create_task(const std::string&, const std::string&,
                                                    const std::optional<std::string>&,
                                                    const std::optional<std::string>&,
                                                    const TaskOrigin&) {
  tasks_not_available("create_task");
}

tasks::TaskRecord Store::create_task_from_draft(const std::string&, tasks::TaskPlanDraft,
                                                const std::string&, const TaskOrigin&) {
  tasks_not_available("create_task_from_draft");
}

tasks::TaskRecord Store::start_step(const std::string&, const std::string&, const std::string&,
                                    const TaskOrigin&) {
  tasks_not_available("start_step");
}

tasks::AdvanceDirective Store::advance(const std::string&, const std::string&, const TaskOrigin&) {
  tasks_not_available("advance");
}

tasks::TaskRecord Store::complete_step(const std::string&, const std::string&, const std::string&,
                                       bool, const std::string&,
                                       const std::optional<types::ActionUndoSpec>&,
                                       const TaskOrigin&) {
  tasks_not_available("complete_step");
}

std::optional<tasks::TaskRecord> Store::interrupt_task(const std::string&, const std::string&,
                                                       const TaskOrigin&) {
  tasks_not_available("interrupt_task");
}

tasks::TaskRecord Store::request_cancel(const std::string&, const std::string&,
                                        const TaskOrigin&) {
  tasks_not_available("request_cancel");
}

void Store::delete_task(const std::string&, const std::string&, const TaskOrigin&) {
  tasks_not_available("delete_task");
}

std::optional<tasks::TaskSourceExecution> Store::execution_keys_for_source(
    const std::string&, const std::string&, const std::optional<std::string>&, const TaskOrigin&) {
  tasks_not_available("execution_keys_for_source");
}

std::shared_ptr<Store> store() {
  std::lock_guard lock(task_slot_mutex());
  return task_slot();
}

std::shared_ptr<Store> set_store(std::shared_ptr<Store> next) {
  std::lock_guard lock(task_slot_mutex());
  if (!next) next = std::make_shared<Store>();
  return std::exchange(task_slot(), std::move(next));
}

}  // namespace zorv::tasks::task_store
