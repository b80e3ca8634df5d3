/*
 * Tracks live turns in one process-wide map and lets a newer generation end the older ones.
 * Registering stores the flag and the cancel source and returns an owner whose destructor removes
 * the entry and wakes the waiters. Stopping sets the flags and copies the sources under the lock,
 * cancels them outside it, then sleeps on the condition variable until no older entry is left or
 * the deadline has passed.
 */
#include "orchestrator/running_turns.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"

namespace zorv::orchestrator {

namespace {

struct RunningEntry {
  std::uint64_t generation = 0;
  TurnStopFlag flag;
  // Shared, so that cancel_turns_before can still use it after unlocking, even if the turn has
  // unregistered in between.
  std::shared_ptr<CancelSource> source;
};

struct RunningTurns {
  std::mutex mu;
  std::condition_variable cv;
  // Starts at 1 because id 0 marks a moved-from RunningTurn, whose destructor does nothing.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, RunningEntry> turns;
};

RunningTurns& running_turns() {
  static RunningTurns registry;
  return registry;
}

std::size_t count_before(const RunningTurns& r, std::uint64_t generation) {
  std::size_t n = 0;
  for (const auto& [id, turn] : r.turns) n += turn.generation < generation ? 1 : 0;
  return n;
}

// Sets the flag and ends the token of every turn older than `generation`; answers whether there
// was one.
bool cancel_turns_before(RunningTurns& r, std::uint64_t generation) {
  std::vector<std::shared_ptr<CancelSource>> sources;
  {
    std::lock_guard lock(r.mu);
    for (auto& [id, turn] : r.turns) {
      // Only strictly older turns are stopped: for generation 5 a turn of 4 ends and one of 5 goes
      // on.
      if (turn.generation >= generation) continue;
      turn.flag->store(true);
      sources.push_back(turn.source);
    }
  }
  // Outside the lock: wake-up callbacks of the tokens run here.
  for (const auto& source : sources) source->cancel();
  return !sources.empty();
}

}  // namespace

RunningTurn register_running_turn(std::uint64_t generation, TurnStopFlag flag) {
  if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
  auto source = std::make_shared<CancelSource>();
  CancelToken token = source->token();
  auto& r = running_turns();
  std::lock_guard lock(r.mu);
  const std::uint64_t id = r.next_id++;
  // The flag is copied here and moved only in the next statement, since the entry and the returned
  // turn share it.
  r.turns.emplace(id, RunningEntry{generation, flag, std::move(source)});
  return RunningTurn(id, generation, std::move(flag), std::move(token));
}

RunningTurn::RunningTurn(RunningTurn&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      generation_(other.generation_),
      flag_(std::move(other.flag_)),
      token_(std::move(other.token_)) {}

RunningTurn::~RunningTurn() {
  if (id_ == 0) return;
  auto& r = running_turns();
  {
    std::lock_guard lock(r.mu);
    r.turns.erase(id_);
  }
  r.cv.notify_all();
}

void cancel_running_turns_before(std::uint64_t generation) {
  (void)cancel_turns_before(running_turns(), generation);
}

std::expected<void, AppError> stop_running_turns_before(std::uint64_t generation,
                                                        std::chrono::nanoseconds limit) {
  // The limit counts from the call, before any turn is told to stop: a turn that ends its wait
  // at once must not see a clock that has not started the limit yet.
  const MonoTime deadline = clock().now_mono() + limit;
  auto& r = running_turns();
  if (!cancel_turns_before(r, generation)) return {};

  ClockWaitScope clock_wait(r.mu, r.cv);
  std::unique_lock lock(r.mu);
  for (;;) {
    // Counted afresh after each wake-up, because a notification may come from a turn of a newer
    // generation or be spurious.
    const std::size_t left = count_before(r, generation);
    if (left == 0) return {};
    const MonoTime now = clock().now_mono();
    // Tested after the count, so turns that have ended by the deadline still give success.
    if (now >= deadline) {
      return std::unexpected(AppError::config(
          std::to_string(left) + " agent turn(s) of the previous account did not stop within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
          " s; try again once they have ended"));
    }
    // The slice caps each sleep, so the clock is read again even when no turn ends.
    r.cv.wait_for(lock, std::min<std::chrono::nanoseconds>(deadline - now, kClockWaitSlice));
  }
}

std::size_t running_turns_for_testing() {
  auto& r = running_turns();
  std::lock_guard lock(r.mu);
  return r.turns.size();
}

}  // namespace zorv::orchestrator
