/*
 * Exercises the background work of the app: renewing a stored Google token over HTTP, and the
 * timers that repeat the renewal and the research queue flush. The renewal tests call one pass
 * directly against an in-memory secret store and a loopback server, so the returned outcome, the
 * recorded requests and the stored record can be compared. The timer tests run the tasks on a
 * one-worker runtime and move a fake clock by hand. Some tests take their callbacks from the
 * start-up hooks, so the real wiring is covered too. The fixtures replace process-wide state such
 * as the clock and the flush observer, and put it back in their tear-down.
 */
#include "app/periodic.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/google_tokens.hpp"
#include "account/secret_store.hpp"
#include "app/startup.hpp"
#include "core/clock.hpp"
#include "platform/runtime.hpp"
#include "research/brelm_outbox.hpp"
#include "research/research_context.hpp"
#include "store/account_boundary.hpp"
#include "store/identity.hpp"
#include "support/fake_http.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/signed_in.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kNow = 1'700'000'000'000;  // milliseconds since the epoch

// The secret store, in memory.
class FakeSecrets {
 public:
  // Looks up the one record the renewal uses. An absent record is nullopt, which differs from a
  // stored empty string.
  std::optional<std::string> get() {
    std::lock_guard lk(mu_);
    auto it = values_.find(key());
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // Sets the record behind the renewal's back. It leaves writes_ alone, so writes() counts only
  // what came through the set_secret callback and a test can arrange records freely before
  // expecting zero writes.
  void put(std::string value) {
    std::lock_guard lk(mu_);
    values_[key()] = std::move(value);
  }
  void erase() {
    std::lock_guard lk(mu_);
    values_.erase(key());
  }
  int writes() const { return writes_; }

  // Builds callbacks that capture this, so the FakeSecrets object must outlive the returned
  // services. The server address is left unset; the fixture or the test supplies it.
  PeriodicServices services(const std::filesystem::path& root) {
    PeriodicServices s;
    s.data_root = root;
    s.get_secret = [this, root](const std::filesystem::path& r, std::string_view ns,
                                std::string_view name)
        -> std::expected<std::optional<std::string>, AppError> {
      // The renewal must hand over the data root it was given. A wrong directory would otherwise
      // go unnoticed, because the map ignores the path.
      EXPECT_EQ(r, root);
      std::lock_guard lk(mu_);
      auto it = values_.find(std::string(ns) + "/" + std::string(name));
      if (it == values_.end()) return std::nullopt;
      return it->second;
    };
    s.set_secret = [this](const std::filesystem::path&, std::string_view ns, std::string_view name,
                          std::string_view value) -> std::expected<void, AppError> {
      std::lock_guard lk(mu_);
      ++writes_;
      values_[std::string(ns) + "/" + std::string(name)] = std::string(value);
      return {};
    };
    return s;
  }

 private:
  // Must match the "namespace/name" form that the two callbacks put together, or records placed by
  // put() would be invisible to the renewal.
  static std::string key() { return "workspace/google_ai_tokens"; }
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::atomic<int> writes_{0};
};

// Sets the content type after building the response, so the body goes out labelled as JSON even
// when the status is an error.
test::FakeResponse json_reply(int status, const Json& body) {
  auto r = test::FakeResponse::text(status, body.dump());
  r.content_type = "application/json";
  return r;
}

// Runs single renewal passes at a frozen time. Nothing advances the clock here, so obtained_at can
// be compared with kNow exactly. secrets_ and server_ are declared before services_, whose
// callbacks point into them, so they are destroyed after it.
class TokenRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_clock(std::make_shared<FakeClock>(SystemTime(std::chrono::milliseconds(kNow))));
    services_ = secrets_.services(root_.path());
    services_.server_base_url = [this]() -> std::expected<std::string, AppError> {
      return server_.url("/");
    };
  }
  // The clock is process-wide; leaving the fake installed would freeze time for later tests in the
  // same binary.
  void TearDown() override { set_clock(previous_); }

  RefreshOutcome refresh() { return refresh_google_ai_tokens_once(services_); }
  // A missing record parses as JSON null instead of throwing, so a comparison fails with a
  // readable difference.
  ordered_json stored() { return ordered_json::parse(secrets_.get().value_or("null")); }

  std::shared_ptr<Clock> previous_;
  test::TempRoot root_;
  FakeSecrets secrets_;
  test::FakeHttpServer server_;
  PeriodicServices services_;
};

