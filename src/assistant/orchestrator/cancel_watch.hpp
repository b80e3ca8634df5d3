#pragma once
// zorv::orchestrator cancel watch: lets in-flight work of a turn notice the turn's stop flag
// (set by the chat command's cancel) within 250 ms, on the runtime's timers.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "platform/runtime.hpp"

namespace zorv::orchestrator {

inline constexpr std::chrono::milliseconds kCancelPoll{250};

// A running watch. `done` becomes ready once the flag has been seen set; destroying the watch
// stops the polling (it must not outlive the timers or the executor it was started on).
class CancelWatch {
 public:
  CancelWatch(std::shared_ptr<std::atomic<bool>> flag, std::shared_future<void> done,
              runtime::TimerHandle timer)
      : flag_(std::move(flag)), done_(std::move(done)), timer_(std::move(timer)) {}

  // Polled first by a race against other work: a flag that is already set wins over a result
  // that is ready at the same moment.
  bool is_set() const { return flag_->load(); }
  const std::shared_future<void>& done() const { return done_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_future<void> done_;
  runtime::TimerHandle timer_;
};

// Looks at the flag now and then every 250 ms (clock time) on `timers`, the check running on
// `target`, until it is set.
CancelWatch watch_cancel(std::shared_ptr<std::atomic<bool>> flag, runtime::Timers& timers,
                         runtime::Executor& target);

}  // namespace zorv::orchestrator
