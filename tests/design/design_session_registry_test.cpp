// The running-session registry: registration and its end, cancelling, the origin lease against
// the session's own project, generation and organisation, the remembered thread, the session
// id draw, the time-to-live watchdog on a test clock, and the batch registry (cancel, results,
// the transition's cancel by generation, how many finished batches stay).
#include "design/design_session_registry.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/org_fixture.hpp"
#include "core/clock.hpp"

namespace zorv::design {
namespace {

using Opt = std::optional<std::string>;

// Works on registries that are shared by the whole process. Registering a session returns an
// object that owns the entry: while it lives, the session can be cancelled, leased and given a
// thread, and its destruction ends all of that. Tests therefore keep registrations in locals, or
// in an optional where they choose the moment of the end. Batches refer to sessions by id and
// reach their cancel flags that way. The random source and the clock are global too, so a test
// that replaces one puts the former one back.
class SessionRegistryTest : public test::OrgFixture {
 protected:
  SessionRegistryTest() { arrange("o1"); }
  // Moves the registration out to the caller, who then decides how long the session lives.
  // Ignoring the return value would end the session at once.
  static SessionRegistration start(const std::string& id, const std::string& project = "p1",
                                   Opt org = "o1") {
    auto r = register_session(id, project, kGeneration, std::move(org));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return std::move(*r);
  }
};

TEST_F(SessionRegistryTest, ADuplicateIdIsRefusedAndTheFirstSessionKeepsRunning) {
  SessionRegistration first = start("ds-00000001");
  // The second attempt names another project and no organisation, so if it had overwritten the
  // entry, the lease for p1 below would fail.
  auto again = register_session("ds-00000001", "p2", kGeneration, std::nullopt);
  ASSERT_FALSE(again.has_value());
  ASSERT_TRUE(again.error().is<app_error::Client>());
  EXPECT_EQ(again.error().get<app_error::Client>()->status, 409);
  EXPECT_EQ(again.error().get<app_error::Client>()->text,
            "Design session id 'ds-00000001' is already active.");
  auto lease = session_origin_lease("ds-00000001", "p1", kGeneration);
  EXPECT_TRUE(lease.has_value()) << "the first registration's project still leases";
}

TEST_F(SessionRegistryTest, CancelFindsOnlyRegisteredSessionsAndMayRepeat) {
  EXPECT_FALSE(cancel_session("ds-unknown"));
  std::optional<SessionRegistration> a(start("ds-a"));
  SessionRegistration b = start("ds-b");
  EXPECT_TRUE(cancel_session("ds-a"));
  EXPECT_TRUE(cancel_session("ds-a"));
  EXPECT_TRUE(a->cancel()->load());
  EXPECT_FALSE(b.cancel()->load());
  // The copy outlives the registration. Work that still holds the flag must go on seeing the
  // cancellation after the session has left the registry.
  const CancelFlag kept = a->cancel();
  a.reset();
  EXPECT_FALSE(cancel_session("ds-a")) << "an ended session is no longer found";
  EXPECT_TRUE(kept->load()) << "nothing sets the flag back";
}

TEST_F(SessionRegistryTest, TheLeaseHoldsOnlyForTheSessionsOwnOrigin) {
  // The active organisation is o1 throughout; p1 belongs to it.
  struct Case {
    const char* name;
    std::string project;
    std::uint64_t generation;
    Opt session_org;
    // Empty for a granted lease, the full text for a changed origin, or "403" as a mark that the
    // status is compared instead.
    std::string message;
  };
  const std::string moved = "design session origin no longer matches its admitted project";
  // Project and generation are compared with those given at registration. The organisation is no
  // argument of the lease: a session admitted in o2, or in none, is refused with 403 because o1 is
  // the active one.
  const Case cases[] = {
      {"own origin", "p1", kGeneration, "o1", ""},
      {"other project", "p2", kGeneration, "o1", moved},
      {"other generation", "p1", kGeneration + 1, "o1", moved},
      {"admitted in another organisation", "p1", kGeneration, "o2", "403"},
      {"admitted without one", "p1", kGeneration, std::nullopt, "403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same id can be used in each round because the registration ends with the loop body. The
    // lease is declared after it and so is released before it.
    SessionRegistration s = start("ds-lease", "p1", c.session_org);
    auto lease = session_origin_lease("ds-lease", c.project, c.generation);
    if (c.message.empty()) {
      ASSERT_TRUE(lease.has_value()) << lease.error().message();
      EXPECT_EQ(lease->org_id, Opt("o1"));
      EXPECT_EQ(lease->write.generation(), kGeneration);
    } else {
      ASSERT_FALSE(lease.has_value());
      if (c.message == moved) {
        EXPECT_TRUE(lease.error().is<app_error::Config>());
        EXPECT_EQ(lease.error().message(), moved);
      } else {
        ASSERT_TRUE(lease.error().is<app_error::Client>()) << lease.error().message();
        EXPECT_EQ(lease.error().get<app_error::Client>()->status, 403);
      }
    }
  }
}

TEST_F(SessionRegistryTest, NoLeaseAfterTheSessionEnded) {
  std::optional<SessionRegistration> gone(start("ds-gone"));
  gone.reset();
  auto after = session_origin_lease("ds-gone", "p1", kGeneration);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().is<app_error::Config>());
  // The same error type as for a changed origin, but another text, so the two can be told apart
  // only by the message.
  EXPECT_EQ(after.error().message(), "design session is no longer active");
}

TEST_F(SessionRegistryTest, TheFirstRememberedThreadStaysUntilTheSessionEnds) {
  remember_session_thread("ds-t", "thread-x");
  EXPECT_EQ(session_thread("ds-t"), std::nullopt) << "not registered: nothing stored";
  {
    SessionRegistration s = start("ds-t");
    remember_session_thread("ds-t", "  \n ");
    EXPECT_EQ(session_thread("ds-t"), std::nullopt) << "a blank thread is ignored";
    // Blanks around the thread are kept here, unlike in bind_thread_admitted, which trims before
    // storing.
    remember_session_thread("ds-t", " thread-a ");
    remember_session_thread("ds-t", "thread-b");
    EXPECT_EQ(session_thread("ds-t"), Opt(" thread-a ")) << "stored untrimmed; first stays";
  }
  EXPECT_EQ(session_thread("ds-t"), std::nullopt) << "forgotten with the registration";
}

TEST_F(SessionRegistryTest, SessionIdsAreDsAndEightHexDigitsAndNeverARegisteredOne) {
  // A random source that repeats its first draw: the second id must be drawn again.
  auto previous = set_random(std::make_shared<SeededRandom>(42));
  // Seed 42 is set again before each draw, so each call meets the same first candidate. The second
  // call must pass over `first` because it is registered by then.
  const std::string first = make_session_id();
  set_random(std::make_shared<SeededRandom>(42));
  SessionRegistration held = start(first);
  set_random(std::make_shared<SeededRandom>(42));
  const std::string second = make_session_id();
  set_random(std::make_shared<SeededRandom>(42));
  // `second` is drawn but not registered, so only this list can keep the third draw away from it.
  const std::vector<std::string> same_start = {second};
  const std::string third = make_session_id(same_start);
  set_random(previous);
  EXPECT_NE(third, first);
  EXPECT_NE(third, second) << "an id drawn for the same start is drawn again";
  // Three characters for "ds-" and eight hex digits.
  ASSERT_EQ(first.size(), 11u);
  EXPECT_EQ(first.substr(0, 3), "ds-");
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 3), std::string::npos) << first;
  EXPECT_NE(second, first);
}

