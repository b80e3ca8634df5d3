// The crash-report client with the consent set-up: what a sent event carries (scrubbed and
// redacted), the breadcrumb ring, the terminate capture in a forked child, and no DSN.

#include "crash_report/client.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crash_report/crash_privacy.hpp"
#include "crash_report/envelope.hpp"
#include "platform/process.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/process_entries.hpp"
#include "support/temp_root.hpp"

namespace zorv::client {
namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

const std::string kSecret = "sk-ant-api03-" + std::string(40, 'Q');

// Keeps what the client hands over.
class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(std::vector<envelope::Envelope>& into, std::mutex& mu) : into_(into), mu_(mu) {}
  void send_envelope(envelope::Envelope e) override {
    std::lock_guard lock(mu_);
    into_.push_back(std::move(e));
  }
  bool flush(std::chrono::milliseconds) override { return true; }
  bool shutdown(std::chrono::milliseconds) override { return true; }

 private:
  std::vector<envelope::Envelope>& into_;
  std::mutex& mu_;
};

class CrashClientTest : public test::TempRootTest {
 protected:
  void SetUp() override { test::spit(root() / "settings.json", R"({"telemetry_crash_opt_out": false})"); }
  void TearDown() override { crash_privacy::revoke(); }
  static void grant() { ASSERT_TRUE(crash_privacy::allow(account_boundary::generation(), crash_privacy::revoke())); }
  std::string dsn() const { return "http://pubkey@127.0.0.1:" + std::to_string(server_.port()) + "/3"; }
  // The events of every request the endpoint received.
  std::vector<OJson> received() const {
    std::vector<OJson> events;
    for (const auto& r : server_.requests()) {
      auto e = envelope::read_envelope(r.body);
      EXPECT_TRUE(e) << r.body;
      if (!e) continue;
      for (const auto& item : e->items)
        if (item.type() == envelope::ItemType::Event) events.push_back(OJson::parse(item.payload));
    }
    return events;
  }
  Guard recording_client(BeforeSend hook = {}) {
    ClientOptions options;
    options.release = "zorv@1.0.17";
    options.before_send = std::move(hook);
    options.transport_factory = [this](const ClientOptions&) {
      return std::make_unique<RecordingTransport>(recorded_, mu_);
    };
    return init(std::move(options));
  }
  std::vector<envelope::Envelope> recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }

  test::FakeHttpServer server_;
  std::mutex mu_;
  std::vector<envelope::Envelope> recorded_;
};

