#include "platform/runtime.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::runtime {
namespace {

using namespace std::chrono_literals;

// Waits (real time, as a guard against hangs only) until `pred` holds.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Installs a fake clock for the test and puts the real one back afterwards.
class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeClock>(SystemTime{} + std::chrono::hours(24 * 365 * 50));
    set_clock(fake_);
  }
  void TearDown() override { set_clock(nullptr); }
  void advance(std::chrono::nanoseconds d) {
    fake_->advance(d);
    clock_moved();
  }
  std::shared_ptr<FakeClock> fake_;
};

// Runs jobs at once on the posting thread.
class InlineExecutor final : public Executor {
 public:
  bool post(Job job) override {
    if (refuse) return false;
    job();
    ++done;
    return true;
  }
  bool refuse = false;
  std::atomic<int> done{0};  // jobs run to their end, timer bookkeeping included
};

class Counter {
 public:
  void bump() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  int get() {
    std::lock_guard lk(mu_);
    return n_;
  }
  bool wait_for_at_least(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// ---- event loop

TEST(EventLoop, RunsPostedJobsInOrderOnOneThreadAndEndsWithTheQuitStatus) {
  EventLoop loop;
  std::vector<int> seen;
  std::thread::id ran_on;
  for (int i = 0; i < 100; ++i) loop.post([&, i] { seen.push_back(i); });
  // Jobs posted while the loop runs, from another thread, queue behind the earlier ones.
  std::thread poster([&] {
    for (int i = 100; i < 200; ++i) ASSERT_TRUE(loop.post([&, i] { seen.push_back(i); }));
    loop.post([&] { ran_on = std::this_thread::get_id(); });
    loop.quit(7);
  });
  int status = loop.run();
  poster.join();
  EXPECT_EQ(status, 7);
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(loop.post([] {})) << "a loop that has quit takes no more jobs";
  EXPECT_EQ(loop.run(), 7);
}

TEST(EventLoop, FirstQuitStatusWinsAndAThrowingJobDoesNotEndTheLoop) {
  EventLoop loop;
  bool after = false;
  loop.post([] { throw std::runtime_error("boom"); });
  loop.post([&] { after = true; });
  loop.quit(0);
  loop.quit(5);
  EXPECT_EQ(loop.run(), 0);
  EXPECT_TRUE(after);
}

// ---- pools

// A child forked from a process whose pool has threads shuts that pool down without them: the
// threads are the parent's, and the child ends normally.
TEST(ThreadPool, AForkedChildShutsDownAPoolOfItsParent) {
  std::latch release(1);
  std::atomic<bool> started{false};
  // Joined before the values above go away.
  ThreadPool pool(PoolOptions{"fork-test", 1, 0, 0ms, false});
  // The pool's one thread is inside a task at the fork, holding none of the pool's locks.
  pool.post([&] {
    started = true;
    release.wait();
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pool.shutdown();
    ::_exit(0);
  }
  release.count_down();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ThreadPool, TwoLongTasksDoNotStarveAShortOneOnTwoThreads) {
  for (const auto& [declared_inside, on_demand] :
       {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(declared_inside ? "declared from inside the task" : "spawned as long");
    SCOPED_TRACE(on_demand ? "base threads on demand" : "base threads at once");
    std::latch release(1);
    std::atomic<int> long_started{0};
    std::atomic<bool> short_ran{false};
    // Joined before the values above go away.
    ThreadPool pool(PoolOptions{"test", 2, 0, 0ms, on_demand});
    for (int i = 0; i < 2; ++i) {
      auto body = [&, declared_inside] {
        if (declared_inside) declare_long_running();
        ++long_started;
        release.wait();
      };
      ASSERT_TRUE(pool.spawn(body, declared_inside ? TaskKind::Short : TaskKind::Long));
    }
    ASSERT_TRUE(eventually([&] { return long_started == 2; }));
    pool.post([&] { short_ran = true; });
    EXPECT_TRUE(eventually([&] { return short_ran.load(); }))
        << "the short task waited behind the long ones";
    EXPECT_EQ(pool.long_running(), 2u);
    if (!on_demand) EXPECT_EQ(pool.thread_count(), 4u);
    release.count_down();
    // The threads added for the long tasks end once those are done.
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 2u && pool.long_running() == 0u; }));
  }
}

TEST(ThreadPool, AnOnDemandPoolStartsItsBaseThreadsAsJobsComeAndKeepsThem) {
  ThreadPool pool(PoolOptions{"lazy", 3, 0, 0ms, /*base_on_demand=*/true});
  EXPECT_EQ(pool.thread_count(), 0u) << "no thread before the first job";
  // Three jobs that each wait (bounded) for the other two: they meet only side by side.
  std::atomic<int> in{0};
  std::atomic<int> met{0};
  for (int i = 0; i < 3; ++i)
    pool.post([&] {
      ++in;
      if (eventually([&] { return in.load() == 3; }, 2s)) ++met;
    });
  EXPECT_TRUE(eventually([&] { return met.load() == 3; })) << "the base threads ran side by side";
  EXPECT_EQ(pool.thread_count(), 3u);
  // Jobs past the base wait for a started thread instead of adding one; no thread ends.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::latch finished(8);
  for (int i = 0; i < 8; ++i)
    pool.post([&] {
      const int now = ++running;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      finished.count_down();
    });
  finished.wait();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(ThreadPool, BlockingPoolGrowsSoBlockedJobsRunSideBySide) {
  std::latch all_in(4);
  std::atomic<int> done{0};
  ThreadPool pool(PoolOptions{"block", 0, 8, 50ms});
  for (int i = 0; i < 4; ++i)
    pool.post([&] {
      all_in.arrive_and_wait();  // only returns when four jobs run at the same time
      ++done;
    });
  EXPECT_TRUE(eventually([&] { return done == 4; }));
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0u; })) << "idle threads end";
}