// Builds one row per id in the same order. The rows come first, because the ids are moved away in
// the last statement.
std::shared_ptr<BatchState> batch_of(std::vector<std::string> ids, std::uint64_t generation) {
  std::vector<BatchBriefResult> rows;
  for (const std::string& id : ids) rows.push_back({"brief", id, "started", std::nullopt});
  return std::make_shared<BatchState>(std::move(ids), generation, std::move(rows));
}

TEST_F(SessionRegistryTest, ABatchIsCancelledWithItsSessionsUntilItFinishes) {
  EXPECT_FALSE(cancel_batch("db-none"));
  EXPECT_EQ(batch_results("db-none"), std::nullopt);
  EXPECT_EQ(n_count("db-none"), 0u);

  SessionRegistration a = start("ds-ba");
  SessionRegistration other = start("ds-bo");
  // "ds-gone" is not registered. Cancelling the batch must pass over it and still reach ds-ba.
  const auto batch = batch_of({"ds-ba", "ds-gone"}, kGeneration);
  add_batch("db-c", batch);
  EXPECT_EQ(n_count("db-c"), 2u);
  EXPECT_TRUE(cancel_batch("db-c"));
  EXPECT_TRUE(cancel_batch("db-c")) << "still running";
  EXPECT_TRUE(batch->cancelled.load());
  EXPECT_TRUE(a.cancel()->load());
  EXPECT_FALSE(other.cancel()->load());

  {
    // Rows are changed under the batch's mutex, in a block of its own so that the lock is released
    // before batch_results is called.
    const std::lock_guard lock(batch->results_mutex);
    batch->results[0].status = "settled";
    batch->results[0].summary = "ok";
  }
  // Set after the rows, so that whoever sees the batch as finished also finds the settled row.
  batch->finished.store(true);
  const auto results = batch_results("db-c");
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->finished);
  EXPECT_EQ(results->rows[0], (BatchBriefResult{"brief", "ds-ba", "settled", "ok"}));
  EXPECT_FALSE(cancel_batch("db-c")) << "finished";

  // A transition cancels running batches of other generations only.
  SessionRegistration fresh = start("ds-bf");
  // ds-bo has not been cancelled so far, so its flag can show that the transition reaches the
  // sessions of an old batch.
  const auto old_batch = batch_of({"ds-bo"}, kGeneration - 1);
  const auto new_batch = batch_of({"ds-bf"}, kGeneration);
  add_batch("db-old", old_batch);
  add_batch("db-new", new_batch);
  // Counts only db-old: db-c has finished, and both db-c and db-new belong to the current
  // generation.
  EXPECT_EQ(cancel_batches_of_other_generations(kGeneration), 1u);
  EXPECT_TRUE(old_batch->cancelled.load());
  EXPECT_TRUE(other.cancel()->load());
  EXPECT_FALSE(new_batch->cancelled.load());
  EXPECT_FALSE(fresh.cancel()->load());
  // The registry outlives this test, so no batch may be left in it as running.
  old_batch->finished.store(true);
  new_batch->finished.store(true);
}