TEST_F(CrashClientTest, ASentEventIsStrippedOfStampUserServerForeignBreadcrumbsAndSecrets) {
  server_.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, "{}"); });
  Guard guard = crash_privacy::init_crash_reporting("  " + dsn() + "\n", "zorv@1.0.17");
  ASSERT_TRUE(guard.active());
  grant();
  add_breadcrumb({.category = "brain", .message = "brain note token=" + kSecret, .level = Level::Warning});
  add_breadcrumb({.category = "http", .message = "GET /x"});
  add_breadcrumb({.category = "brainy", .message = "near miss"});
  add_breadcrumb({.message = "no category"});
  Event event;
  event.message = "failed with Bearer " + kSecret;
  event.exception = ExceptionInfo{"std::runtime_error", "key " + kSecret + " refused"};
  event.user = OJson{{"id", "u1"}, {"username", "ada"}};
  event.extra = OJson{{"detail", 1}};
  ASSERT_TRUE(capture_event(event));
  guard.reset();  // the client's close flushes

  const std::vector<OJson> events = received();
  ASSERT_EQ(events.size(), 1u);
  const OJson& sent = events[0];
  const std::string text = sent.dump();
  EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  EXPECT_EQ(text.find(crash_privacy::kConsentStampKey), std::string::npos) << text;
  EXPECT_FALSE(sent.contains("user"));
  EXPECT_FALSE(sent.contains("server_name"));
  EXPECT_EQ(sent["extra"], (OJson{{"detail", 1}}));
  EXPECT_EQ(sent["release"], "zorv@1.0.17");
  EXPECT_EQ(sent["level"], "error");
  EXPECT_EQ(sent["message"]["formatted"], "failed with Bearer [REDACTED]");
  const OJson& exception = sent["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "std::runtime_error");
  EXPECT_NE(exception["value"].get<std::string>().find("[REDACTED]"), std::string::npos);
  ASSERT_TRUE(exception["stacktrace"]["frames"].is_array()) << "stack traces are attached";
  EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
  const OJson& crumbs = sent["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 1u) << crumbs.dump();
  EXPECT_EQ(crumbs[0]["category"], "brain");
  EXPECT_EQ(crumbs[0]["message"], "brain note token=[REDACTED]");
  EXPECT_EQ(crumbs[0]["level"], "warning");

  // The endpoint saw the header of the DSN.
  EXPECT_EQ(server_.requests()[0].header("X-Sentry-Auth"),
            "Sentry sentry_key=pubkey, sentry_version=7, sentry_client=zorv/1.0.17");
}

TEST_F(CrashClientTest, WithoutConsentNothingIsQueued) {
  server_.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, "{}"); });
  Guard guard = crash_privacy::init_crash_reporting(dsn(), "zorv@1.0.17");
  EXPECT_FALSE(capture_message("fresh process, no allow"));
  grant();
  test::spit(root() / "settings.json", R"({"telemetry_crash_opt_out": true})");
  EXPECT_FALSE(capture_message("opted out"));
  test::spit(root() / "settings.json", R"({"telemetry_crash_opt_out": false})");
  { auto switched = account_boundary::begin_transition(); }
  EXPECT_FALSE(capture_exception(std::make_exception_ptr(std::runtime_error("another account"))));
  grant();
  EXPECT_TRUE(capture_message("granted again", Level::Warning));
  guard.reset();
  const std::vector<OJson> events = received();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"]["formatted"], "granted again");
  EXPECT_EQ(events[0]["level"], "warning");
  EXPECT_TRUE(events[0]["threads"]["values"][0]["stacktrace"]["frames"].is_array());
}

TEST_F(CrashClientTest, EventsCarryTheLastHundredBreadcrumbsAndTheClientIsBoundOnce) {
  Guard guard = recording_client();
  ASSERT_TRUE(guard.active());
  EXPECT_FALSE(recording_client().active()) << "one client at a time";
  for (int i = 0; i < 150; ++i) add_breadcrumb({.category = "brain", .message = std::to_string(i)});
  const auto id = capture_exception(std::make_exception_ptr(std::out_of_range("index 7")));
  ASSERT_TRUE(id);
  auto envelopes = recorded();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].headers["event_id"], *id);
  EXPECT_EQ(id->size(), 32u);
  const OJson event = OJson::parse(envelopes[0].items.at(0).payload);
  EXPECT_EQ(event["event_id"], *id);
  EXPECT_EQ(event["platform"], "native");
  const OJson& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), kMaxBreadcrumbs);
  EXPECT_EQ(crumbs.front()["message"], "50");
  EXPECT_EQ(crumbs.back()["message"], "149");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::out_of_range");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "index 7");
  EXPECT_FALSE(event["server_name"].get<std::string>().empty()) << "the host name, until the hook";

  // A dropping hook ends the event there; a closed client captures nothing.
  guard.reset();
  Guard dropping = recording_client([](OJson) { return std::optional<OJson>(); });
  EXPECT_FALSE(capture_message("dropped"));
  dropping.reset();
  EXPECT_FALSE(capture_message("no client"));
  add_breadcrumb({.category = "brain", .message = "kept by nobody"});
  EXPECT_EQ(recorded().size(), 1u);
}

[[noreturn]] void throw_uncaught() { throw std::runtime_error("the brain's index is gone"); }

