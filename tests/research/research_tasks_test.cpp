// The research task set: a shutdown ends the tokens of running tasks and joins them, and a task
// started after it never runs.
#include "research/research_tasks.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace zorv::research {
namespace {

class ResearchTasks : public ::testing::Test {
 protected:
  ~ResearchTasks() override { reopen_research_tasks_for_testing(); }
};

TEST_F(ResearchTasks, ShutdownCancelsARunningTaskAndJoinsIt) {
  std::promise<void> started;
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> finished{false};
  spawn_research_task([&](const CancelToken& token) {
    started.set_value();
    saw_cancel = token.wait_for(std::chrono::minutes(5)) == CancelReason::Cancelled;
    // Work after the cancel still belongs to the task: the shutdown waits for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
  });
  started.get_future().wait();
  shutdown_research_tasks();
  EXPECT_TRUE(saw_cancel);
  EXPECT_TRUE(finished);
}

TEST_F(ResearchTasks, ATaskSpawnedAfterShutdownNeverRunsAndOneThatThrowsEndsQuietly) {
  std::atomic<int> ran{0};
  spawn_research_task([&](const CancelToken&) {
    ++ran;
    throw std::runtime_error("task failed");
  });
  wait_research_tasks_for_testing();
  EXPECT_EQ(ran, 1);
  shutdown_research_tasks();
  spawn_research_task([&](const CancelToken&) { ++ran; });
  wait_research_tasks_for_testing();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace zorv::research
