#pragma once
// The account boundary: the process-wide account generation that fences every account-scoped
// write against account transitions (sign-in as another user, sign-out, organisation switch,
// local reset). Writers open an AccountWrite for the generation they believe current; a
// transition moves the generation on at once and then waits until every open write has ended.
// Every refusal is AppError Config "account changed while an account-scoped operation was in flight".
// All operations are thread-safe. Transitions block the calling thread with no time-out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace zorv::account_boundary {

inline constexpr const char* kRefusal =
    "account changed while an account-scoped operation was in flight";

// Guard of one account-scoped write. Move-only; ends the write exactly once when destroyed or
// when release() is called. May be moved to and destroyed on another thread.
class AccountWrite {
 public:
  AccountWrite(AccountWrite&& other) noexcept;
  AccountWrite& operator=(AccountWrite&& other) noexcept;
  AccountWrite(const AccountWrite&) = delete;
  AccountWrite& operator=(const AccountWrite&) = delete;
  ~AccountWrite();

  std::uint64_t generation() const noexcept { return generation_; }
  void release() noexcept;

 private:
  friend std::expected<AccountWrite, AppError> open_write(std::uint64_t, bool);
  explicit AccountWrite(std::uint64_t generation, int slot) : generation_(generation), slot_(slot) {}
  std::uint64_t generation_ = 0;
  bool live_ = true;
  int slot_ = -1;  // slot of the opening thread in the owner table, or -1
};

// Guard of one account transition; ends the transition when destroyed.
class AccountTransition {
 public:
  AccountTransition(AccountTransition&& other) noexcept;
  AccountTransition& operator=(AccountTransition&&) = delete;
  AccountTransition(const AccountTransition&) = delete;
  AccountTransition& operator=(const AccountTransition&) = delete;
  ~AccountTransition();

  std::uint64_t generation() const noexcept { return generation_; }

 private:
  friend std::expected<AccountTransition, AppError> begin_transition_matching(
      std::optional<std::uint64_t>);
  explicit AccountTransition(std::uint64_t generation) : generation_(generation) {}
  std::uint64_t generation_ = 0;
  bool live_ = true;
};

// A receiver of the generation watch: reads the latest published generation and waits for a
// newer one. A new receiver counts the current value as seen.
class GenerationReceiver {
 public:
  std::uint64_t current() const;
  // True when a generation newer than the last one seen was published; marks it seen.
  bool has_changed();
  // Waits until a new generation is published or the time-out passes; true when it changed.
  bool wait_changed(std::chrono::milliseconds timeout);

 private:
  friend GenerationReceiver subscribe_generation();
  explicit GenerationReceiver(std::uint64_t seen_version) : seen_version_(seen_version) {}
  std::uint64_t seen_version_;
};

std::uint64_t generation();
GenerationReceiver subscribe_generation();

// Registers (mu, cv) for its lifetime: each newly published generation notifies `cv` while
// holding `mu` (the boundary's own lock is not held then). For waiters that also wait for other
// things on their own condition variable. Both must outlive the scope; create and destroy the
// scope while not holding `mu`.
class GenerationWaitScope {
 public:
  GenerationWaitScope(std::mutex& mu, std::condition_variable& cv);
  ~GenerationWaitScope();
  GenerationWaitScope(const GenerationWaitScope&) = delete;
  GenerationWaitScope& operator=(const GenerationWaitScope&) = delete;

 private:
  std::pair<std::mutex*, std::condition_variable*> entry_;
};

// Calls `on_published` after each newly published generation for its lifetime, on the
// transition's thread, with no lock of the boundary held. The callback must not block or open a
// write (cancelling a token is the intended use). Destruction waits for a call in progress, so
// whatever the callback uses may go right after the scope.
class GenerationCallbackScope {
 public:
  explicit GenerationCallbackScope(std::function<void()> on_published);
  ~GenerationCallbackScope();
  GenerationCallbackScope(const GenerationCallbackScope&) = delete;
  GenerationCallbackScope& operator=(const GenerationCallbackScope&) = delete;

 private:
  std::function<void()> on_published_;
};

// Cancellation of work bound to one account generation: a child of the caller's token that is
// also cancelled on every generation published while it lives, and at once when the generation
// current at construction is not `generation` already. changed() answers whether either
// happened; its receiver is taken at construction, so a publication between construction and
// the start of the work still counts. Neither copyable nor movable (the published-generation
// callback refers to it). One thread uses it; the transition's thread only cancels its token.
class GenerationBoundCancel {
 public:
  GenerationBoundCancel(std::uint64_t generation, const CancelToken& parent);
  GenerationBoundCancel(const GenerationBoundCancel&) = delete;
  GenerationBoundCancel& operator=(const GenerationBoundCancel&) = delete;

  CancelToken token() const { return source_.token(); }
  // True once a generation was published after construction, or when the generation was not
  // `generation` at construction. Stays true.
  bool changed();

 private:
  CancelSource source_;
  GenerationReceiver receiver_;
  std::atomic<bool> changed_{false};
  // Last: it goes first, so no callback runs on a source that is gone.
  GenerationCallbackScope scope_;
};

[[nodiscard]] std::expected<AccountWrite, AppError> begin_write(std::uint64_t expected);
[[nodiscard]] std::expected<AccountWrite, AppError> try_begin_write(std::uint64_t expected);
[[nodiscard]] std::expected<AccountWrite, AppError> begin_current_write();

// Waits for a running transition, then (when `expected` is given and stale) refuses, else moves
// the generation on, publishes it, and waits until every open write has ended. A thread that
// opened a write that is still live would wait for itself forever: that call is refused instead
// (also when the guard was handed to other work; its opener must let it end first).
[[nodiscard]] std::expected<AccountTransition, AppError> begin_transition_matching(
    std::optional<std::uint64_t> expected);
// Unconditional transition; throws AppError only for the self-deadlock refusal above.
AccountTransition begin_transition();

// What a transition tells at once, on its own thread, when it has moved the generation on and
// before it waits for the open writes: work that holds a write while it waits for something
// else (a tool that waits for a sandbox or a render) learns of the transition then, instead of
// holding it until its own time-out. The hook must not open a write or block; none: nothing
// is told. Replaces the previous hook.
using GenerationPublished = void (*)(std::uint64_t generation);
void set_generation_published_hook(GenerationPublished hook);
// True when a hook is set.
bool generation_published_hook_installed();

// Test support: the number of live write guards and whether a transition is live.
std::size_t active_writes_for_testing();
bool transitioning_for_testing();
// Test support: sets the generation (only while no write or transition is live). The watch, once
// made, follows it unless `watch_follows` is false, which leaves the watch behind the boundary.
void set_generation_for_testing(std::uint64_t g, bool watch_follows = true);
// Test support: holds the boundary's own mutex until the returned lock goes.
std::unique_lock<std::mutex> hold_mutex_for_testing();

}  // namespace zorv::account_boundary
