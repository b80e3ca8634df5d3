/*
 * Checks the locks kept per entity id: a distill lock owned through a movable holder, and two
 * mutexes, one for the feed on disk and one for the brain file. Asking twice for one id must give
 * the same object, and different ids must not block each other. Threads and futures provide the
 * contention, and each test uses ids of its own, so no lock state carries over between tests.
 */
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
  // The holder moves into the closure, so the release happens on a thread that never acquired the
  // lock. The lambda is mutable because release changes the captured holder.
  std::thread releaser([h = std::move(held)]() mutable { h.release(); });
  releaser.join();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_FALSE(lock->held());
}

TEST(DistillLockTest, DiskBarrierAndBrainFileLockArePerEntityAndApart) {
  using Getter = std::shared_ptr<EntityMutex> (*)(std::string_view);
  for (const Getter get : {Getter(&feed_disk_lock), Getter(&brain_file_lock)}) {
    EXPECT_EQ(get("feed-a"), get("feed-a")) << "every caller of one id shares the mutex";
    std::unique_lock a(*get("feed-a"));
    // Another entity's mutex is free while this one is held; the same one is not.
    auto b = std::async(std::launch::async, [&] { return std::unique_lock(*get("feed-b")).owns_lock(); });
    EXPECT_TRUE(b.get());
    auto same = std::async(std::launch::async, [&] { return std::unique_lock(*get("feed-a")).owns_lock(); });
    // A timeout is the expected result: the task is still blocked on the mutex held here. The
    // unlock has to come before same.get(), which would otherwise wait forever.
    EXPECT_EQ(same.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    a.unlock();
    EXPECT_TRUE(same.get());
  }
  EXPECT_NE(feed_disk_lock("feed-a"), brain_file_lock("feed-a"))
      << "the profile's writers do not wait for the feed's";
}

TEST(DistillLockTest, WaitersAreCounted) {
  auto lock = distill_lock("dl-waiters");
  DistillHolder held = lock->acquire();
  EXPECT_EQ(lock->waiters(), 0u);
  std::thread waiter([&] { DistillHolder mine = lock->acquire(); });
  while (lock->waiters() == 0) std::this_thread::yield();
  EXPECT_EQ(lock->waiters(), 1u);
  held.release();
  waiter.join();
  EXPECT_EQ(lock->waiters(), 0u);
}

}  // namespace
}  // namespace zorv::memory