TEST_F(TokenRefreshTest, DueRecordIsRenewedAndKeepsItsOtherMembers) {
  // The record has no obtained_at, which makes it due whatever the time is. The extra scope member
  // checks that the renewal merges into the record and does not rebuild it.
  secrets_.put(R"({"scope":"ai","refresh_token":"r1","access_token":"old"})");
  server_.push(
      json_reply(200, {{"access_token", "a2"}, {"expires_in", 1800}, {"refresh_token", "new"}}));
  EXPECT_EQ(refresh(), RefreshOutcome::Stored);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/auth/google/refresh");
  EXPECT_EQ(Json::parse(requests[0].body), Json({{"refresh_token", "r1"}}));
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  // Compact, members sorted by name; a new refresh token in the reply is not taken; obtained_at
  // is the time before the request.
  EXPECT_EQ(secrets_.get(), R"({"access_token":"a2","expires_in":1800,)"
                            R"("obtained_at":1700000000000,"refresh_token":"r1","scope":"ai"})");
}

// Pins the exact millisecond at which a record becomes due. For 3600 seconds the limit is 2400
// seconds, so an age of 2,400,000 ms is due and 2,399,999 ms is not; for 60 seconds it is 40,000
// ms.
TEST_F(TokenRefreshTest, DueAfterTwoThirdsOfTheLifetime) {
  struct Case {
    Json expires_in;  // null: missing
    std::int64_t age_ms;
    bool due;
  };
  // A lifetime that is not an integer counts as the default. If 7200.0 or "7200" were accepted,
  // the limit would be 4,800,000 ms and an age of 2,400,000 ms would not be due. The largest
  // 64-bit lifetime must not overflow into a small or negative limit, so even a record obtained at
  // the epoch is not due.
  const Case cases[] = {
      {3600, 2'399'999, false},
      {3600, 2'400'000, true},
      {nullptr, 2'399'999, false},  // missing: 3600
      {nullptr, 2'400'000, true},
      {7200.0, 2'400'000, true},    // a fraction is no integer: 3600
      {3600.5, 2'399'999, false},
      {"7200", 2'400'000, true},
      {60, 40'000, true},
      {60, 39'999, false},
      {std::numeric_limits<std::int64_t>::max(), kNow, false},
  };
  for (const Case& c : cases) {
    // Age is expressed through obtained_at because the clock stands still: an age of 2,400,000 ms
    // gives 1,699,997,600,000.
    ordered_json record = {{"refresh_token", "r"}, {"obtained_at", kNow - c.age_ms}};
    if (!c.expires_in.is_null()) record["expires_in"] = c.expires_in;
    secrets_.put(record.dump());
    // Queued for the cases that are not due as well. Such a reply stays for a later case, which
    // does no harm because the replies are all alike.
    server_.push(json_reply(200, {{"access_token", "a"}}));
    const RefreshOutcome out = refresh();
    EXPECT_EQ(out, c.due ? RefreshOutcome::Stored : RefreshOutcome::NotDue)
        << c.expires_in << " " << c.age_ms;
  }
  // Five of the ten cases are due, and only those may reach the server.
  EXPECT_EQ(server_.requests().size(), 5u);
}

// Without expires_in in either the record or the reply, the default of 3600 is written out, so the
// next pass has a stored lifetime to work from.
TEST_F(TokenRefreshTest, OnlyRefreshTokenIsDueAtOnceAndGetsTheDefaultLifetime) {
  secrets_.put(R"({"refresh_token":"r"})");
  server_.push(json_reply(200, {{"access_token", "a"}}));
  EXPECT_EQ(refresh(), RefreshOutcome::Stored);
  EXPECT_EQ(stored(), ordered_json({{"access_token", "a"},
                                    {"expires_in", 3600},
                                    {"obtained_at", kNow},
                                    {"refresh_token", "r"}}));
}

// Covers an absent secret, text that is not JSON, an object without the refresh token, a token
// that is not a string, and an array that merely contains the right word. Each ends the pass
// before any request or write.
TEST_F(TokenRefreshTest, NothingIsSentWithoutAUsableRecord) {
  struct Case {
    std::optional<std::string> secret;
  };
  const Case cases[] = {{std::nullopt}, {"not json"}, {R"({"access_token":"a"})"},
                        {R"({"refresh_token":5})"}, {R"(["refresh_token"])"}};
  for (const Case& c : cases) {
    if (c.secret) secrets_.put(*c.secret);
    else secrets_.erase();
    EXPECT_EQ(refresh(), RefreshOutcome::NoRecord) << c.secret.value_or("(none)");
  }
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(secrets_.writes(), 0);
}

// A failed renewal must leave the old record byte for byte, so a later pass can try again. The 500
// reply carries a usable access token on purpose: the status has to be checked, not just the body.
TEST_F(TokenRefreshTest, FailedRepliesLeaveTheRecordAlone) {
  const std::string record = R"({"refresh_token":"r","access_token":"old"})";
  const test::FakeResponse replies[] = {
      json_reply(401, {{"error", "invalid_grant"}}),
      json_reply(500, {{"access_token", "a"}}),
      test::FakeResponse::text(200, "not json"),
      json_reply(200, {{"access_token", 5}}),
      json_reply(200, Json::array()),
      // A redirect is not followed: the token's body would go wherever it points.
      test::FakeResponse::redirect(307, server_.url("/elsewhere")),
  };
  for (const auto& reply : replies) {
    secrets_.put(record);
    server_.push(reply);
    EXPECT_EQ(refresh(), RefreshOutcome::RequestFailed) << reply.status;
    EXPECT_EQ(secrets_.get(), record);
  }
  // One request per reply also shows that the redirect led to no second request and that a failure
  // is not retried within the same pass.
  EXPECT_EQ(server_.requests().size(), std::size(replies));
  EXPECT_EQ(secrets_.writes(), 0);
}

// Runs each change inside the server's handler, that is after the renewal has read the record and
// before it sees the reply. The reply is well formed, so only the renewal's check for a change can
// stop it from being stored.
TEST_F(TokenRefreshTest, ChangesDuringTheRequestDiscardTheReply) {
  struct Case {
    const char* what;
    std::function<void()> during;
    std::optional<std::string> after;  // what the store holds at the end
  };
  const std::string record = R"({"refresh_token":"r","access_token":"old"})";
  // The transition starts and ends within the handler, so it is over when the reply arrives. The
  // renewal must notice that one took place, not just whether one is open. In the last case a
  // stale write would replace the new sign-in's r2 with the old r.
  const Case cases[] = {
      {"account transition", [] { auto t = account_boundary::begin_transition(); }, record},
      {"tokens deleted", [this] { secrets_.erase(); }, std::nullopt},
      {"signed in again", [this] { secrets_.put(R"({"refresh_token":"r2"})"); },
       R"({"refresh_token":"r2"})"},
  };
  for (const Case& c : cases) {
    secrets_.put(record);
    // Captures a pointer into cases, which outlives every request of this test. The fallback is
    // replaced on each round, so the handler runs the change of the current case.
    server_.set_fallback([during = &c.during](const test::RecordedRequest&) {
      (*during)();
      return json_reply(200, {{"access_token", "fresh"}});
    });
    EXPECT_EQ(refresh(), RefreshOutcome::Discarded) << c.what;
    EXPECT_EQ(secrets_.get(), c.after) << c.what;
  }
  // Still zero although the handler changed the store, because put() and erase() are not counted.
  EXPECT_EQ(secrets_.writes(), 0);
}

TEST_F(TokenRefreshTest, TheTokenTravelsOnlyOverHttpsOrToThisMachine) {
  secrets_.put(R"({"refresh_token":"r"})");
  for (const char* base : {"http://example.com", "http://10.0.0.1:8080", "ftp://127.0.0.1",
                           "not a url"}) {
    services_.server_base_url = [base]() -> std::expected<std::string, AppError> { return base; };
    EXPECT_EQ(refresh(), RefreshOutcome::NoServer) << base;
  }
  services_.server_base_url = []() -> std::expected<std::string, AppError> {
    return std::unexpected(AppError::config("no server"));
  };
  EXPECT_EQ(refresh(), RefreshOutcome::NoServer);
  // An empty callback has to be tested for before it is called, since calling an empty
  // std::function throws.
  services_.server_base_url = nullptr;
  EXPECT_EQ(refresh(), RefreshOutcome::NoServer);

  // Loopback by name is this machine too.
  services_.server_base_url = [this]() -> std::expected<std::string, AppError> {
    return "http://localhost:" + std::to_string(server_.port());
  };
  server_.push(json_reply(200, {{"access_token", "a"}}));
  EXPECT_EQ(refresh(), RefreshOutcome::Stored);
  EXPECT_EQ(server_.requests().size(), 1u);
}

// Only the server address is replaced. The secret callbacks and the data root stay as start-up
// made them, so the renewal must find and update the record under the test's temporary root by
// itself.
TEST_F(TokenRefreshTest, TheStartUpWiringReadsAndWritesTheSecretStore) {
  PeriodicServices wired = default_startup_hooks().periodic;
  wired.server_base_url = services_.server_base_url;
  ASSERT_TRUE(account::set_secret_ns_in(root_.path(), "workspace", "google_ai_tokens",
                                        R"({"refresh_token":"r"})"));
  server_.push(json_reply(200, {{"access_token", "a"}}));
  EXPECT_EQ(refresh_google_ai_tokens_once(wired), RefreshOutcome::Stored);
  const auto stored = account::get_secret_ns_in(root_.path(), "workspace", "google_ai_tokens");
  // Two layers: the outer value says that the read worked, the inner one that a secret exists.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(ordered_json::parse(**stored)["access_token"], "a");
}

TEST_F(TokenRefreshTest, TheStartUpWiringFindsTheServerThroughTheSettingsAddress) {
  // The test build fixes no server address: the settings' address decides.
  PeriodicServices wired = default_startup_hooks().periodic;
  types::Settings settings;
  // The address gets an extra slash at its end, yet the request target below must come out as
  // /auth/google/refresh with no doubled slash.
  settings.sync_server_url = server_.url("/") + "/";
  ASSERT_TRUE(workspace::save_settings(settings));
  ASSERT_TRUE(account::set_secret_ns_in(root_.path(), "workspace", "google_ai_tokens",
                                        R"({"refresh_token":"r"})"));
  server_.push(json_reply(200, {{"access_token", "a"}}));
  EXPECT_EQ(refresh_google_ai_tokens_once(wired), RefreshOutcome::Stored);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/auth/google/refresh");
}

// Checks that the renewal's last read and its write form one unit that a disconnect cannot enter.
// If it could, the write would bring back a bundle the user had just removed.
TEST_F(TokenRefreshTest, ADisconnectDuringTheRenewalStaysDisconnected) {
  PeriodicServices wired = default_startup_hooks().periodic;
  wired.server_base_url = services_.server_base_url;
  ASSERT_TRUE(account::set_secret("google_ai_tokens", R"({"refresh_token":"r"})"));
  // The disconnect arrives right after the renewal's second read: it waits for the renewal's
  // write and then removes the bundle, instead of being overwritten by it.
  std::future<std::expected<void, AppError>> disconnect;
  int reads = 0;
  // A copy taken before the callback is replaced; calling wired.get_secret from inside the wrapper
  // would recurse.
  const auto read = wired.get_secret;
  wired.get_secret = [&](const std::filesystem::path& r, std::string_view ns, std::string_view name) {
    auto value = read(r, ns, name);
    // The first read loads the record and the second looks at it again after the reply, so the
    // second is the last moment before the write.
    if (++reads == 2) {
      // Needs a thread of its own: the deletion has to wait for the renewal, and on this thread
      // that wait would never end.
      disconnect = std::async(std::launch::async, [] {
        return account::google_oauth_delete_tokens("ai", account_boundary::generation());
      });
      // A timeout is the expected result here. It shows that the deletion is held back while the
      // renewal is between read and write.
      EXPECT_EQ(disconnect.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    }
    return value;
  };
  server_.push(json_reply(200, {{"access_token", "a"}}));
  EXPECT_EQ(refresh_google_ai_tokens_once(wired), RefreshOutcome::Stored);
  // If the second read never happened, no deletion was started and get() on the empty future would
  // be undefined.
  ASSERT_TRUE(disconnect.valid());
  EXPECT_TRUE(disconnect.get());
  EXPECT_EQ(account::get_secret("google_ai_tokens").value(), std::nullopt);
}

// The tasks' cadence on a fake clock, with one worker thread so that "everything due has run"
// can be waited for: a timer due now fires after every earlier one, and its job runs after theirs.
class PeriodicCadenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = set_clock(clock_);
    // Created after the fake clock is installed, so the runtime starts out on fake time.
    rt_.emplace(runtime::RuntimeOptions{1, 4, 1000ms});
    services_.data_root = root_.path();
    // Counts renewal passes by their first read. Returning no record ends the pass there, so one
    // call stands for one pass and no server is needed.
    services_.get_secret = [this](const std::filesystem::path&, std::string_view,
                                  std::string_view)
        -> std::expected<std::optional<std::string>, AppError> {
      ++refreshes_;
      return std::nullopt;
    };
    services_.flush_research_outbox = [this](std::uint64_t generation, const CancelToken&)
        -> std::expected<void, AppError> {
      EXPECT_EQ(generation, account_boundary::generation());
      ++flushes_;
      return std::unexpected(AppError::config("account changed"));  // ends the cycle, silently
    };
  }
  // The runtime goes first, while the fake clock its timers were set on is still installed.
  void TearDown() override {
    rt_.reset();
    set_clock(previous_);
  }
  // Moves the clock, tells the runtime about it, then waits for a marker job to run. The
  // five-second limit is real time and only keeps a stuck runtime from hanging the test.
  void advance(std::chrono::seconds d) {
    clock_->advance(d);
    runtime::clock_moved();
    std::promise<void> done;
    rt_->timers().after(0ms, rt_->workers(), [&] { done.set_value(); }).detach();
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }

  std::shared_ptr<FakeClock> clock_ =
      std::make_shared<FakeClock>(SystemTime(std::chrono::milliseconds(kNow)));
  std::shared_ptr<Clock> previous_;
  test::TempRoot root_;
  std::optional<runtime::Runtime> rt_;
  PeriodicServices services_;
  // Atomic because the worker thread counts while the test thread reads.
  std::atomic<int> refreshes_{0};
  std::atomic<int> flushes_{0};
};

TEST_F(PeriodicCadenceTest, RefreshEvery900SecondsFlushEvery60FirstOfEachAtOnce) {
  auto tasks = start_periodic_tasks(*rt_, services_);
  advance(0s);
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(flushes_, 1);
  advance(59s);
  EXPECT_EQ(flushes_, 1);
  advance(1s);
  EXPECT_EQ(flushes_, 2);
  // Steps one minute at a time, because each wait begins when the previous pass ends and one long
  // jump would not give a flush per minute. Thirteen steps go from 60 to 840 seconds and from 2
  // flushes to 15.
  for (int minute = 2; minute < 15; ++minute) advance(60s);
  EXPECT_EQ(flushes_, 15);
  EXPECT_EQ(refreshes_, 1) << "899 seconds after the first";
  advance(59s);
  EXPECT_EQ(refreshes_, 1);
  // At 900 seconds both periods fall due together: the second renewal and the sixteenth flush.
  advance(1s);
  EXPECT_EQ(refreshes_, 2);
  EXPECT_EQ(flushes_, 16);

  // After the stop a whole renewal period passes, long enough for either task to show itself if
  // its timer were still armed.
  tasks.stop();
  advance(900s);
  EXPECT_EQ(refreshes_, 2);
  EXPECT_EQ(flushes_, 16);
}

// The research flush slot that start-up installs, on an installed fake clock with one worker
// thread, the drain observed at its entry.
class InstalledResearchFlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::sign_in_for_sync();
    rt_.emplace(runtime::RuntimeOptions{1, 4, 1000ms});
    services_.data_root = root_.path();
    services_.flush_research_outbox = default_startup_hooks().periodic.flush_research_outbox;
    ASSERT_TRUE(services_.flush_research_outbox);
  }
  // The runtime that runs the passes goes before the observer those passes call.
  void TearDown() override {
    rt_.reset();
    research::brelm_outbox::set_flush_observer_for_testing(nullptr);
  }
  void advance(std::chrono::seconds d) {
    clock_.fake->advance(d);
    runtime::clock_moved();
    std::promise<void> done;
    rt_->timers().after(0ms, rt_->workers(), [&] { done.set_value(); }).detach();
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  }
  std::int64_t seconds_in() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.fake->now_utc() - start_).count();
  }

  test::InstalledFakeClock clock_;
  // Initialised from clock_, so it must stay declared after it.
  const SystemTime start_ = clock_.fake->now_utc();
  test::TempRoot root_;
  std::optional<runtime::Runtime> rt_;
  PeriodicServices services_;
};

