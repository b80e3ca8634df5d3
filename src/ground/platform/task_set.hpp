#pragma once
// A set of background tasks on a pool of its own, never detached: each task gets the set's
// cancel token, shutdown() cancels it, waits for every task started and joins the pool's
// threads, and a task started after the shutdown never runs. Nobody waits for one task.
//
// Any thread may start a task; none may shut the set down from one of its tasks. What a task
// throws is logged at debug level under the set's logger and dropped.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancel.hpp"

namespace zorv::runtime {

class ThreadPool;

class TaskSet {
 public:
  // `name` names the pool's threads and the log line of a task that threw; the pool is made
  // with the first task and holds at most `max_threads` threads.
  TaskSet(std::string name, std::size_t max_threads, std::string logger);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` and returns at once; false (nothing started) once the set is shut down.
  bool spawn(std::function<void(const CancelToken&)> task);
  void shutdown();
  // Test support: waits until every started task has ended; opens the set again after a shutdown.
  void wait_idle();
  void reopen();

 private:
  friend class TaskTicket;
  void leave();

  const std::string name_;
  const std::size_t max_threads_;
  const std::string logger_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  CancelSource cancel_;
  std::unique_ptr<ThreadPool> pool_;
};

}  // namespace zorv::runtime
