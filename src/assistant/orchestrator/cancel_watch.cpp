/*
 * Turns a polled stop flag into a future that other work can wait on, with the promise shared
 * between the callback and this call.
 */
#include "orchestrator/cancel_watch.hpp"

#include <mutex>
#include <utility>

namespace zorv::orchestrator {

CancelWatch watch_cancel(std::shared_ptr<std::atomic<bool>> flag, runtime::Timers& timers,
                         runtime::Executor& target) {
  struct WatchState {
    std::once_flag once;
    std::promise<void> promise;
  };
  auto state = std::make_shared<WatchState>();
  std::shared_future<void> done = state->promise.get_future().share();
  auto look = [flag, state] {
    // A promise can be fulfilled once and a second set_value throws, so repeated looks go through
    // the once_flag.
    if (flag->load()) std::call_once(state->once, [&] { state->promise.set_value(); });
  };
  look();
  runtime::TimerHandle timer;
  if (!flag->load()) timer = timers.every(kCancelPoll, target, look, kCancelPoll);
  return CancelWatch(std::move(flag), std::move(done), std::move(timer));
}

}  // namespace zorv::orchestrator
