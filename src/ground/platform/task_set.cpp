/*
 * Counts started tasks in running_ under mutex_: spawn adds one, and the ticket inside the queued
 * job takes it away when the job is destroyed. shutdown and wait_idle sleep on changed_ until the
 * count is zero.
 */
#include "platform/task_set.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "core/log.hpp"
#include "platform/runtime.hpp"

namespace zorv::runtime {

// Leaves the set when the job is destroyed, run or not (a pool that refuses the job drops it).
class TaskTicket {
 public:
  explicit TaskTicket(TaskSet& set) : set_(&set) {}
  // The moved-from ticket is left null, so moving the job about still gives one leave per spawn.
  TaskTicket(TaskTicket&& other) noexcept : set_(std::exchange(other.set_, nullptr)) {}
  TaskTicket& operator=(TaskTicket&&) = delete;
  ~TaskTicket() {
    if (set_) set_->leave();
  }

 private:
  TaskSet* set_;
};

TaskSet::TaskSet(std::string name, std::size_t max_threads, std::string logger)
    : name_(std::move(name)), max_threads_(max_threads), logger_(std::move(logger)) {}

TaskSet::~TaskSet() = default;

void TaskSet::leave() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

bool TaskSet::spawn(std::function<void(const CancelToken&)> task) {
  ThreadPool* pool = nullptr;
  CancelToken token = CancelToken::never();
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that raises the count, so shutdown either waits for this task or
    // the task is refused.
    if (stopping_) return false;
    if (!pool_)
      pool_ = std::make_unique<ThreadPool>(
          PoolOptions{name_, 0, max_threads_, std::chrono::seconds(10)});
    pool = pool_.get();
    token = cancel_.token();
    ++running_;
  }
  (void)pool->post([ticket = TaskTicket(*this), task = std::move(task), token, this] {
    // A job still queued when shutdown cancels ends here without running its task.
    if (token.is_cancelled()) return;
    try {
      task(token);
    } catch (const std::exception& e) {
      log::logger(logger_)->debug("{} task ended: {}", name_, e.what());
    } catch (...) {
      log::logger(logger_)->debug("{} task ended by an unknown exception", name_);
    }
  });
  return true;
}

void TaskSet::shutdown() {
  std::unique_ptr<ThreadPool> pool;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cancel_.cancel();
    changed_.wait(lock, [&] { return running_ == 0; });
    // Leaves pool_ empty, so the first spawn after reopen builds a new pool.
    pool = std::move(pool_);
  }
  if (pool) pool->shutdown();
}

void TaskSet::wait_idle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return running_ == 0; });
}

void TaskSet::reopen() {
  std::lock_guard lock(mutex_);
  stopping_ = false;
  // The old source stays cancelled; its tokens would make new tasks return before running.
  cancel_ = CancelSource();
}

}  // namespace zorv::runtime