// Shows that the period counts from the end of a pass, not from its start. The first pass runs
// from 0 to 30 seconds, so the next is due at 90 and not at 60; the one after takes no fake time
// and is followed at 150.
TEST_F(InstalledResearchFlushTest, AFlushAtStartThenSixtySecondsAfterEachPassEnds) {
  std::mutex mu;
  std::vector<std::int64_t> started_at;
  std::vector<std::uint64_t> generations;
  research::brelm_outbox::set_flush_observer_for_testing(
      [&](const research::ResearchContext& context, const CancelToken&) {
        std::lock_guard lk(mu);
        started_at.push_back(seconds_in());
        generations.push_back(context.account_generation);
        // The first pass takes 30 seconds.
        if (started_at.size() == 1) {
          clock_.fake->advance(30s);
          runtime::clock_moved();
        }
      });
  auto tasks = start_periodic_tasks(*rt_, services_);
  // Copies under the lock, because the worker may be appending at the same time.
  const auto flushes = [&] {
    std::lock_guard lk(mu);
    return started_at;
  };
  advance(0s);
  EXPECT_EQ(flushes(), std::vector<std::int64_t>{0});
  advance(59s);
  EXPECT_EQ(flushes(), std::vector<std::int64_t>{0}) << "89 seconds in";
  advance(1s);
  EXPECT_EQ(flushes(), (std::vector<std::int64_t>{0, 90}));
  advance(60s);
  EXPECT_EQ(flushes(), (std::vector<std::int64_t>{0, 90, 150}));
  tasks.stop();
  advance(120s);
  EXPECT_EQ(flushes().size(), 3u);
  std::lock_guard lk(mu);
  EXPECT_EQ(generations, std::vector<std::uint64_t>(3, account_boundary::generation()));
}

