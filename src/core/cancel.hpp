#pragma once
// CancelToken: a shared, thread-safe stop signal for long work (HTTP transfers, streams, loops).
// Copies share one state; any copy may cancel from any thread. A token may carry a deadline
// (read from zorv::clock()); once it has passed, the token reports itself cancelled with the
// reason TimedOut. The deadline fires lazily: it is noticed by the next is_cancelled()/reason()
// call, so work that sleeps must bound its waits by deadline() itself.
// A default-constructed token is live (it can be cancelled); CancelToken::never() is one that
// nobody holds a second copy of, for callers that have nothing to cancel.

#include <functional>
#include <memory>
#include <optional>

#include "core/clock.hpp"

namespace zorv {

enum class CancelReason : unsigned char { None, Cancelled, TimedOut };

// Keeps a wake-up callback registered; unregisters when destroyed. Destruction waits for the
// callback if it is running on another thread at that moment, so whatever the callback uses may
// be released right after the registration.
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
  CancelToken();
  static CancelToken never() { return CancelToken(); }

  // First call wins: the reason of a token never changes once set.
  void cancel(CancelReason reason = CancelReason::Cancelled);
  bool is_cancelled() const;
  // None while live; Cancelled or TimedOut afterwards.
  CancelReason reason() const;

  void set_deadline(MonoTime deadline);
  std::optional<MonoTime> deadline() const;

  // Runs `wake` once when the token is cancelled (on the cancelling thread), or at once on this
  // thread when it already is. `wake` must be quick and must not throw.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> wake) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace zorv
