/*
 * Checks how block_on_io treats four kinds of caller. From a plain thread the callable runs on
 * another thread, and on the blocking pool it stays on the caller's own. A worker is counted as
 * long-running for the duration, and the event loop gets a std::logic_error. Results come back
 * through futures or captured locals.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "platform/runtime.hpp"

namespace zorv::runtime {
namespace {

TEST(BlockOnIoTest, OutsideTheRuntimeUsesAPrivateExecutor) {
  EXPECT_EQ(current_thread_place(), ThreadPlace::Outside);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  const int v = block_on_io([&] {
    ran_on = std::this_thread::get_id();
    EXPECT_EQ(current_thread_place(), ThreadPlace::Worker);
    return 42;
  });
  EXPECT_EQ(v, 42);
  EXPECT_NE(ran_on, caller);
  // An exception thrown on the other thread has to surface in the caller with its type kept.
  EXPECT_THROW(block_on_io([]() -> int { throw AppError::config("boom"); }), AppError);
}

TEST(BlockOnIoTest, BlockingPoolRunsInPlace) {
  Runtime rt(RuntimeOptions{1, 4, std::chrono::milliseconds(100)});
  auto fut = submit(rt.blocking(), [] {
    const auto here = std::this_thread::get_id();
    std::thread::id ran_on;
    const auto place = current_thread_place();
    block_on_io([&] { ran_on = std::this_thread::get_id(); return 0; });
    return std::make_pair(place, ran_on == here);
  });
  const auto [place, same] = fut.get();
  EXPECT_EQ(place, ThreadPlace::Blocking);
  EXPECT_TRUE(same);
  // Blocking in place on this pool must not count as a long-running worker.
  EXPECT_EQ(rt.workers().long_running(), 0u);
  rt.shutdown();
}

TEST(BlockOnIoTest, WorkerDeclaresLongSoShortTasksStillRun) {
  Runtime rt(RuntimeOptions{1, 4, std::chrono::milliseconds(100)});
  std::promise<void> short_ran;
  auto short_done = short_ran.get_future().share();
  std::atomic<bool> saw_long{false};
  auto fut = submit(rt.workers(), [&] {
    EXPECT_EQ(current_thread_place(), ThreadPlace::Worker);
    return block_on_io([&] {
      saw_long = rt.workers().long_running() == 1;
      // With the only worker blocked here, this short task needs the thread added in its place.
      rt.workers().post([&] { short_ran.set_value(); });
      // The limit turns a missing replacement thread into a false result instead of a test that
      // hangs.
      return short_done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
  });
  EXPECT_TRUE(fut.get());
  EXPECT_TRUE(saw_long);
  rt.shutdown();
}

TEST(BlockOnIoTest, NeverOnTheEventLoop) {
  Runtime rt(RuntimeOptions{1, 1, std::chrono::milliseconds(100)});
  bool refused = false;
  rt.loop().post([&] {
    try {
      block_on_io([] { return 0; });
    } catch (const std::logic_error&) {
      refused = true;
    }
    // Placed after the try block so that run() returns even when the call was not refused.
    rt.loop().quit(0);
  });
  rt.loop().run();
  EXPECT_TRUE(refused);
  rt.shutdown();
}

}  // namespace
}  // namespace zorv::runtime
