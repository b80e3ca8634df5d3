/*
 * Checks the process-wide counter that makes MCP work stale once the account or configuration
 * changes. A caller reserves the current value before its work and has it compared later; a
 * kill-all or the account transition's stopping step moves the counter on, which outdates earlier
 * reservations. The same move wakes blocked waiters and runs the subscribers' callbacks.
 */
#include "mcp_custom/epoch.hpp"

#include <chrono>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "account/quiescing.hpp"
#include "mcp_custom/quiescing.hpp"

namespace zorv::mcp_custom {
namespace {

using namespace std::chrono_literals;

// The signal is process-wide: every test works from the value it finds.

TEST(PoolEpoch, AnEpochReservedBeforeAKillAllIsStaleAndOneReservedAfterIsCurrent) {
  const McpPoolEpoch before = reserve_pool_epoch();
  EXPECT_TRUE(require_pool_epoch(before));
  ASSERT_TRUE(stdio::invalidate_and_kill_all("MCP configuration change"));
  const McpPoolEpoch after = reserve_pool_epoch();
  EXPECT_EQ(after, before + 1);
  EXPECT_FALSE(epoch_is_current(before));
  const auto stale = require_pool_epoch(before);
  ASSERT_FALSE(stale);
  EXPECT_STREQ(stale.error().kind(), "config");
  EXPECT_EQ(stale.error().message(), "account changed while a pooled MCP request was in flight");
  EXPECT_TRUE(require_pool_epoch(after));
}

TEST(PoolEpoch, AfterTheLargestValueComesOneNeverZero) {
  const McpPoolEpoch restore = reserve_pool_epoch();
  // Puts the counter at its largest value, so the next advance must wrap. It skips zero and gives
  // 1, which leaves zero free as a value no reservation can hold.
  epoch_signal().set_for_test(std::numeric_limits<McpPoolEpoch>::max());
  EXPECT_EQ(epoch_signal().advance(), 1u);
  EXPECT_EQ(reserve_pool_epoch(), 1u);
  // Later tests share the counter, so the value found at the start is put back.
  epoch_signal().set_for_test(restore);
}

TEST(PoolEpoch, AnAdvanceWakesEveryWaiterAndACancelEndsAWaitWithoutIt) {
  const McpPoolEpoch reserved = reserve_pool_epoch();
  int woken = 0;
  {
    const EpochSubscription one = epoch_signal().subscribe([&] { ++woken; });
    const EpochSubscription two = epoch_signal().subscribe([&] { ++woken; });
    // Never cancelled, so only the advance can end this wait.
    CancelSource never_ends;
    auto waiter = std::async(std::launch::async,
                             [&] { return wait_for_epoch_change(reserved, never_ends.token()); });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);  // no advance yet
    epoch_signal().advance();
    EXPECT_TRUE(waiter.get());
  }
  EXPECT_EQ(woken, 2);
  // Leaving the block destroyed both subscriptions, so this advance must not raise the count above
  // 2.
  epoch_signal().advance();  // the subscriptions are gone
  EXPECT_EQ(woken, 2);

  CancelSource caller;
  // The epoch is reserved as the lambda is created, on this thread.
  auto waiter = std::async(std::launch::async, [&, now = reserve_pool_epoch()] {
    return wait_for_epoch_change(now, caller.token());
  });
  caller.cancel();
  EXPECT_FALSE(waiter.get());
  // An epoch that has already moved needs no wait.
  EXPECT_TRUE(wait_for_epoch_change(reserved, CancelToken::never()));
}

TEST(PoolEpoch, TheAccountTransitionsStoppingStepAdvancesTheEpoch) {
  account::QuiescingSteps steps;
  fill_quiescing_steps(steps);
  account::set_quiescing_steps(std::move(steps));
  const McpPoolEpoch before = reserve_pool_epoch();
  EXPECT_TRUE(account::kill_stdio_mcp_processes(account::kKillReasonAccountTransition));
  EXPECT_EQ(reserve_pool_epoch(), before + 1);
  // Empty steps replace the installed ones for later tests.
  account::set_quiescing_steps({});
}

}  // namespace
}  // namespace zorv::mcp_custom