// Calls the installed function directly, without timers. Beginning and ending a transition changes
// the generation, so the number read before it is out of date. The second call, with the current
// number, reaches the drain and shows that only the generation caused the refusal.
TEST_F(InstalledResearchFlushTest, AStaleGenerationEndsTheCycleWithoutAFlush) {
  std::atomic<int> drains{0};
  research::brelm_outbox::set_flush_observer_for_testing(
      [&](const research::ResearchContext&, const CancelToken&) { ++drains; });
  const std::uint64_t stale = account_boundary::generation();
  { auto transition = account_boundary::begin_transition(); }
  const auto flushed = services_.flush_research_outbox(stale, CancelToken::never());
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), account_boundary::kRefusal);
  EXPECT_EQ(drains, 0);
  ASSERT_TRUE(services_.flush_research_outbox(account_boundary::generation(), CancelToken::never()));
  EXPECT_EQ(drains, 1);
}

// The observer holds the flush open by waiting on its cancel token. The test stops the tasks only
// once the flush has been entered, and the token must then report Cancelled well before the five
// minutes are over.
TEST_F(InstalledResearchFlushTest, StoppingTheTasksEndsAFlushUnderWay) {
  std::promise<void> entered;
  std::promise<CancelReason> ended;
  research::brelm_outbox::set_flush_observer_for_testing(
      [&](const research::ResearchContext&, const CancelToken& cancel) {
        entered.set_value();
        ended.set_value(cancel.wait_for(std::chrono::minutes(5)));
      });
  auto tasks = start_periodic_tasks(*rt_, services_);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  tasks.stop();
  auto reason = ended.get_future();
  ASSERT_EQ(reason.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reason.get(), CancelReason::Cancelled);
}

