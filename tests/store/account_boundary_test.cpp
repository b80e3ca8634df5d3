#include "store/account_boundary.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::account_boundary {
namespace {

using namespace std::chrono_literals;

// The boundary is process-wide: every test works relative to the generation it finds.

TEST(AccountBoundary, WriteOpensOnlyForTheCurrentGeneration) {
  auto g = generation();
  ASSERT_GE(g, 1u);
  {
    auto w = begin_write(g);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->generation(), g);
    EXPECT_EQ(active_writes_for_testing(), 1u);
  }
  EXPECT_EQ(active_writes_for_testing(), 0u);
  auto stale = begin_write(g + 1);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), kRefusal);
  EXPECT_STREQ(stale.error().kind(), "config");
}

TEST(AccountBoundary, TransitionMovesAtOnceAndWaitsForOpenWrites) {
  auto g = generation();
  auto rx = subscribe_generation();
  auto w = begin_write(g);
  ASSERT_TRUE(w.has_value());

  std::atomic<bool> returned{false};
  auto fut = std::async(std::launch::async, [&] {
    auto t = begin_transition();
    returned = true;
    return t.generation();
  });

  // The watch sees the new generation before the write has ended.
  ASSERT_TRUE(rx.wait_changed(5s));
  EXPECT_EQ(rx.current(), g + 1);
  EXPECT_EQ(generation(), g + 1);
  EXPECT_FALSE(returned.load());
  // While draining, neither the old nor the new generation may open a write.
  EXPECT_FALSE(begin_write(g).has_value());
  EXPECT_FALSE(begin_write(g + 1).has_value());

  w->release();
  EXPECT_EQ(fut.get(), g + 1);  // the transition guard is destroyed inside the task
  EXPECT_TRUE(begin_write(g + 1).has_value());
  EXPECT_FALSE(begin_write(g).has_value());
}

// The hook hears of the new generation while the transition still waits for an open write, so
// the writer that waits for work the hook stops can end; without it the transition would wait
// for ever here.
std::atomic<std::uint64_t> g_published{0};

TEST(AccountBoundary, TheHookIsToldBeforeTheTransitionWaitsForOpenWrites) {
  g_published = 0;
  set_generation_published_hook([](std::uint64_t g) { g_published = g; });
  const auto g = generation();
  std::promise<void> opened;
  auto writer = std::async(std::launch::async, [&] {
    auto w = begin_write(g);
    opened.set_value();
    while (g_published.load() == 0) std::this_thread::sleep_for(1ms);
    return w.has_value();
  });
  opened.get_future().wait();
  auto t = begin_transition();
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(g_published.load(), g + 1);
  EXPECT_EQ(t.generation(), g + 1);
  set_generation_published_hook(nullptr);
}

TEST(AccountBoundary, ConditionalTransition) {
  auto g = generation();
  {
    auto bad = begin_transition_matching(g + 7);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), kRefusal);
    EXPECT_EQ(generation(), g);
  }
  auto ok = begin_transition_matching(g);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->generation(), g + 1);
}

TEST(AccountBoundary, SecondTransitionWaitsForTheFirst) {
  auto g = generation();
  std::optional<AccountTransition> first(begin_transition());
  auto conditional = std::async(std::launch::async, [&] { return begin_transition_matching(g); });
  auto unconditional = std::async(std::launch::async, [&] { return begin_transition().generation(); });
  EXPECT_EQ(conditional.wait_for(50ms), std::future_status::timeout);
  first.reset();
  auto c = conditional.get();
  EXPECT_FALSE(c.has_value());  // it had seen g, which the first transition made stale
  EXPECT_EQ(unconditional.get(), g + 2);
}

TEST(AccountBoundary, WrapsFromTheLargestGenerationToOne) {
  set_generation_for_testing(UINT64_MAX);
  EXPECT_EQ(begin_transition().generation(), 1u);
  EXPECT_EQ(generation(), 1u);
}

TEST(AccountBoundary, LateSubscriberSeesNoChange) {
  auto g = generation();
  { auto t = begin_transition(); }
  auto rx = subscribe_generation();
  EXPECT_EQ(rx.current(), g + 1);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_FALSE(rx.wait_changed(10ms));
}

TEST(AccountBoundary, TransitionOnAThreadHoldingAWriteIsRefusedNotDeadlocked) {
  auto w = begin_current_write();
  ASSERT_TRUE(w.has_value());
  auto g = generation();
  auto t = begin_transition_matching(std::nullopt);
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message(), kRefusal);
  EXPECT_EQ(generation(), g);
  EXPECT_FALSE(transitioning_for_testing());
  // Once the guard has ended (here on another thread), the transition proceeds.
  std::thread([w = std::move(*w)]() mutable { w.release(); }).join();
  auto ok = begin_transition_matching(std::nullopt);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->generation(), g + 1);
}

TEST(AccountBoundary, TryBeginWriteNeverWaitsForTheMutex) {
  const auto g = generation();
  {
    // While another thread holds the boundary's mutex, try_begin_write answers at once with the
    // refusal; one that waited for the mutex would not finish before it is released.
    auto held = hold_mutex_for_testing();
    auto fut = std::async(std::launch::async, [g] { return try_begin_write(g).has_value(); });
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready) << "try_begin_write waited";
    EXPECT_FALSE(fut.get());
  }
  // And during a transition it refuses too.
  auto w = begin_write(g);
  auto fut = std::async(std::launch::async, [] { return begin_transition().generation(); });
  while (generation() == g) std::this_thread::yield();
  EXPECT_FALSE(try_begin_write(generation()).has_value());
  w->release();
  fut.get();
  EXPECT_TRUE(try_begin_write(generation()).has_value());
}

TEST(AccountBoundary, ConcurrentWritersNeverStartAfterATransitionBegan) {
  std::atomic<bool> stop{false};
  // True only while a transition guard is live: every write has drained before begin_transition
  // returns, and none may open until the guard ends.
  std::atomic<bool> in_transition{false};
  std::atomic<int> violations{0};
  std::atomic<int> opened{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (!stop) {
        auto w = begin_write(generation());
        if (!w) continue;
        ++opened;
        if (in_transition.load()) ++violations;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    auto before = generation();
    auto t = begin_transition();
    in_transition = true;
    EXPECT_EQ(active_writes_for_testing(), 0u);
    EXPECT_NE(t.generation(), before);
    std::this_thread::yield();
    in_transition = false;
  }
  // Writers must have had their chance between transitions for the check to mean anything.
  while (opened.load() == 0) std::this_thread::yield();
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(violations.load(), 0);
}

}  // namespace
}  // namespace zorv::account_boundary
