/*
 * Checks cancellation sources and tokens: who sees a cancel, which reason sticks, and when
 * registered wake-ups run. A source hands out tokens that share its state; a source built from
 * another's token becomes its child, so endings flow down the chain and not up. Tests involving
 * deadlines run under a fixture that swaps the process clock for a fake one, so time moves only
 * when a test says so and deadlines can be hit to the second. Blocking waits are tried with real
 * threads, which are joined before their results are read.
 */
#include "core/cancel.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock_wait.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

// Installs a fake clock for the test and puts the real one back afterwards.
class CancelClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeClock>(SystemTime{} + std::chrono::hours(24 * 365 * 50));
    // set_clock hands back the clock it replaces. It is kept so TearDown can reinstall it;
    // otherwise tests that run later in the same process would inherit a clock that stands still.
    previous_ = set_clock(fake_);
  }
  void TearDown() override { set_clock(previous_); }
  // Moves the fake clock and then calls clock_moved(). The tests that have a thread blocked in a
  // wait move time through this helper, while PassedDeadlineReadsAsTimedOutAndWakes moves fake_
  // directly and depends on the token being read.
  void advance(std::chrono::nanoseconds d) {
    fake_->advance(d);
    clock_moved();
  }
  std::shared_ptr<FakeClock> fake_;
  std::shared_ptr<Clock> previous_;
};

TEST(CancelToken, CopiesShareStateAndTheFirstReasonWins) {
  CancelSource source;
  CancelToken a = source.token();
  CancelToken b = a;
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_EQ(b.reason(), CancelReason::None);
  source.cancel(CancelReason::TimedOut);
  // The second cancel carries a different reason on purpose: if the last one won, the final check
  // would see Cancelled.
  source.cancel(CancelReason::Cancelled);
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_EQ(a.reason(), CancelReason::TimedOut);
}

TEST_F(CancelClockTest, PassedDeadlineReadsAsTimedOutAndWakes) {
  // The deadline is an absolute time, 10s from now. The two steps below add up to exactly 10s, so
  // a deadline counts as passed once the clock equals it, not only once it is beyond it.
  CancelSource source(CancelToken{}, fake_->now_mono() + 10s);
  CancelToken t = source.token();
  std::atomic<int> woken{0};
  auto reg = t.on_cancel([&] { ++woken; });
  fake_->advance(9s);
  EXPECT_FALSE(t.is_cancelled());
  EXPECT_EQ(woken, 0);
  fake_->advance(1s);
  // The token is read before the counter, so the wake-up has had its chance to run even if nothing
  // but a read notices the deadline.
  EXPECT_EQ(t.reason(), CancelReason::TimedOut);
  EXPECT_EQ(woken, 1);
  source.cancel();  // a later cancel neither changes the reason nor wakes again
  EXPECT_EQ(t.reason(), CancelReason::TimedOut);
  EXPECT_EQ(woken, 1);
}

