// A generation wait scope wakes its waiter when a transition publishes a new generation, even
// while the transition still waits for an open write, and stops waking it once it is gone. A
// generation-bound cancel ends its token on a publication, or at once for a generation gone.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "store/account_boundary.hpp"

namespace zorv::account_boundary {
namespace {

TEST(GenerationWaitScope, APublishedGenerationWakesTheWaiter) {
  std::mutex mu;
  std::condition_variable cv;
  const std::uint64_t before = generation();
  auto write = begin_write(before);  // the transition below waits for it after publishing
  ASSERT_TRUE(write);
  std::promise<void> ready;
  auto woke = std::async(std::launch::async, [&] {
    GenerationWaitScope scope(mu, cv);
    std::unique_lock lock(mu);
    ready.set_value();
    // Nothing else notifies `cv`: only the publication can end this wait early.
    return cv.wait_for(lock, std::chrono::minutes(5), [&] { return generation() != before; });
  });
  ready.get_future().wait();
  auto transition = std::async(std::launch::async, [] { return begin_transition().generation(); });
  EXPECT_TRUE(woke.get());
  write->release();
  EXPECT_EQ(transition.get(), generation());
}

// The work waits on the bound token alone; only a publication (or the parent) can end it.
TEST(GenerationBoundCancel, APublicationEndsTheTokenAndIsReportedParentLeftAlone) {
  CancelSource parent;
  const std::uint64_t before = generation();
  GenerationBoundCancel bound(before, parent.token());
  EXPECT_FALSE(bound.changed());
  EXPECT_FALSE(bound.token().is_cancelled());
  auto waiter = std::async(std::launch::async,
                           [token = bound.token()] { return token.wait_for(std::chrono::minutes(5)); });
  { auto transition = begin_transition(); }
  EXPECT_EQ(waiter.get(), CancelReason::Cancelled);
  EXPECT_TRUE(bound.changed());
  EXPECT_TRUE(bound.changed()) << "the change stays reported";
  EXPECT_FALSE(parent.token().is_cancelled());
}

TEST(GenerationBoundCancel, AGenerationAlreadyGoneStartsEndedAndTheParentEndsIt) {
  const std::uint64_t current = generation();
  GenerationBoundCancel stale(current - 1, CancelToken::never());
  EXPECT_TRUE(stale.token().is_cancelled());
  EXPECT_TRUE(stale.changed());

  CancelSource parent;
  GenerationBoundCancel bound(current, parent.token());
  parent.cancel();
  EXPECT_TRUE(bound.token().is_cancelled());
  EXPECT_FALSE(bound.changed()) << "the caller's own cancel is no account change";
}

// A publication racing the construction is seen by changed() and ends the token, whichever of
// the receiver and the callback caught it.
TEST(GenerationBoundCancel, APublicationDuringConstructionIsNeverLost) {
  for (int round = 0; round < 50; ++round) {
    const std::uint64_t before = generation();
    std::promise<void> go;
    auto transition = std::async(std::launch::async, [f = go.get_future().share()] {
      f.wait();
      (void)begin_transition();
    });
    go.set_value();
    GenerationBoundCancel bound(before, CancelToken::never());
    transition.get();
    EXPECT_TRUE(bound.changed()) << "round " << round;
    EXPECT_TRUE(bound.token().is_cancelled()) << "round " << round;
  }
}

}  // namespace
}  // namespace zorv::account_boundary
