// The run registry: the states of one run id under registration, cancellation, release and an
// account transition; the early-cancel eviction and the transitions' wait on a fake clock; many
// threads on shared ids; and the run id a tool call carries.

#include "backends/run_registry.hpp"

#include <atomic>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace zorv::backends {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStopFailed =
    "Could not stop an account-owned backend process; account transition was cancelled before "
    "credentials were purged.";

// Every test starts and ends with an empty registry: no run registered, no early cancel left.
class RunRegistry : public ::testing::Test {
 protected:
  void SetUp() override { expect_empty(); }
  void TearDown() override { expect_empty(); }
  static void expect_empty() {
    ASSERT_EQ(terminate_runs_for_account_transition(0).value_or(99), 0u);
    const RunRegistryCounts counts = run_registry_counts_for_testing();
    EXPECT_EQ(counts.active, 0u);
    EXPECT_EQ(counts.early_cancels, 0u);
  }
};

std::string answer_of(const std::expected<std::optional<RunRegistration>, AppError>& r,
                      const CancelFlag& flag) {
  if (!r) {
    const auto* client = r.error().get<app_error::Client>();
    return client ? std::to_string(client->status) + " " + client->text : r.error().message();
  }
  if (!*r) return flag->load() ? "none, flag set" : "none, flag clear";
  return "registered";
}

std::string state_of_the_one_id() {
  const RunRegistryCounts counts = run_registry_counts_for_testing();
  if (counts.active == 1 && counts.early_cancels == 0) return "active";
  if (counts.active == 0 && counts.early_cancels == 1) return "early-cancelled";
  if (counts.active == 0 && counts.early_cancels == 0) return "free";
  return "?";
}

TEST_F(RunRegistry, StatesOfOneRunId) {
  enum class Event { Register, Cancel, Transition, Release };
  struct Case {
    std::string from;
    Event event;
    std::string next;
    std::string answer;
    bool first_flag;  // the flag of the run that was registered before the event
  };
  const std::string id = "abc";
  const std::vector<Case> cases = {
      {"free", Event::Register, "active", "registered", false},
      {"free", Event::Cancel, "early-cancelled", "true", false},
      {"early-cancelled", Event::Register, "free", "none, flag set", false},
      {"early-cancelled", Event::Cancel, "early-cancelled", "true", false},
      {"early-cancelled", Event::Transition, "free", "0", false},
      {"active", Event::Register, "active", "409 Backend run id 'abc' is already active.", false},
      {"active", Event::Cancel, "active", "true", true},
      // A transition to the run's own generation leaves it alone.
      {"active", Event::Transition, "active", "0", false},
      {"active", Event::Release, "free", "", false},
  };
  constexpr std::uint64_t kGeneration = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.next);
    const CancelFlag first = make_cancel_flag();
    std::optional<RunRegistration> held;
    if (c.from == "early-cancelled") ASSERT_TRUE(backend_cancel_cmd(id));
    if (c.from == "active") {
      auto r = register_run(id, kGeneration, first);
      ASSERT_TRUE(r && *r);
      held = std::move(**r);
    }
    ASSERT_EQ(state_of_the_one_id(), c.from);

    std::string answer;
    const CancelFlag flag = make_cancel_flag();
    std::optional<RunRegistration> made;
    switch (c.event) {
      case Event::Register: {
        auto r = register_run(id, kGeneration, flag);
        answer = answer_of(r, flag);
        if (r && *r) made = std::move(**r);
        break;
      }
      case Event::Cancel:
        answer = backend_cancel_cmd(id) ? "true" : "false";
        break;
      case Event::Transition: {
        auto stopped = terminate_runs_for_account_transition(kGeneration);
        answer = stopped ? std::to_string(*stopped) : stopped.error().message();
        break;
      }
      case Event::Release:
        held.reset();
        break;
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(state_of_the_one_id(), c.next);
    EXPECT_EQ(first->load(), c.first_flag);
    made.reset();
    held.reset();
    // Free again: the id registers afresh.
    if (c.next == "early-cancelled") (void)terminate_runs_for_account_transition(kGeneration);
    auto again = register_run(id, kGeneration, make_cancel_flag());
    EXPECT_TRUE(again && *again);
  }
}

