#pragma once
// The one task set of the research area: captures, job posts and outbox drains run here, on a
// pool of the area's own, never detached. Nobody waits for a task; each gets the set's cancel
// token, which shutdown_research_tasks() ends before it joins them all. A task started after
// the shutdown never runs. Any thread may start a task; none may shut the set down from a task.

#include <functional>

#include "core/cancel.hpp"

namespace zorv::research {

// Starts `task` in the set and returns at once. What it throws is logged (debug) and dropped.
void spawn_research_task(std::function<void(const CancelToken&)> task);

// Cancels the set's token, waits for every task started and joins the pool's threads.
void shutdown_research_tasks();

// Test support: waits until every started task has ended; opens the set again after a shutdown.
void wait_research_tasks_for_testing();
void reopen_research_tasks_for_testing();

}  // namespace zorv::research