// The installed slot draining a real queue file into a loopback research service: owner u1,
// organisation o1, signed in to the fake, which answers 200.
class PeriodicResearchDrainTest : public InstalledResearchFlushTest {
 protected:
  void SetUp() override {
    InstalledResearchFlushTest::SetUp();
    ASSERT_TRUE(identity::set_local_account_owner("u1"));
    ASSERT_TRUE(workspace::update_settings([](types::Settings& s) { s.active_org_id = "o1"; }));
    // Signs in again after the base fixture did, this time pointing at service_, so that the drain
    // sends its requests there.
    test::sign_in_for_sync({.token = "periodic-token", .server_url = service_.url("")});
    service_.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, "{}"); });
  }
  // Queues one job under the current generation. The capture fails while a transition is open, so
  // tests push before they begin one.
  static void push(const std::string& handle) {
    auto context = research::ResearchContext::capture(account_boundary::generation());
    ASSERT_TRUE(context) << context.error().message();
    ASSERT_TRUE(research::brelm_outbox::push_payloads(
        *context, {research::monid_jobs::MonidJobRequest{"instagram", handle, "c7"}}));
  }
  std::vector<std::string> delivered() const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests())
      out.push_back(r.path + " " + Json::parse(r.body)["handle"].get<std::string>());
    return out;
  }
  // Each waiting job takes one line of the queue file, so the newlines give the count. A file that
  // does not exist counts as empty.
  static std::size_t queued() {
    const auto path = research::brelm_outbox::queue_path();
    if (!std::filesystem::exists(path)) return 0;
    const std::string text = test::slurp(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  test::FakeHttpServer service_;
};

// Jobs a and b are queued before the start and leave in that order with the first pass at 0
// seconds. Job c arrives after that pass, still waits at 59 seconds and leaves at 60.
TEST_F(PeriodicResearchDrainTest, TheQueueLeavesAtOnceAndAgainSixtySecondsAfterThePass) {
  push("a");
  push("b");
  auto tasks = start_periodic_tasks(*rt_, services_);
  advance(0s);
  EXPECT_EQ(delivered(), (std::vector<std::string>{"/brelm/monid/v2/jobs a", "/brelm/monid/v2/jobs b"}));
  EXPECT_EQ(queued(), 0u);
  push("c");
  advance(59s);
  EXPECT_EQ(delivered().size(), 2u);
  EXPECT_EQ(queued(), 1u);
  advance(1s);
  EXPECT_EQ(delivered().size(), 3u);
  EXPECT_EQ(delivered().back(), "/brelm/monid/v2/jobs c");
  EXPECT_EQ(queued(), 0u);
  tasks.stop();
}

TEST_F(PeriodicResearchDrainTest, ACaptureRefusedDuringATransitionSkipsThatPeriod) {
  push("a");
  // Held in an optional so that the test can end the transition halfway by resetting it.
  std::optional<account_boundary::AccountTransition> transition(account_boundary::begin_transition());
  auto tasks = start_periodic_tasks(*rt_, services_);
  advance(0s);
  EXPECT_TRUE(service_.requests().empty()) << "the capture was refused: no drain this period";
  EXPECT_EQ(queued(), 1u);
  // Ending the transition does not trigger a flush. The skipped pass took its turn at 0 seconds,
  // so the job waits in the queue until 60.
  transition.reset();
  advance(59s);
  EXPECT_TRUE(service_.requests().empty()) << "the next period starts 60 seconds after the skipped one";
  advance(1s);
  EXPECT_EQ(delivered(), std::vector<std::string>{"/brelm/monid/v2/jobs a"});
  EXPECT_EQ(queued(), 0u);
  tasks.stop();
}

}  // namespace
}  // namespace zorv::app