TEST_F(RunRegistry, CancelTrimsTheIdAndRefusesBlankAndOverlongIds) {
  const CancelFlag flag = make_cancel_flag();
  auto r = register_run("abc", 1, flag);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(backend_cancel_cmd(" \tabc\n"));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(run_registry_counts_for_testing().early_cancels, 0u);

  struct Case {
    std::string id;
    bool answer;
    std::size_t early_after;
  };
  const std::vector<Case> cases = {
      {"", false, 0},
      {" \t \n", false, 0},
      {std::string(257, 'x'), false, 0},
      {"  " + std::string(257, 'y') + "  ", false, 0},
      {std::string(256, 'x'), true, 1},
      {"  " + std::string(256, 'y') + "  ", true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.size());
    EXPECT_EQ(backend_cancel_cmd(c.id), c.answer);
    EXPECT_EQ(run_registry_counts_for_testing().early_cancels, c.early_after);
  }
  // The trimmed id was remembered.
  const CancelFlag late = make_cancel_flag();
  auto early = register_run(std::string(256, 'y'), 1, late);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_TRUE(late->load());
}

TEST_F(RunRegistry, AFullSetOfEarlyCancelsDropsTheEarliest) {
  const auto fake = std::make_shared<FakeClock>(SystemTime{});
  const auto previous = set_clock(fake);
  const auto id = [](int i) { return "run-" + std::to_string(i); };
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(backend_cancel_cmd(id(i)));
    fake->advance(1ms);
  }
  // Renewed: run-0 is now the latest, run-1 the earliest.
  ASSERT_TRUE(backend_cancel_cmd(id(0)));
  EXPECT_EQ(run_registry_counts_for_testing().early_cancels, 256u);
  fake->advance(1ms);
  ASSERT_TRUE(backend_cancel_cmd(id(256)));
  EXPECT_EQ(run_registry_counts_for_testing().early_cancels, 256u);
  set_clock(previous);

  for (const auto& [i, still_cancelled] : {std::pair{1, false}, {0, true}, {2, true}, {256, true}}) {
    SCOPED_TRACE(i);
    const CancelFlag flag = make_cancel_flag();
    auto r = register_run(id(i), 1, flag);
    ASSERT_TRUE(r);
    EXPECT_EQ(!r->has_value(), still_cancelled);
    EXPECT_EQ(flag->load(), still_cancelled);
  }
}

// Waits until `flag` is set by a transition running on another thread.
void until_set(const CancelFlag& flag) {
  for (int i = 0; i < 10000 && !flag->load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(flag->load());
}

class RunRegistryTransition : public RunRegistry {
 protected:
  void SetUp() override {
    RunRegistry::SetUp();
    previous_ = set_clock(fake_);
  }
  void TearDown() override {
    set_clock(previous_);
    RunRegistry::TearDown();
  }
  RunRegistration registered(std::string id, std::uint64_t generation, const CancelFlag& flag) {
    auto r = register_run(std::move(id), generation, flag);
    EXPECT_TRUE(r && *r);
    return std::move(**r);
  }
  std::shared_ptr<FakeClock> fake_ = std::make_shared<FakeClock>(SystemTime{});
  std::shared_ptr<Clock> previous_;
};

TEST_F(RunRegistryTransition, RunsOfOtherGenerationsAreFlaggedAndAwaited) {
  const CancelFlag a = make_cancel_flag(), b = make_cancel_flag(), own = make_cancel_flag();
  std::optional<RunRegistration> ra = registered("a", 4, a);
  std::optional<RunRegistration> rb = registered("b", 6, b);  // a later generation counts too
  std::optional<RunRegistration> rown = registered("own", 5, own);
  ASSERT_TRUE(backend_cancel_cmd("early"));
  auto done = std::async(std::launch::async, [] { return terminate_runs_for_account_transition(5); });
  until_set(a);
  until_set(b);
  EXPECT_EQ(run_registry_counts_for_testing().early_cancels, 0u);
  fake_->advance(4s);
  clock_moved();
  ra.reset();
  fake_->advance(4s);
  clock_moved();
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  rb.reset();
  const auto stopped = done.get();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, 2u);
  EXPECT_FALSE(own->load());
  EXPECT_EQ(run_registry_counts_for_testing().active, 1u);  // the run of generation 5 goes on
}