TEST_F(SessionRegistryTest, TheNewestSixtyFourFinishedBatchesStayAndRunningOnesNeverGo) {
  const auto running = batch_of({"ds-run"}, kGeneration);
  // Added before all the others, so a limit that went by age alone would drop it first.
  add_batch("db-running", running);
  auto id = [](int i) { return "db-keep" + std::to_string(i); };
  for (int i = 1; i <= 70; ++i) {
    const auto batch = batch_of({"ds-x"}, kGeneration);
    add_batch(id(i), batch);
    batch->finished.store(true);
  }
  // Of 70 finished batches 64 stay, so 1 to 6 are gone and 7 to 70 can still be read. Cancelling
  // gives false for all of them, either because the batch is unknown or because it has finished.
  for (int i = 1; i <= 70; ++i) {
    const bool kept = i > 6;
    EXPECT_EQ(batch_results(id(i)).has_value(), kept) << i;
    EXPECT_EQ(n_count(id(i)), kept ? 1u : 0u) << i;
    EXPECT_FALSE(cancel_batch(id(i))) << i;
  }
  EXPECT_EQ(n_count("db-running"), 1u) << "a running batch is never dropped";
  EXPECT_TRUE(cancel_batch("db-running"));
  running->finished.store(true);
}

TEST(SessionWatchdog, ExpirySetBeforeCancelAndAStopEndsItAtOnce) {
  auto fake = std::make_shared<FakeClock>(SystemTime{});
  auto previous = set_clock(fake);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto expiry = std::make_shared<std::atomic<bool>>(false);
  const MonoTime start = fake->now_mono();
  // Runs on the test's own thread. The fake clock moves on while the watchdog waits, so the full
  // time to live passes without real waiting, and the token does not stop it early.
  session_ttl_watchdog(kSessionTtl, cancel, expiry, CancelToken::never());
  EXPECT_GE(fake->now_mono() - start, kSessionTtl);
  EXPECT_TRUE(expiry->load());
  EXPECT_TRUE(cancel->load());

  // The order: a cancel flag that is seen set always finds the expiry flag set.
  set_clock(previous);
  // Now on the former clock and with real threads. A wrong order would show only now and then,
  // hence fifty rounds.
  for (int i = 0; i < 50; ++i) {
    auto c = std::make_shared<std::atomic<bool>>(false);
    auto e = std::make_shared<std::atomic<bool>>(false);
    {
      WatchdogGuard guard(std::chrono::milliseconds(1), c, e);
      // Spins without sleeping, so the expiry flag is read right after the cancel flag appears,
      // when a wrong order would still be visible.
      while (!c->load()) {
      }
      EXPECT_TRUE(e->load());
    }
  }
  auto c = std::make_shared<std::atomic<bool>>(false);
  auto e = std::make_shared<std::atomic<bool>>(false);
  const auto before = std::chrono::steady_clock::now();
  { WatchdogGuard guard(kSessionTtl, c, e); }
  // The guard's destructor must wake the watchdog instead of waiting for the time to live; two
  // seconds leave room for a slow machine. Being stopped is not expiring, so both flags stay
  // unset.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(c->load());
  EXPECT_FALSE(e->load());
}

}  // namespace
}  // namespace zorv::design