TEST(CancelToken, WakeUpRunsOnceAndNotAfterUnregistering) {
  CancelSource source;
  CancelToken t = source.token();
  std::atomic<int> kept{0}, dropped{0};
  // The returned registration has to be kept: its lifetime is the lifetime of the wake-up. `keep`
  // lives to the end of the test, while `gone` dies at the end of its block and takes its wake-up
  // with it.
  auto keep = t.on_cancel([&] { ++kept; });
  { auto gone = t.on_cancel([&] { ++dropped; }); }
  std::thread other([&] { source.cancel(); });
  other.join();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  std::atomic<int> late{0};
  auto reg = t.on_cancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST_F(CancelClockTest, ParentCancelReachesEveryDescendantButNotTheOtherWay) {
  CancelSource root;
  CancelSource child(root.token());
  CancelSource grandchild(child.token());
  CancelSource sibling(root.token());
  // Cancelling the sibling first shows both directions that must stay quiet: up to the root, and
  // from there across to the other child.
  sibling.cancel();
  EXPECT_EQ(sibling.token().reason(), CancelReason::Cancelled);
  EXPECT_EQ(root.token().reason(), CancelReason::None);
  EXPECT_EQ(child.token().reason(), CancelReason::None);
  root.cancel();
  EXPECT_EQ(child.token().reason(), CancelReason::Cancelled);
  EXPECT_EQ(grandchild.token().reason(), CancelReason::Cancelled);
  // A child made from a token that has ended starts ended.
  CancelSource late(root.token());
  EXPECT_EQ(late.token().reason(), CancelReason::Cancelled);
}

TEST_F(CancelClockTest, DeadlineEndsAsTimedOutNotCancelledAndTheFirstReasonStays) {
  auto t = CancelSource::with_timeout(CancelToken{}, 5s);
  advance(4s);
  EXPECT_EQ(t.token().reason(), CancelReason::None);
  EXPECT_NO_THROW(t.token().check());
  advance(1s);
  EXPECT_EQ(t.token().reason(), CancelReason::TimedOut);
  t.cancel();
  EXPECT_EQ(t.token().reason(), CancelReason::TimedOut);
  // Written as try/catch rather than a throw assertion because the exception's contents are
  // checked too; FAIL() covers the case where nothing is thrown.
  try {
    t.token().check();
    FAIL() << "check() did not throw";
  } catch (const Cancelled& e) {
    EXPECT_TRUE(e.timed_out());
    EXPECT_STREQ(e.what(), "timed out");
  }

  // Cancelled first: the deadline passing later does not turn it into a time-out.
  auto c = CancelSource::with_timeout(CancelToken{}, 5s);
  c.cancel();
  advance(10s);
  EXPECT_EQ(c.token().reason(), CancelReason::Cancelled);

  // cancel() after the deadline passed but before anyone looked: it had timed out.
  auto u = CancelSource::with_timeout(CancelToken{}, 1s);
  advance(2s);
  u.cancel();
  EXPECT_EQ(u.token().reason(), CancelReason::TimedOut);
}

TEST_F(CancelClockTest, ChildDeadlineIsTheEarlierOfItsOwnAndItsParents) {
  // Read once, before the sources are made. The fake clock stands still between advances, so the
  // deadlines below can be compared for exact equality.
  const MonoTime now = clock().now_mono();
  auto parent = CancelSource::with_timeout(CancelToken{}, 10s);
  // The earlier deadline applies: min(10s, 20s) = 10s here, min(10s, 3s) = 3s for `shorter`, and
  // `plain`, having none of its own, takes the parent's 10s.
  auto longer = CancelSource::with_timeout(parent.token(), 20s);
  auto shorter = CancelSource::with_timeout(parent.token(), 3s);
  CancelSource plain(parent.token());
  EXPECT_EQ(longer.token().deadline(), now + 10s);
  EXPECT_EQ(shorter.token().deadline(), now + 3s);
  EXPECT_EQ(plain.token().deadline(), now + 10s);
  advance(3s);
  EXPECT_EQ(shorter.token().reason(), CancelReason::TimedOut);
  EXPECT_EQ(longer.token().reason(), CancelReason::None);
  advance(7s);
  EXPECT_EQ(longer.token().reason(), CancelReason::TimedOut);
  EXPECT_EQ(plain.token().reason(), CancelReason::TimedOut);
}

// A child's wake-up runs once whichever way the parent ends it, with the parent's reason: by a
// cancel, by going away, or by the parent's deadline (noticed through the parent or the child).
TEST_F(CancelClockTest, ChildWakeUpRunsWhenItsParentEnds) {
  struct Case {
    const char* name;
    // Takes the optional rather than the source, so that a row can destroy the parent with
    // reset().
    std::function<void(std::optional<CancelSource>& parent, const CancelToken& child)> end;
    CancelReason want;
  };
  const Case cases[] = {
      {"parent cancelled", [](auto& p, auto&) { p->cancel(); }, CancelReason::Cancelled},
      {"parent gone", [](auto& p, auto&) { p.reset(); }, CancelReason::Cancelled},
      {"parent deadline read on the parent",
       [this](auto& p, auto&) {
         advance(10s);
         (void)p->token().is_cancelled();
       },
       CancelReason::TimedOut},
      {"parent deadline read on the child",
       [this](auto&, auto& c) {
         advance(10s);
         (void)c.is_cancelled();
       },
       CancelReason::TimedOut},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each row makes a fresh parent whose 10s count from the current fake time, since the clock is
    // not wound back between rows.
    std::optional<CancelSource> parent(CancelSource::with_timeout(CancelToken{}, 10s));
    CancelSource child(parent->token());
    CancelToken token = child.token();
    std::atomic<int> woken{0};
    CancelReason seen = CancelReason::None;
    auto reg = token.on_cancel([&] {
      // Reading the token inside its own wake-up checks two things: the reason is already set when
      // the wake-up runs (otherwise `seen` stays None), and the callback may call back into the
      // token without blocking.
      seen = token.reason();
      ++woken;
    });
    advance(9s);
    EXPECT_EQ(token.reason(), CancelReason::None);
    EXPECT_EQ(woken, 0);
    k.end(parent, token);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(seen, k.want);
    EXPECT_EQ(token.reason(), k.want);
    // The child has already ended through its parent, so its own cancel must not run the wake-up a
    // second time.
    child.cancel();
    EXPECT_EQ(woken, 1);
  }
}

TEST_F(CancelClockTest, SourceGoingAwayCancelsItsToken) {
  CancelToken token;
  {
    CancelSource s;
    // The token is declared outside the block so that it outlives its source and can be read after
    // the source is destroyed.
    token = s.token();
    EXPECT_FALSE(token.stop_requested());
  }
  EXPECT_EQ(token.reason(), CancelReason::Cancelled);
  EXPECT_EQ(CancelToken{}.reason(), CancelReason::None) << "a default token never ends";
}

TEST_F(CancelClockTest, SourceMovedOntoAnotherEndsWhatItOwned) {
  CancelSource a;
  CancelSource b;
  CancelToken old_a = a.token();
  CancelToken old_b = b.token();
  // Move assignment ends the state `a` held, as destroying `a` would, and then takes over the
  // state of `b`. Tokens from `b` carry on and now answer to `a`.
  a = std::move(b);
  EXPECT_EQ(old_a.reason(), CancelReason::Cancelled);
  EXPECT_EQ(old_b.reason(), CancelReason::None) << "the moved source's work now belongs to `a`";
  a.cancel();
  EXPECT_EQ(old_b.reason(), CancelReason::Cancelled);
}

TEST_F(CancelClockTest, WaitWakesOnCancelOnItsDeadlineAndOnItsOwnTime) {
  {
    CancelSource s;
    // The cancel may land before or after the wait begins, and both orders must give Cancelled.
    // The fake clock is not moved in this block, so the hour does not run out on it.
    std::thread canceller([&] { s.cancel(); });
    EXPECT_EQ(s.token().wait_for(std::chrono::hours(1)), CancelReason::Cancelled);
    canceller.join();
  }
  {
    auto s = CancelSource::with_timeout(CancelToken{}, 30s);
    std::atomic<bool> done{false};
    CancelReason got = CancelReason::None;
    std::thread waiter([&] {
      got = s.token().wait();
      done = true;
    });
    advance(29s);
    // A real pause that gives the waiter time to return too early. A slow thread cannot make the
    // check fail, because `done` is also false if the wait has not started yet.
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(done);
    advance(1s);
    waiter.join();
    EXPECT_EQ(got, CancelReason::TimedOut);
  }
  {
    CancelSource s;
    std::atomic<bool> done{false};
    // Starts as a value the wait should not return, so that None at the end proves the waiter
    // wrote it.
    CancelReason got = CancelReason::Cancelled;
    std::thread waiter([&] {
      got = s.token().wait_for(10s);
      done = true;
    });
    // The wait measures from whenever it starts, so keep moving the clock until it has ended.
    while (!done) {
      advance(10s);
      std::this_thread::sleep_for(1ms);
    }
    waiter.join();
    EXPECT_EQ(got, CancelReason::None) << "the wait ran out; the token did not end";
  }
}

}  // namespace
}  // namespace zorv