TEST_F(RunRegistryTransition, ARunThatStaysFailsTheTransitionAfterTenSeconds) {
  const CancelFlag flag = make_cancel_flag();
  RunRegistration kept = registered("kept", 1, flag);
  auto done = std::async(std::launch::async, [] { return terminate_runs_for_account_transition(2); });
  until_set(flag);
  fake_->advance(9s);
  clock_moved();
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  fake_->advance(1s);
  clock_moved();
  const auto stopped = done.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(std::string(stopped.error().kind()), "config");
  EXPECT_EQ(stopped.error().message(), kStopFailed);
  EXPECT_EQ(run_registry_counts_for_testing().active, 1u);
}

TEST_F(RunRegistryTransition, ARetainedRegistrationFailsEveryLaterTransitionAway) {
  const CancelFlag flag = make_cancel_flag();
  {
    RunRegistration kept = registered("retained", 1, flag);
    kept.retain();
  }
  EXPECT_EQ(run_registry_counts_for_testing().active, 1u);
  EXPECT_FALSE(register_run("retained", 1, make_cancel_flag()));
  for (int i = 0; i < 2; ++i) {
    // A run of its own shows when the transition has started its limit.
    const CancelFlag started = make_cancel_flag();
    std::optional<RunRegistration> marker = registered("marker", 1, started);
    auto done =
        std::async(std::launch::async, [] { return terminate_runs_for_account_transition(2); });
    until_set(started);
    marker.reset();
    fake_->advance(10s);
    clock_moved();
    const auto stopped = done.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), kStopFailed);
  }
  // Only the test can take it out again: a transition back to its own generation passes.
  EXPECT_EQ(terminate_runs_for_account_transition(1).value_or(99), 0u);
  run_registry_remove_for_testing("retained");
}

// A clock that, on the first read after arming, lets the run go and answers a time past every
// deadline: the release and the end of the wait arrive together.
class RacingClock final : public Clock {
 public:
  SystemTime now_utc() override { return SystemTime{}; }
  MonoTime now_mono() override {
    if (armed_.exchange(false)) {
      on_read_();
      past_ = true;
    }
    return MonoTime{} + (past_ ? 1h : 0s);
  }
  void sleep_for(std::chrono::nanoseconds) override {}
  void arm(std::function<void()> on_read) {
    on_read_ = std::move(on_read);
    armed_ = true;
  }

 private:
  std::function<void()> on_read_;
  std::atomic<bool> armed_{false};
  std::atomic<bool> past_{false};
};

TEST_F(RunRegistryTransition, AReleaseThatMeetsTheDeadlineIsCounted) {
  const auto racing = std::make_shared<RacingClock>();
  set_clock(racing);
  const CancelFlag flag = make_cancel_flag();
  std::optional<RunRegistration> run = registered("racing", 1, flag);
  auto done = std::async(std::launch::async, [] { return terminate_runs_for_account_transition(2); });
  until_set(flag);
  racing->arm([&] { run.reset(); });
  clock_moved();
  const auto stopped = done.get();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, 1u);
}

