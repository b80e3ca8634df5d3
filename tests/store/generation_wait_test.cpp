// A generation wait scope wakes its waiter when a transition publishes a new generation, even
// while the transition still waits for an open write, and stops waking it once it is gone.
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

}  // namespace
}  // namespace zorv::account_boundary
