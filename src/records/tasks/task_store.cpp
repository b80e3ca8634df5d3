#include "tasks/task_store.hpp"

#include <fmt/format.h>
#include <mutex>
#include <utility>

#include "core/error.hpp"

namespace zorv::tasks::task_store {

namespace {

[[noreturn]] void tasks_not_installed(std::string_view operation) {
  throw AppError::config(
      fmt::format("tasks::{}: the task store is not installed in this process", operation));
}

std::mutex& task_slot_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Store>& task_slot() {
  static std::shared_ptr<Store> slot = std::make_shared<Store>();
  return slot;
}

bool& task_slot_installed() {
  static bool installed = false;
  return installed;
}

}  // namespace

std::vector<tasks::TaskRecord> Store::load_tasks(const std::string&, const TaskOrigin&) {
  tasks_not_installed("load_tasks");
}

std::optional<tasks::TaskRecord> Store::create_task(const std::string&, const std::string&,
                                                    const std::optional<std::string>&,
                                                    const std::optional<std::string>&,
                                                    const TaskOrigin&) {
  tasks_not_installed("create_task");
}

tasks::TaskRecord Store::create_task_from_draft(const std::string&, tasks::TaskPlanDraft,
                                                const std::string&, const TaskOrigin&) {
  tasks_not_installed("create_task_from_draft");
}

tasks::TaskRecord Store::start_step(const std::string&, const std::string&, const std::string&,
                                    const TaskOrigin&) {
  tasks_not_installed("start_step");
}

tasks::AdvanceDirective Store::advance(const std::string&, const std::string&, const TaskOrigin&) {
  tasks_not_installed("advance");
}

tasks::TaskRecord Store::complete_step(const std::string&, const std::string&, const std::string&,
                                       bool, const std::string&,
                                       const std::optional<types::ActionUndoSpec>&,
                                       const TaskOrigin&) {
  tasks_not_installed("complete_step");
}

std::optional<tasks::TaskRecord> Store::interrupt_task(const std::string&, const std::string&,
                                                       const TaskOrigin&) {
  tasks_not_installed("interrupt_task");
}

tasks::TaskRecord Store::request_cancel(const std::string&, const std::string&,
                                        const TaskOrigin&) {
  tasks_not_installed("request_cancel");
}

void Store::delete_task(const std::string&, const std::string&, const TaskOrigin&) {
  tasks_not_installed("delete_task");
}

std::optional<tasks::TaskSourceExecution> Store::execution_keys_for_source(
    const std::string&, const std::string&, const std::optional<std::string>&, const TaskOrigin&) {
  tasks_not_installed("execution_keys_for_source");
}

std::shared_ptr<Store> store() {
  std::lock_guard lock(task_slot_mutex());
  return task_slot();
}

std::shared_ptr<Store> set_store(std::shared_ptr<Store> next) {
  std::lock_guard lock(task_slot_mutex());
  task_slot_installed() = next != nullptr;
  if (!next) next = std::make_shared<Store>();
  return std::exchange(task_slot(), std::move(next));
}

bool store_installed() {
  std::lock_guard lock(task_slot_mutex());
  return task_slot_installed();
}

}  // namespace zorv::tasks::task_store
