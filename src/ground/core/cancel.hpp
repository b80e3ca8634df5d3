#pragma once
// Cancellation. A CancelSource owns the right to end some work; the CancelTokens it hands out are
// cheap copies that the work checks at its loop boundaries and inside transfers. Work is never
// stopped from outside: it notices the token and ends itself (cooperative).
//
// - A source cancels its token when it goes away (RAII). Only a source cancels; a token observes.
// - A child source, made from a parent token, ends when its parent ends and with the parent's
//   reason; ending a child leaves its parent and siblings alone. A child made from a token that
//   has already ended starts ended.
// - A deadline (on the monotonic time of zorv::clock()) ends a token as TimedOut, which callers
//   report apart from Cancelled. A child's deadline is the earlier of its own and its parent's.
// - The first reason wins (cancel() or the deadline) and never changes after.
// - Deadlines are noticed lazily, by the next reason()/is_cancelled()/check()/on_cancel() on the
//   token or its parent, and by wait()/wait_for(), which wake at the deadline. Work that sleeps
//   on anything else must bound its sleeps by deadline() and check the token when it wakes.
// - A default-constructed token (CancelToken::never()) never ends and costs nothing.
//
// Threads: every call may be made from any thread. Wake-up callbacks run on the thread that ends
// the token (a cancel(), a source going away, or the check that noticed the deadline).
// Fake clocks: after moving one, call zorv::clock_moved() (core/clock_wait.hpp) so that waits
// read the new time at once.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/clock.hpp"

namespace zorv {

enum class CancelReason : std::uint8_t { None, Cancelled, TimedOut };

// "cancelled" or "timed out" ("" for None).
const char* cancel_reason_text(CancelReason reason);

// Thrown by CancelToken::check(). Not an AppError: it unwinds work that was asked to stop, and
// whoever started that work decides what (if anything) to report.
class Cancelled : public std::exception {
 public:
  explicit Cancelled(CancelReason reason) : reason_(reason) {}
  CancelReason reason() const noexcept { return reason_; }
  bool timed_out() const noexcept { return reason_ == CancelReason::TimedOut; }
  const char* what() const noexcept override { return cancel_reason_text(reason_); }

 private:
  CancelReason reason_;
};

// Keeps a wake-up callback registered; unregisters when destroyed. Destruction waits for the
// callback if it is running on another thread at that moment, so whatever the callback uses may
// be released right after the registration. An empty registration holds nothing.
class CancelRegistration {
 public:
  CancelRegistration();
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();

 private:
  friend class CancelToken;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class CancelToken {
 public:
  // A token that never ends.
  CancelToken() = default;
  static CancelToken never() { return CancelToken(); }

  // None while the work may go on; Cancelled or TimedOut once it should stop. Cheap: an atomic
  // load, plus a clock read when the token has a deadline.
  CancelReason reason() const;
  bool is_cancelled() const { return reason() != CancelReason::None; }
  bool stop_requested() const { return is_cancelled(); }  // the same, as the runtime spells it
  // Throws Cancelled when the token has ended.
  void check() const;
  std::optional<MonoTime> deadline() const;

  // Runs `wake` once when the token ends (on the ending thread), or at once on this thread when
  // it already has. `wake` must be quick and must not throw. Never runs for a token that cannot
  // end.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> wake) const;

  // Blocks the calling thread until the token ends or `d` (clock time) has passed; answers the
  // reason, None when `d` ran out first.
  CancelReason wait_for(std::chrono::nanoseconds d) const;
  // Blocks until the token ends (forever for a token that cannot end).
  CancelReason wait() const;

 private:
  friend class CancelSource;
  struct State;
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Owns a cancellation and ends it when it goes away. Move-only; a moved-from source owns nothing
// and its token() never ends.
class CancelSource {
 public:
  CancelSource();
  explicit CancelSource(const CancelToken& parent);
  CancelSource(const CancelToken& parent, MonoTime deadline);
  static CancelSource with_timeout(const CancelToken& parent, std::chrono::nanoseconds timeout);

  CancelSource(CancelSource&&) noexcept;
  // Ends what this source owned before taking over the other's.
  CancelSource& operator=(CancelSource&&) noexcept;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  ~CancelSource();

  CancelToken token() const;
  // Ends the token and its children with `reason` (None counts as Cancelled), or with TimedOut
  // when the deadline has already passed, noticed or not. No effect on a token that has ended.
  void cancel(CancelReason reason = CancelReason::Cancelled);

 private:
  std::shared_ptr<CancelToken::State> s_;
};

}  // namespace zorv
