/*
 * Holds the process-wide epoch value and the list of wake-ups to run when it moves. An advance
 * stores the new value first and then runs the wake-ups, so a woken waiter that reads the epoch
 * sees the change. Signal and subscriptions share one state object, which lets a subscription
 * unregister even after its signal is gone.
 */
#include "mcp_custom/epoch.hpp"

#include <limits>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zorv::mcp_custom {

struct EpochSignal::State {
  mutable std::shared_mutex value_mutex;
  McpPoolEpoch value = 1;
  // Wake-ups run with this held, so an unsubscribe waits for a wake-up in progress.
  std::mutex subscribers_mutex;
  // Raw pointers into the subscriptions' heap objects: moving a subscription keeps the address,
  // and erasing one list entry leaves the other stored positions valid.
  std::list<EpochSubscription::Impl*> subscribers;
};

struct EpochSubscription::Impl {
  std::shared_ptr<EpochSignal::State> state;
  std::function<void()> wake;
  std::list<Impl*>::iterator position;
};

EpochSubscription::EpochSubscription() = default;
EpochSubscription::EpochSubscription(EpochSubscription&&) noexcept = default;

EpochSubscription& EpochSubscription::operator=(EpochSubscription&& other) noexcept {
  if (this != &other) {
    // The old registration moves into a local whose destructor removes it from the list; assigning
    // impl_ directly would free it while the list still points to it.
    EpochSubscription old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

EpochSubscription::~EpochSubscription() {
  if (!impl_) return;
  // The lock is released at the end of this body, before impl_ goes and with it perhaps the last
  // reference to the state that owns the mutex.
  const std::lock_guard lock(impl_->state->subscribers_mutex);
  impl_->state->subscribers.erase(impl_->position);
}

EpochSignal::EpochSignal() : state_(std::make_shared<State>()) {}
EpochSignal::~EpochSignal() = default;

McpPoolEpoch EpochSignal::current() const {
  const std::shared_lock lock(state_->value_mutex);
  return state_->value;
}

McpPoolEpoch EpochSignal::advance() {
  McpPoolEpoch next = 0;
  {
    const std::unique_lock lock(state_->value_mutex);
    // For example 1 becomes 2, and 18446744073709551615 becomes 1. The value lock ends with this
    // block, so wake-ups can read the epoch without deadlock.
    next = state_->value == std::numeric_limits<McpPoolEpoch>::max() ? 1 : state_->value + 1;
    state_->value = next;
  }
  const std::lock_guard lock(state_->subscribers_mutex);
  for (auto* subscriber : state_->subscribers) subscriber->wake();
  return next;
}

EpochSubscription EpochSignal::subscribe(std::function<void()> wake) {
  EpochSubscription subscription;
  subscription.impl_ = std::make_unique<EpochSubscription::Impl>();
  subscription.impl_->state = state_;
  subscription.impl_->wake = std::move(wake);
  const std::lock_guard lock(state_->subscribers_mutex);
  subscription.impl_->position =
      state_->subscribers.insert(state_->subscribers.end(), subscription.impl_.get());
  return subscription;
}

void EpochSignal::set_for_test(McpPoolEpoch value) {
  const std::unique_lock lock(state_->value_mutex);
  state_->value = value;
}

EpochSignal& epoch_signal() {
  static EpochSignal signal;
  return signal;
}

McpPoolEpoch reserve_pool_epoch() { return epoch_signal().current(); }

bool epoch_is_current(McpPoolEpoch epoch) { return epoch_signal().current() == epoch; }

AppError stale_account_error() { return AppError::config(std::string(kStaleAccountText)); }

std::expected<void, AppError> require_pool_epoch(McpPoolEpoch epoch) {
  // Success holds only for the moment of the check; the epoch may move right after it.
  if (!epoch_is_current(epoch)) return std::unexpected(stale_account_error());
  return {};
}

bool wait_for_epoch_change(McpPoolEpoch epoch, const CancelToken& cancel) {
  // Declared before the subscription and so destroyed after it: unsubscribing waits for a running
  // wake-up, which still uses `moved`.
  CancelSource moved(cancel);
  const EpochSubscription subscription = epoch_signal().subscribe([&moved] { moved.cancel(); });
  // Subscribed before this look, so an advance in between is not missed.
  if (!epoch_is_current(epoch)) return true;
  moved.token().wait();
  // The wait ends for either cause, so the epoch decides: waiting on 5, an advance to 6 gives
  // true, even if `cancel` ended too.
  return !epoch_is_current(epoch);
}

}  // namespace zorv::mcp_custom
