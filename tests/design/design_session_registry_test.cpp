// The running-session registry: registration and its end, cancelling, the origin lease against
// the session's own project, generation and organisation, the remembered thread, the session
// id draw and the time-to-live watchdog on a test clock.
#include "design/design_session_registry.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/org_fixture.hpp"
#include "core/clock.hpp"

namespace zorv::design {
namespace {

using Opt = std::optional<std::string>;

class SessionRegistryTest : public test::OrgFixture {
 protected:
  SessionRegistryTest() { arrange("o1"); }
  static SessionRegistration start(const std::string& id, const std::string& project = "p1",
                                   Opt org = "o1") {
    auto r = register_session(id, project, kGeneration, std::move(org));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return std::move(*r);
  }
};

TEST_F(SessionRegistryTest, ADuplicateIdIsRefusedAndTheFirstSessionKeepsRunning) {
  SessionRegistration first = start("ds-00000001");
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
    std::string message;
  };
  const std::string moved = "design session origin no longer matches its admitted project";
  const Case cases[] = {
      {"own origin", "p1", kGeneration, "o1", ""},
      {"other project", "p2", kGeneration, "o1", moved},
      {"other generation", "p1", kGeneration + 1, "o1", moved},
      {"admitted in another organisation", "p1", kGeneration, "o2", "403"},
      {"admitted without one", "p1", kGeneration, std::nullopt, "403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
  EXPECT_EQ(after.error().message(), "design session is no longer active");
}

TEST_F(SessionRegistryTest, TheFirstRememberedThreadStaysUntilTheSessionEnds) {
  remember_session_thread("ds-t", "thread-x");
  EXPECT_EQ(session_thread("ds-t"), std::nullopt) << "not registered: nothing stored";
  {
    SessionRegistration s = start("ds-t");
    remember_session_thread("ds-t", "  \n ");
    EXPECT_EQ(session_thread("ds-t"), std::nullopt) << "a blank thread is ignored";
    remember_session_thread("ds-t", " thread-a ");
    remember_session_thread("ds-t", "thread-b");
    EXPECT_EQ(session_thread("ds-t"), Opt(" thread-a ")) << "stored untrimmed; first stays";
  }
  EXPECT_EQ(session_thread("ds-t"), std::nullopt) << "forgotten with the registration";
}

TEST_F(SessionRegistryTest, SessionIdsAreDsAndEightHexDigitsAndNeverARegisteredOne) {
  // A random source that repeats its first draw: the second id must be drawn again.
  auto previous = set_random(std::make_shared<SeededRandom>(42));
  const std::string first = make_session_id();
  set_random(std::make_shared<SeededRandom>(42));
  SessionRegistration held = start(first);
  set_random(std::make_shared<SeededRandom>(42));
  const std::string second = make_session_id();
  set_random(previous);
  ASSERT_EQ(first.size(), 11u);
  EXPECT_EQ(first.substr(0, 3), "ds-");
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 3), std::string::npos) << first;
  EXPECT_NE(second, first);
}

TEST(SessionWatchdog, ExpirySetBeforeCancelAndAStopEndsItAtOnce) {
  auto fake = std::make_shared<FakeClock>(SystemTime{});
  auto previous = set_clock(fake);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto expiry = std::make_shared<std::atomic<bool>>(false);
  const MonoTime start = fake->now_mono();
  session_ttl_watchdog(kSessionTtl, cancel, expiry, CancelToken::never());
  EXPECT_GE(fake->now_mono() - start, kSessionTtl);
  EXPECT_TRUE(expiry->load());
  EXPECT_TRUE(cancel->load());

  // The order: a cancel flag that is seen set always finds the expiry flag set.
  set_clock(previous);
  for (int i = 0; i < 50; ++i) {
    auto c = std::make_shared<std::atomic<bool>>(false);
    auto e = std::make_shared<std::atomic<bool>>(false);
    {
      WatchdogGuard guard(std::chrono::milliseconds(1), c, e);
      while (!c->load()) {
      }
      EXPECT_TRUE(e->load());
    }
  }
  auto c = std::make_shared<std::atomic<bool>>(false);
  auto e = std::make_shared<std::atomic<bool>>(false);
  const auto before = std::chrono::steady_clock::now();
  { WatchdogGuard guard(kSessionTtl, c, e); }
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(c->load());
  EXPECT_FALSE(e->load());
}

}  // namespace
}  // namespace zorv::design
