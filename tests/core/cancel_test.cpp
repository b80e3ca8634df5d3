#include "core/cancel.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zorv {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, CopiesShareStateAndTheFirstReasonWins) {
  CancelToken a;
  CancelToken b = a;
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_EQ(b.reason(), CancelReason::None);
  a.cancel(CancelReason::TimedOut);
  b.cancel(CancelReason::Cancelled);
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_EQ(a.reason(), CancelReason::TimedOut);
}

TEST(CancelToken, PassedDeadlineReadsAsTimedOutAndWakes) {
  auto fake = std::make_shared<FakeClock>(SystemTime{});
  auto previous = set_clock(fake);
  CancelToken t;
  t.set_deadline(fake->now_mono() + 10s);
  std::atomic<int> woken{0};
  auto reg = t.on_cancel([&] { ++woken; });
  fake->advance(9s);
  EXPECT_FALSE(t.is_cancelled());
  EXPECT_EQ(woken, 0);
  fake->advance(1s);
  EXPECT_EQ(t.reason(), CancelReason::TimedOut);
  EXPECT_EQ(woken, 1);
  t.cancel();  // a later cancel neither changes the reason nor wakes again
  EXPECT_EQ(t.reason(), CancelReason::TimedOut);
  EXPECT_EQ(woken, 1);
  set_clock(previous);
}

TEST(CancelToken, WakeUpRunsOnceAndNotAfterUnregistering) {
  CancelToken t;
  std::atomic<int> kept{0}, dropped{0};
  auto keep = t.on_cancel([&] { ++kept; });
  { auto gone = t.on_cancel([&] { ++dropped; }); }
  std::thread other([&] { t.cancel(); });
  other.join();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  std::atomic<int> late{0};
  auto reg = t.on_cancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace zorv
