// The registry of fires: room made by evicting finished fires only, growth past the soft cap
// while every fire runs, finished fires still found until evicted, the in-flight rule, the
// output's end mark, and registrations racing the look-ups.

#include "cron/fire_registry.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/scheduled_turn.hpp"

namespace zorv::cron::fire_registry_test {
namespace {

// Drives the fire registry through its free functions, with fires built by handle(), whose output
// is unfinished until a test calls finish() on it. That call turns a running fire into one that
// may be evicted and that no longer keeps its job in flight. The tests hold shared pointers to the
// registered handles, so they can finish a fire before or after registering it and see the change
// through the registry. The registry outlives a single test, so the fixture empties it before and
// after each one.
std::shared_ptr<FireHandle> handle(std::string job_id) {
  return std::make_shared<FireHandle>(FireHandle{std::move(job_id), "scope", "general",
                                                 std::make_shared<agent::FireOutput>(),
                                                 std::make_shared<std::atomic<bool>>(false)});
}

// The hex is padded to eight digits, so 100 gives "fire-00000064". That is 13 characters and the
// terminator, which fit the 16 bytes.
std::string fire_id(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "fire-%08x", i);
  return buf;
}

// Fires left by another test would change the counts and the evictions, so the registry starts
// empty and is left empty.
class FireRegistryTest : public ::testing::Test {
 protected:
  FireRegistryTest() { reset_fire_registry_for_testing(); }
  ~FireRegistryTest() override { reset_fire_registry_for_testing(); }
};

TEST_F(FireRegistryTest, ANewFireEvictsOneFinishedFireWhenTheRegistryIsFull) {
  std::vector<std::shared_ptr<FireHandle>> fires;
  for (int i = 0; i < 32; ++i) {
    fires.push_back(handle("job" + std::to_string(i)));
    // Half of them still run: only a finished one may go.
    if (i % 2 == 1) fires.back()->output->finish("ok");
    register_fire(fire_id(i), fires.back());
  }
  // Sixteen finished fires were there to evict, yet all 32 remain: nothing is evicted before the
  // registry is full.
  ASSERT_EQ(registered_fire_count(), 32U);
  register_fire(fire_id(100), handle("new"));
  EXPECT_EQ(registered_fire_count(), 32U);
  EXPECT_TRUE(fire_handle(fire_id(100)));
  int finished_gone = 0;
  for (int i = 0; i < 32; ++i) {
    const bool present = fire_handle(fire_id(i)) != nullptr;
    if (i % 2 == 0) EXPECT_TRUE(present) << "running fire " << i << " was evicted";
    if (i % 2 == 1 && !present) ++finished_gone;
  }
  // Which finished fire goes is left open; the test asks only that exactly one of the sixteen is
  // missing.
  EXPECT_EQ(finished_gone, 1);
}

TEST_F(FireRegistryTest, WithEveryFireRunningTheRegistryGrows) {
  for (int i = 0; i < 32; ++i) register_fire(fire_id(i), handle("job"));
  register_fire(fire_id(32), handle("job"));
  EXPECT_EQ(registered_fire_count(), 33U);
  for (int i = 0; i <= 32; ++i) EXPECT_TRUE(fire_handle(fire_id(i))) << i;
  // Once some have finished, each registration evicts one until the soft cap holds again.
  for (int i = 0; i < 5; ++i) fire_handle(fire_id(i))->output->finish("error: boom");
  // The registry holds 33 fires and this adds one, so reaching 32 takes two evictions in this
  // single call.
  register_fire(fire_id(40), handle("job"));
  EXPECT_EQ(registered_fire_count(), 32U);
}

TEST_F(FireRegistryTest, AFinishedFireStaysFindableAndStopsCountingAsInFlight) {
  EXPECT_FALSE(job_in_flight("job"));
  EXPECT_FALSE(fire_handle("fire-00000001"));
  auto first = handle("job");
  register_fire("fire-00000001", first);
  EXPECT_TRUE(job_in_flight("job"));
  // Job ids match whole and with their case: neither a prefix nor another spelling counts.
  EXPECT_FALSE(job_in_flight("jo"));
  EXPECT_FALSE(job_in_flight("JOB"));
  first->output->append("partial report");
  first->output->finish("ok");
  EXPECT_FALSE(job_in_flight("job"));
  const auto found = fire_handle("fire-00000001");
  // The same object comes back, not a copy, so text appended through the first pointer is readable
  // here.
  ASSERT_EQ(found, first);
  const agent::FireOutputState state = found->output->state();
  EXPECT_EQ(state.text, "partial report");
  EXPECT_EQ(state.exit, "ok");
  EXPECT_EQ(state.dropped_bytes, 0U);
  // One running fire among finished ones keeps the job in flight.
  register_fire("fire-00000002", handle("job"));
  EXPECT_TRUE(job_in_flight("job"));
  const auto lookup = registry_lookup();
  EXPECT_TRUE(lookup.job_in_flight("job"));
  EXPECT_EQ(lookup.fire_job_id("fire-00000001"), "job");
  EXPECT_FALSE(lookup.fire_job_id("fire-00000003"));
}

TEST_F(FireRegistryTest, TheOutputsEndMarkIsSetOnceWithItsExit) {
  agent::FireOutput out;
  EXPECT_FALSE(out.finished());
  EXPECT_FALSE(out.state().exit);
  // Three bytes over the limit: the kept text stops at kFireOutputBytes and the rest is only
  // counted.
  out.append(std::string(agent::kFireOutputBytes + 3, 'x'));
  out.finish("error: stream interrupted: boom");
  // The first exit stands; a later finish changes nothing.
  out.finish("ok");
  const auto state = out.state();
  EXPECT_TRUE(out.finished());
  EXPECT_EQ(state.exit, "error: stream interrupted: boom");
  EXPECT_EQ(state.dropped_bytes, 3U);
  EXPECT_EQ(state.text.size(), agent::kFireOutputBytes);
}

TEST_F(FireRegistryTest, RegistrationsRacingLookupsKeepTheRegistryConsistent) {
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        auto h = handle("job" + std::to_string(t));
        // Ids are spaced by 1000 for each thread, so the 800 registrations never share one.
        register_fire(fire_id(t * 1000 + i), h);
        h->output->append("line\n");
        h->output->finish("ok");
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      (void)job_in_flight("job1");
      // The shared pointer keeps the handle alive if the fire is evicted between the look-up and
      // the read.
      if (auto h = fire_handle(fire_id(1005))) (void)h->output->state();
    }
  });
  for (auto& th : threads) th.join();
  // Set only after the writers are joined, so the reader races them to the end; without it the
  // reader would never stop.
  done = true;
  reader.join();
  // Each writer has at most one unfinished fire at a time, so there are finished ones to evict.
  EXPECT_LE(registered_fire_count(), 32U);
  for (int t = 0; t < 4; ++t) EXPECT_FALSE(job_in_flight("job" + std::to_string(t)));
}

}  // namespace
}  // namespace zorv::cron::fire_registry_test