TEST_F(RunRegistry, ManyThreadsOnSharedIdsLoseNoFlagAndLeaveNoRun) {
  const std::vector<std::string> ids = {"s0", "s1", "s2", "s3"};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 2000; ++i) {
        const std::string& id = ids[rng() % ids.size()];
        if (rng() % 3 == 0) {
          if (!backend_cancel_cmd(id)) ++failures;
          continue;
        }
        const CancelFlag flag = make_cancel_flag();
        auto r = register_run(id, 1, flag);
        if (!r) continue;  // another thread holds the id
        if (!*r) {
          if (!flag->load()) ++failures;  // an early cancel that did not reach its run
          continue;
        }
        // While this thread holds the id, a cancel by it reaches this run's flag.
        if (!backend_cancel_cmd(id) || !flag->load()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(run_registry_counts_for_testing().active, 0u);
  for (const std::string& id : ids) {
    // A remembered cancel stops the next run; after it, the id registers.
    const CancelFlag first = make_cancel_flag();
    auto r = register_run(id, 1, first);
    ASSERT_TRUE(r);
    if (!*r) {
      EXPECT_TRUE(first->load());
      r = register_run(id, 1, make_cancel_flag());
      ASSERT_TRUE(r && *r);
    }
  }
}

TEST(PreparedRunId, TheFourFormsAreKeptAsGivenAndAnythingElseGetsAFreshId) {
  const std::string lower = "5b0e8a1c-3f2d-4c6b-9a7e-1d2c3b4a5f60";
  const std::string upper = text::to_ascii_uppercase(lower);
  std::vector<std::string> kept;
  for (const std::string& u : {lower, upper}) {
    std::string digits;
    for (char c : u)
      if (c != '-') digits += c;
    for (const std::string& form : {u, digits, "{" + u + "}", "urn:uuid:" + u}) kept.push_back(form);
  }
  kept.push_back("5B0E8a1c-3F2D-4c6b-9A7E-1d2c3b4a5f60");  // mixed case
  for (const std::string& form : kept) {
    SCOPED_TRACE(form);
    EXPECT_EQ(prepared_run_id({{"__zorv_prepared_run_id", form}}), form);
    EXPECT_EQ(prepared_run_id({{"__zorv_prepared_run_id", " \t" + form + "\n "}}), form);
  }

  const std::vector<nlohmann::json> fresh = {
      {{"__zorv_prepared_run_id", "5b0e8a1-c3f2d-4c6b-9a7e-1d2c3b4a5f60"}},  // a hyphen moved
      {{"__zorv_prepared_run_id", "5b0e8a1c3f2d4c6b9a7e1d2c3b4a5f6"}},       // 31 digits
      {{"__zorv_prepared_run_id", "5b0e8a1c3f2d4c6b9a7e1d2c3b4a5f600"}},     // 33 digits
      {{"__zorv_prepared_run_id", "{" + lower}},
      {{"__zorv_prepared_run_id", lower + "}"}},
      {{"__zorv_prepared_run_id", "urn:uuid:5b0e8a1c3f2d4c6b9a7e1d2c3b4a5f60"}},
      {{"__zorv_prepared_run_id", "urn:uuid:" + lower.substr(1)}},
      {{"__zorv_prepared_run_id", "5g0e8a1c-3f2d-4c6b-9a7e-1d2c3b4a5f60"}},  // not hexadecimal
      {{"__zorv_prepared_run_id", 42}},
      {{"__zorv_prepared_run_id", "   "}},
      {{"__zorv_prepared_run_id", nullptr}},
      {{"other", lower}},
      nlohmann::json::object(),
      nlohmann::json::array({lower}),
      nlohmann::json(),
  };
  std::vector<std::string> seen;
  for (const nlohmann::json& args : fresh) {
    SCOPED_TRACE(args.dump());
    const std::string id = prepared_run_id(args);
    EXPECT_TRUE(ids::is_uuid(id));
    EXPECT_EQ(id, text::to_ascii_lowercase(id));
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(std::ranges::find(seen, id), seen.end());
    seen.push_back(id);
  }
}

}  // namespace
}  // namespace zorv::backends
