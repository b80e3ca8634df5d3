#pragma once
// The learning task after a chat turn about a client or a talent: the exchange distilled into
// the entity's brain (MemoryEngine::distill_turn_with_context) under the turn's learning
// context. Every failure ends the task quietly.
//
// Tasks run in one process-wide task set, on a pool of its own (a thread per running task, at
// most 64, later tasks queue), apart from the command that started them; nobody waits for a
// task. shutdown_learning_tasks() sets every running task's stop flag
// (each ends at its next check or within its current wait) and joins them all; nothing is left
// running or detached. Any thread may start a task; a task started after shutdown does not run.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "memory/learning_context.hpp"

namespace zorv::app {

// What a task is given; all copied when it starts.
struct LearningTaskInputs {
  std::string provider_key;
  std::string entity_id;
  std::string project_id;  // the context id of a project chat, else ""
  std::string user_message;
  std::string assistant_reply;
  bool talent = false;
  memory::LearningContext context;
};

// The task on the calling thread (blocking), with a memory engine of its own: the error that
// ended it, or success.
// spawn_learning_task drops the result.
[[nodiscard]] std::expected<void, AppError> run_learning_task(const LearningTaskInputs& inputs);

// Starts the task in the process-wide task set and returns at once.
void spawn_learning_task(LearningTaskInputs inputs);

// Stops and joins every running task; tasks started later do not run. Never from a task.
void shutdown_learning_tasks();

// Test support: waits until every started task has ended; opens the set again after a shutdown.
void wait_learning_tasks_for_testing();
void reopen_learning_tasks_for_testing();
// Test support: the running tasks that have waited for an entity's lock.
std::size_t learning_tasks_long_running_for_testing();

}  // namespace zorv::app