constexpr const char* kChildDsn = "ZORV_TEST_TERMINATE_CHILD_DSN";
constexpr const char* kChildConsent = "ZORV_TEST_TERMINATE_CHILD_CONSENT";

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The child of the test below, in a process of its own (a fork of the threaded test process
// could inherit a lock held by another thread): the client, maybe consent, then an exception
// that leaves a thread's function and so ends the process through std::terminate. Skipped
// when run on its own.
TEST(CrashTerminateChild, ThrowsWhatNobodyCatches) {
  const char* dsn = std::getenv(kChildDsn);
  if (dsn == nullptr) GTEST_SKIP() << "the child of AnUncaughtExceptionIsReportedBeforeTheProcessAborts";
  Guard guard = crash_privacy::init_crash_reporting(dsn, "zorv@1.0.17");
  if (std::string(std::getenv(kChildConsent)) == "1" &&
      !crash_privacy::allow(account_boundary::generation(), crash_privacy::revoke()))
    ::_exit(3);
  std::printf("%lld\n", static_cast<long long>(monotonic_ns()));
  std::fflush(stdout);
  std::thread(throw_uncaught).join();
  ::_exit(4);
}

TEST_F(CrashClientTest, AnUncaughtExceptionIsReportedBeforeTheProcessAborts) {
  std::mutex arrived_mu;
  std::vector<std::int64_t> arrived;
  server_.set_fallback([&](const test::RecordedRequest&) {
    std::lock_guard lock(arrived_mu);
    arrived.push_back(monotonic_ns());
    return test::FakeResponse::text(200, "{}");
  });
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const bool consent : {true, false}) {
    SCOPED_TRACE(consent ? "consent" : "no consent");
    const std::size_t before = server_.requests().size();
    process::Options options;
    options.args = {"--gtest_filter=CrashTerminateChild.ThrowsWhatNobodyCatches"};
    options.env = {{kChildDsn, dsn()}, {kChildConsent, consent ? "1" : "0"}};
    options.timeout = 60s;
    auto run = process::run(self, options);
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_FALSE(run->timed_out);
    EXPECT_EQ(run->term_signal, SIGABRT) << run->err;
    const auto requests = server_.requests();
    if (!consent) {
      EXPECT_EQ(requests.size(), before);
      continue;
    }
    ASSERT_EQ(requests.size(), before + 1) << run->err;
    {
      const std::int64_t thrown = std::stoll(run->out.substr(run->out.rfind('\n', run->out.size() - 2) + 1));
      std::lock_guard lock(arrived_mu);
      ASSERT_EQ(arrived.size(), 1u);
      EXPECT_LT(arrived[0] - thrown, std::chrono::nanoseconds(2s).count()) << "within the terminate flush";
    }
    auto e = envelope::read_envelope(requests.back().body);
    ASSERT_TRUE(e);
    const OJson event = OJson::parse(e->items.at(0).payload);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
    EXPECT_EQ(event["exception"]["values"][0]["value"], "the brain's index is gone");
  }
}

// No fixture: its endpoint's threads would be counted.
TEST(CrashReportingSetUp, ABlankDsnStartsNothing) {
  test::TempRoot root;
  test::spit(root.path() / "settings.json", R"({"telemetry_crash_opt_out": false})");
  for (const char* blank : {"", "  \t\n"}) {
    const auto threads = test::thread_entries();
    Guard guard = crash_privacy::init_crash_reporting(blank, "zorv@1.0.17");
    EXPECT_FALSE(guard.active());
    EXPECT_EQ(test::new_entries(threads, test::thread_entries()), std::vector<std::string>{});
    ASSERT_TRUE(crash_privacy::allow(account_boundary::generation(), crash_privacy::revoke()));
    EXPECT_FALSE(capture_message("nobody listens"));
    crash_privacy::revoke();
  }
}

}  // namespace
}  // namespace zorv::client
