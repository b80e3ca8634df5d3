#pragma once
// The pool epoch: one process-wide watched number that ties pooled MCP work to the account and
// the MCP configuration. It starts at 1 and only the kill-all advances it (after the largest
// value comes 1, never 0), before credentials, the account, the active organisation or the MCP
// configuration change. A request reserves the current value together with its resolved
// transport and fails with the stale-account error once the value has moved, so that nothing
// prepared under the old credentials reaches a server.
//
// Threads: every function may run on any thread. The value has its own reader-writer lock, held
// only to read or replace it.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "mcp_client/transport.hpp"

namespace zorv::mcp_custom {

using mcp_client::McpPoolEpoch;

inline constexpr std::string_view kStaleAccountText =
    "account changed while a pooled MCP request was in flight";

// Keeps a wake-up registered on the epoch signal; unregisters when destroyed. Destruction waits
// for the wake-up if an advance is running it at that moment. Move-only.
class EpochSubscription {
 public:
  EpochSubscription();
  EpochSubscription(EpochSubscription&&) noexcept;
  EpochSubscription& operator=(EpochSubscription&&) noexcept;
  ~EpochSubscription();

 private:
  friend class EpochSignal;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class EpochSignal {
 public:
  EpochSignal();
  ~EpochSignal();
  EpochSignal(const EpochSignal&) = delete;
  EpochSignal& operator=(const EpochSignal&) = delete;

  McpPoolEpoch current() const;
  // Moves the value on (the largest value to 1) and runs every registered wake-up on this
  // thread, after the new value is visible to current(). Answers the new value.
  McpPoolEpoch advance();
  // Runs `wake` on every later advance while the subscription lives. `wake` must be quick, must
  // not throw and must not subscribe or unsubscribe.
  [[nodiscard]] EpochSubscription subscribe(std::function<void()> wake);

  // Tests only: sets the value without waking anyone (to reach the largest value).
  void set_for_test(McpPoolEpoch value);

  struct State;  // shared with the subscriptions

 private:
  std::shared_ptr<State> state_;
};

// The process-wide signal, created with the value 1 on first use.
EpochSignal& epoch_signal();

// The current epoch, to keep with a transport resolved now.
McpPoolEpoch reserve_pool_epoch();
bool epoch_is_current(McpPoolEpoch epoch);
// The Config error "account changed while a pooled MCP request was in flight".
AppError stale_account_error();
// Success while `epoch` is current, else stale_account_error(). Touches nothing else.
[[nodiscard]] std::expected<void, AppError> require_pool_epoch(McpPoolEpoch epoch);
// Blocks until the epoch is no longer `epoch` (true) or `cancel` ends first (false).
bool wait_for_epoch_change(McpPoolEpoch epoch, const CancelToken& cancel);

namespace stdio {

// The kill-all before credentials, the account or the MCP configuration change: the epoch is
// advanced, which ends every request bound to the old one. `label` names the change in errors.
// Blocks the calling thread; callers hold the settings command lock.
[[nodiscard]] std::expected<void, AppError> invalidate_and_kill_all(std::string_view label);

}  // namespace stdio

}  // namespace zorv::mcp_custom