TEST(ThreadPool, SubmitGivesTheResultOrTheExceptionAndAThrowingJobKeepsItsThread) {
  ThreadPool pool(PoolOptions{"test", 1, 0, 0ms});
  pool.post([] { throw std::runtime_error("ignored"); });
  EXPECT_EQ(submit(pool, [] { return 41 + 1; }).get(), 42);
  auto failing = submit(pool, []() -> int { throw std::logic_error("bad"); });
  EXPECT_THROW(failing.get(), std::logic_error);
  pool.shutdown();
  EXPECT_FALSE(pool.post([] {}));
  auto refused = submit(pool, [] { return 1; });
  EXPECT_THROW(refused.get(), std::future_error);
}

TEST(Runtime, ShutdownCancelsItsTokenAndJoinsTheTasksThatWatchIt) {
  Runtime rt(RuntimeOptions{2, 4, 1000ms});
  std::atomic<bool> saw_cancel{false};
  std::latch started(1);
  rt.workers().spawn(
      [&, token = rt.shutdown_token()] {
        started.count_down();
        saw_cancel = token.wait() == CancelReason::Cancelled;
      },
      TaskKind::Long);
  started.wait();
  rt.shutdown();
  EXPECT_TRUE(saw_cancel);
  EXPECT_FALSE(rt.loop().post([] {}));
}

// ---- timers

TEST_F(FakeClockTest, OneShotTimerFiresWhenItsClockTimeComes) {
  // Declared before the timers, so that their thread has ended before these go.
  InlineExecutor ex;
  Counter fired;
  Timers timers;
  auto h = timers.after(5s, ex, [&] { fired.bump(); });
  advance(4s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fired.get(), 0);
  advance(1s);
  EXPECT_TRUE(fired.wait_for_at_least(1));
  h.join();
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(fired.get(), 1);
}

TEST_F(FakeClockTest, PeriodicTimerCountsItsPeriodFromTheEndOfEachRun) {
  // Declared before the timers, so that their thread has ended before these go.
  InlineExecutor ex;
  Counter runs;
  Timers timers;
  // Each run takes 3 s of clock time.
  auto h = timers.every(10s, ex, [&] {
    fake_->advance(3s);
    runs.bump();
  });
  ASSERT_TRUE(runs.wait_for_at_least(1)) << "the first run comes at once";
  ASSERT_TRUE(eventually([&] { return ex.done == 1; }));  // the next run is scheduled
  advance(9s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs.get(), 1) << "12 s after the start, but only 9 s after the end of the run";
  advance(1s);
  ASSERT_TRUE(runs.wait_for_at_least(2));
  h.cancel();
  h.join();
  advance(60s);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs.get(), 2);
}

TEST_F(FakeClockTest, CancelledDroppedOrRefusedTimersNeverRunAndJoinReturns) {
  // Declared before the timers, so that their thread has ended before these go.
  InlineExecutor ex;
  std::atomic<int> runs{0};
  Timers timers;
  auto cancelled = timers.after(1s, ex, [&] { ++runs; });
  cancelled.cancel();
  cancelled.join();  // does not wait for the due time
  { auto dropped = timers.after(1s, ex, [&] { ++runs; }); }
  InlineExecutor refusing;
  refusing.refuse = true;
  auto refused = timers.after(1s, refusing, [&] { ++runs; });
  auto detached = timers.after(1s, ex, [&] { ++runs; });
  detached.detach();
  advance(2s);
  refused.join();
  EXPECT_TRUE(refused.finished());
  ASSERT_TRUE(eventually([&] { return runs == 1; })) << "only the detached timer runs";
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runs, 1);
}

TEST_F(FakeClockTest, ShutdownEndsPendingTimers) {
  InlineExecutor ex;  // outlives the timers' thread, which counts on it after each job
  Timers timers;
  auto h = timers.every(1s, ex, [] {}, 1h);
  timers.shutdown();
  h.join();
  EXPECT_TRUE(h.finished());
}

}  // namespace
}  // namespace zorv::runtime
