#include "memory/distill_lock.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace zorv::memory {
namespace {

TEST(DistillLockTest, OneHolderPerEntityAndIdsShareTheirLock) {
  auto lock = distill_lock("dl-one");
  EXPECT_EQ(lock, distill_lock("dl-one"));
  EXPECT_NE(lock, distill_lock("dl-other"));

  DistillHolder first = lock->acquire();
  EXPECT_TRUE(first.holds());
  EXPECT_FALSE(distill_lock("dl-one")->try_acquire().holds());
  DistillHolder other = distill_lock("dl-other")->try_acquire();
  EXPECT_TRUE(other.holds()) << "another entity's lock is independent";

  DistillHolder moved = std::move(first);
  EXPECT_FALSE(first.holds());
  EXPECT_TRUE(lock->held()) << "moving the holder keeps the lock held";
  moved.release();
  EXPECT_FALSE(lock->held());
  moved.release();  // a second release is harmless
  EXPECT_TRUE(lock->try_acquire().holds());
  EXPECT_FALSE(lock->held()) << "a temporary holder releases on destruction";
}

TEST(DistillLockTest, HolderHandedToAnotherThreadReleasesThereAndWakesTheWaiter) {
  auto lock = distill_lock("dl-handover");
  DistillHolder held = lock->acquire();
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    DistillHolder mine = lock->acquire();
    acquired = true;
  });
  EXPECT_FALSE(acquired.load());
  std::thread releaser([h = std::move(held)]() mutable { h.release(); });
  releaser.join();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_FALSE(lock->held());
}

TEST(DistillLockTest, MemoryFeedLockIsPerEntity) {
  auto a = lock_memory_feed("feed-a");
  // Another entity's feed lock is free while this one is held; the same one is not.
  auto b = std::async(std::launch::async, [] { return lock_memory_feed("feed-b").owns_lock(); });
  EXPECT_TRUE(b.get());
  auto same = std::async(std::launch::async, [] {
    std::unique_lock<std::mutex> l = lock_memory_feed("feed-a");
    return l.owns_lock();
  });
  EXPECT_EQ(same.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  a.unlock();
  EXPECT_TRUE(same.get());
}

}  // namespace
}  // namespace zorv::memory
