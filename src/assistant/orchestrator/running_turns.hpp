#pragma once
// zorv::orchestrator running turns: every agent turn of any origin (a chat turn, a scheduled
// fire, a turn run as a task) registers here for the account generation it works for, with its
// stop flag and a token that ends its waits. An account transition stops every turn of an
// older generation through stop_running_turns_before and waits until each has unregistered, so
// no turn of the old account goes on working (or writing) once the transition has moved on.
//
// Threads: everything here may be called from any thread; one process-wide lock guards the
// registry for one map step; tokens are ended after it is released. A turn reads its flag and
// token without any lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::orchestrator {

// How long an account transition waits for the old account's turns to end (clock time).
inline constexpr std::chrono::seconds kTurnStopLimit{15};

using TurnStopFlag = std::shared_ptr<std::atomic<bool>>;

// One running turn, registered for as long as it may still write: its stop flag and a token that
// ends the turn's waits at once (the token's reason: Cancelled). Unregisters when destroyed.
// Move-only; the turn's own thread owns it.
class RunningTurn {
 public:
  RunningTurn(RunningTurn&& other) noexcept;
  RunningTurn& operator=(RunningTurn&&) = delete;
  RunningTurn(const RunningTurn&) = delete;
  RunningTurn& operator=(const RunningTurn&) = delete;
  ~RunningTurn();

  const TurnStopFlag& flag() const noexcept { return flag_; }
  const CancelToken& token() const noexcept { return token_; }
  std::uint64_t generation() const noexcept { return generation_; }
  // True once an account transition has stopped this turn (its token ended).
  bool stopped_by_transition() const { return token_.is_cancelled(); }

 private:
  friend RunningTurn register_running_turn(std::uint64_t generation, TurnStopFlag flag);
  RunningTurn(std::uint64_t id, std::uint64_t generation, TurnStopFlag flag, CancelToken token)
      : id_(id), generation_(generation), flag_(std::move(flag)), token_(std::move(token)) {}
  std::uint64_t id_ = 0;  // 0: moved from
  std::uint64_t generation_ = 0;
  TurnStopFlag flag_;
  CancelToken token_;
};

// Registers a turn of `generation` with `flag` as its stop flag (none: a flag of its own). Cannot
// fail.
RunningTurn register_running_turn(std::uint64_t generation, TurnStopFlag flag = nullptr);

// Stops every running turn of a generation older than `generation` (sets its flag, ends its
// token) and returns at once. Installed as the account boundary's generation-published hook, so
// a turn's tool that holds an account write while it waits ends its wait before the transition
// waits for that write. Never blocks; any thread.
void cancel_running_turns_before(std::uint64_t generation);

// The quiescing step of account transitions: stops every running turn of a generation older
// than `generation` (sets its flag, ends its token), then waits until each has unregistered.
// Config error "N agent turn(s) of the previous account did not stop within S s; try again once
// they have ended" when some are still running after `limit` (clock time, counted from the call).
// Must not be called from a turn's own thread.
[[nodiscard]] std::expected<void, AppError> stop_running_turns_before(
    std::uint64_t generation, std::chrono::nanoseconds limit = kTurnStopLimit);

// Test support: the number of registered running turns.
std::size_t running_turns_for_testing();

}  // namespace zorv::orchestrator
