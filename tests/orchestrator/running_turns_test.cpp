// The registry of running agent turns: a transition stops the turns of older generations and
// waits for them, a newer turn runs on, a turn that does not end fails the stop after the limit,
// and a turn registered with its own stop flag is stopped through it.
#include "orchestrator/running_turns.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"

namespace zorv::orchestrator {
namespace {

// Stopping the turns of older generations: their flags and tokens end, a newer turn runs on,
// and the call returns once the stopped turns have ended.
TEST(RunningTurns, StopsOlderTurnsAndWaitsUntilTheyEnd) {
  std::optional<RunningTurn> older(register_running_turn(4));
  const RunningTurn newer = register_running_turn(5);
  std::thread ending([&] {
    older->token().wait();
    EXPECT_TRUE(older->flag()->load());
    older.reset();
  });
  const auto stopped = stop_running_turns_before(5);
  EXPECT_EQ(running_turns_for_testing(), 1u) << "returned once the older turn had ended";
  ending.join();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(newer.flag()->load());
  EXPECT_FALSE(newer.token().is_cancelled());
}

// A turn that does not end holds the transition for the limit (clock time), then fails it.
TEST(RunningTurns, ATurnThatDoesNotEndFailsTheStopAfterTheLimit) {
  auto fake = std::make_shared<FakeClock>(SystemTime{});
  const auto previous = set_clock(fake);
  const RunningTurn stuck = register_running_turn(4);
  std::optional<std::expected<void, AppError>> stopped;
  std::atomic<bool> returned{false};
  std::thread transition([&] {
    stopped = stop_running_turns_before(5, std::chrono::seconds(15));
    returned = true;
  });
  stuck.token().wait();
  fake->advance(std::chrono::seconds(14));
  clock_moved();
  EXPECT_FALSE(returned.load());  // one second is still left
  fake->advance(std::chrono::seconds(1));
  clock_moved();
  transition.join();
  set_clock(previous);
  ASSERT_TRUE(stopped.has_value());
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(stopped->error().message(),
            "1 agent turn(s) of the previous account did not stop within 15 s; try again once "
            "they have ended");
}

// A turn that brings its own stop flag (a scheduled fire's) is stopped through it.
TEST(RunningTurns, ATurnsOwnFlagIsTheOneSet) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<RunningTurn> turn(register_running_turn(2, flag));
  EXPECT_EQ(turn->flag(), flag);
  EXPECT_FALSE(turn->stopped_by_transition());
  std::thread ending([&] {
    turn->token().wait();
    EXPECT_TRUE(turn->stopped_by_transition());
    turn.reset();
  });
  ASSERT_TRUE(stop_running_turns_before(3));
  ending.join();
  EXPECT_TRUE(flag->load());
}

}  // namespace
}  // namespace zorv::orchestrator
