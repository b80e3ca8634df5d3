/*
 * Puts the area's start, shutdown, wait and reopen calls on one function-local task set, built on
 * whichever call comes first; what spawn() answers is deliberately ignored.
 */
#include "research/research_tasks.hpp"

#include "platform/task_set.hpp"

namespace zorv::research {

namespace {

runtime::TaskSet& task_set() {
  static runtime::TaskSet set("research", 8, "research");
  return set;
}

}  // namespace

void spawn_research_task(std::function<void(const CancelToken&)> task) {
  (void)task_set().spawn(std::move(task));
}

void shutdown_research_tasks() { task_set().shutdown(); }

void wait_research_tasks_for_testing() { task_set().wait_idle(); }

void reopen_research_tasks_for_testing() { task_set().reopen(); }

}  // namespace zorv::research
