// The crash transport against a loopback endpoint: the upload with its authentication header,
// the service's rate limits (on the test clock), uploads abandoned by a revoke, an account switch
// and shutdown, no redirect followed, the bounded queue and the flush rules.

#include "crash_report/transport.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crash_report/crash_privacy.hpp"
#include "crash_report/envelope.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/file_bytes.hpp"
#include "support/installed_fake_clock.hpp"
#include "support/temp_root.hpp"

namespace zorv::transport {
namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

constexpr const char* kClient = "zorv/1.0.17";

// A gate that a test opens and closes: the endpoint's requests wait on it.
class Latch {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class CrashTransportTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    test::spit(root() / "settings.json", R"({"telemetry_crash_opt_out": false})");
    ASSERT_TRUE(crash_privacy::allow(account_boundary::generation(), crash_privacy::revoke()));
  }
  void TearDown() override { crash_privacy::revoke(); }

  Endpoint endpoint() const {
    auto e = endpoint_from_dsn("http://pubkey@127.0.0.1:" + std::to_string(server_.port()) + "/42", kClient);
    EXPECT_TRUE(e);
    return *e;
  }
  // An envelope of one event stamped as capture stamps it now.
  static envelope::Envelope stamped(const std::string& message = "boom") {
    auto event = crash_privacy::prepare_event(OJson{{"message", message}, {"level", "error"}});
    EXPECT_TRUE(event) << "consent is granted";
    envelope::Envelope e;
    e.headers["event_id"] = "0a1b2c3d4e5f40718293a4b5c6d7e8f9";
    e.items.push_back(envelope::event_item(event.value_or(OJson::object())));
    return e;
  }
  std::size_t sent() const { return server_.requests().size(); }

  test::FakeHttpServer server_;
};

TEST_F(CrashTransportTest, PostsTheCheckedEnvelopeWithTheAuthenticationHeader) {
  server_.push(test::FakeResponse::text(200, R"({"id":"0a1b2c3d4e5f40718293a4b5c6d7e8f9"})"));
  CrashTransport transport(endpoint());
  transport.send_envelope(stamped());
  ASSERT_TRUE(transport.flush(10s));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const test::RecordedRequest& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, "/api/42/envelope/");
  EXPECT_EQ(post.header("X-Sentry-Auth"), "Sentry sentry_key=pubkey, sentry_version=7, sentry_client=zorv/1.0.17");
  EXPECT_EQ(post.header("Content-Type"), "application/x-sentry-envelope");
  auto body = envelope::read_envelope(post.body);
  ASSERT_TRUE(body) << body.error();
  ASSERT_EQ(body->items.size(), 1u);
  const OJson event = OJson::parse(body->items[0].payload);
  EXPECT_EQ(event["message"], "boom");
  EXPECT_FALSE(event["extra"].contains(crash_privacy::kConsentStampKey)) << "the stamp stays home";
  EXPECT_TRUE(transport.shutdown(2s));
}

TEST_F(CrashTransportTest, TheServicesRateLimitsHoldLaterEnvelopesBackUntilTheyEnd) {
  const struct {
    const char* name;
    test::FakeResponse reply;
    std::chrono::seconds limited;  // 0: events are not held back
  } cases[] = {
      {"429 alone", test::FakeResponse::text(429, ""), 60s},
      {"429 with retry-after", [] {
         auto r = test::FakeResponse::text(429, "");
         r.headers = {{"Retry-After", "7"}};
         return r;
       }(), 7s},
      {"rate-limit header for errors", [] {
         auto r = test::FakeResponse::text(200, "{}");
         r.headers = {{"X-Sentry-Rate-Limits", "30:error;transaction:organization:quota"}};
         return r;
       }(), 30s},
      {"rate-limit header for every category wins over retry-after", [] {
         auto r = test::FakeResponse::text(429, "");
         r.headers = {{"X-Sentry-Rate-Limits", "12::key"}, {"Retry-After", "99"}};
         return r;
       }(), 12s},
      {"rate-limit header for another category", [] {
         auto r = test::FakeResponse::text(429, "");
         r.headers = {{"X-Sentry-Rate-Limits", "30:transaction:organization"}};
         return r;
       }(), 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeHttpServer server;
    test::InstalledFakeClock clock;
    server.push(c.reply);
    server.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, "{}"); });
    auto e = endpoint_from_dsn("http://k@127.0.0.1:" + std::to_string(server.port()) + "/1", kClient);
    ASSERT_TRUE(e);
    CrashTransport transport(*e);
    transport.send_envelope(stamped());
    ASSERT_TRUE(transport.flush(10s));
    transport.send_envelope(stamped("second"));
    ASSERT_TRUE(transport.flush(10s));
    if (c.limited == 0s) {
      EXPECT_EQ(server.requests().size(), 2u);
      continue;
    }
    EXPECT_EQ(server.requests().size(), 1u) << "held back by the limit";
    clock.fake->advance(c.limited - 1s);
    transport.send_envelope(stamped("third"));
    ASSERT_TRUE(transport.flush(10s));
    EXPECT_EQ(server.requests().size(), 1u) << "a second before the limit ends";
    clock.fake->advance(1s);
    transport.send_envelope(stamped("fourth"));
    ASSERT_TRUE(transport.flush(10s));
    ASSERT_EQ(server.requests().size(), 2u) << "the limit has ended";
    EXPECT_NE(server.requests()[1].body.find("fourth"), std::string::npos);
  }
}

TEST(CrashRateLimits, HeaderForms) {
  const MonoTime now{};
  const SystemTime utc{std::chrono::seconds(1'700'000'000)};  // Tue, 14 Nov 2023 22:13:20 GMT
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* category;
    std::chrono::milliseconds until;  // 0: not limited
  } cases[] = {
      {{{"X-Sentry-Rate-Limits", "60:error:key, 5:session:org"}}, 200, "session", 5000ms},
      {{{"X-Sentry-Rate-Limits", "60:error:key, 5:session:org"}}, 200, "error", 60000ms},
      {{{"X-Sentry-Rate-Limits", "2.5::org"}}, 200, "attachment", 2500ms},
      {{{"X-Sentry-Rate-Limits", "bad:error:org, 9:error:org"}}, 200, "error", 9000ms},
      {{{"Retry-After", "Tue, 14 Nov 2023 22:13:50 GMT"}}, 503, "error", 30000ms},
      {{{"Retry-After", "soon"}}, 429, "error", 60000ms},
      {{}, 500, "error", 0ms},
      {{}, 200, "error", 0ms},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& [name, value] : c.headers) headers.push_back({name, value});
    RateLimits limits;
    limits.update(headers, c.status, now, utc);
    const std::string trace = (c.headers.empty() ? std::string("none") : c.headers[0].second) + " " + c.category;
    if (c.until == 0ms) {
      EXPECT_FALSE(limits.is_limited(c.category, now)) << trace;
      continue;
    }
    EXPECT_TRUE(limits.is_limited(c.category, now + c.until - 1ms)) << trace;
    EXPECT_FALSE(limits.is_limited(c.category, now + c.until)) << trace;
  }
  // Only the limited items leave an envelope; with none left it is dropped.
  RateLimits limits;
  limits.update({{"X-Sentry-Rate-Limits", "60:internal:org"}}, 200, now, utc);
  envelope::Envelope e;
  e.items.resize(2);
  e.items[0].headers["type"] = "event";
  e.items[1].headers["type"] = "client_report";
  ASSERT_TRUE(limits.admit(e, now));
  ASSERT_EQ(e.items.size(), 1u);
  EXPECT_EQ(e.items[0].type(), envelope::ItemType::Event);
  e.items = {e.items[0]};
  e.items[0].headers["type"] = "client_report";
  EXPECT_FALSE(limits.admit(e, now));
}

// A reply held back by the endpoint is abandoned by each of the three wake-ups, and nothing is
// sent again.
TEST_F(CrashTransportTest, AnUploadInFlightIsAbandonedByRevokeAccountSwitchAndShutdown) {
  const struct {
    const char* name;
    void (*wake)(CrashTransport&);
  } cases[] = {
      {"revoke", [](CrashTransport&) { crash_privacy::revoke(); }},
      {"account switch", [](CrashTransport&) { (void)account_boundary::begin_transition(); }},
      {"shutdown", [](CrashTransport& t) { EXPECT_FALSE(t.shutdown(200ms)) << "the upload was still in flight"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(crash_privacy::allow(account_boundary::generation(), crash_privacy::revoke()));
    test::FakeHttpServer server;
    test::FakeResponse held = test::FakeResponse::text(200, "{}");
    held.stall_before_headers = test::kForever;
    server.set_fallback([held](const test::RecordedRequest&) { return held; });
    auto e = endpoint_from_dsn("http://k@127.0.0.1:" + std::to_string(server.port()) + "/1", kClient);
    ASSERT_TRUE(e);
    CrashTransport transport(*e);
    transport.send_envelope(stamped());
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    const auto woken = std::chrono::steady_clock::now();
    c.wake(transport);
    EXPECT_TRUE(transport.flush(5s)) << "the sender let the upload go";
    EXPECT_LT(std::chrono::steady_clock::now() - woken, 5s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests().size(), 1u) << "nothing is retried";
  }
}

TEST_F(CrashTransportTest, ARedirectIsNotFollowed) {
  server_.push(test::FakeResponse::redirect(307, server_.url("/elsewhere")));
  server_.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, "{}"); });
  CrashTransport transport(endpoint());
  transport.send_envelope(stamped());
  ASSERT_TRUE(transport.flush(10s));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(server_.requests()[0].path, "/api/42/envelope/");
}

TEST_F(CrashTransportTest, TheQueueHoldsThirtyAndFlushesNeverWaitForEachOther) {
  Latch release;
  server_.set_fallback([&release](const test::RecordedRequest&) {
    release.wait();
    return test::FakeResponse::text(200, "{}");
  });
  CrashTransport transport(endpoint());
  EXPECT_FALSE(transport.flush(0ms)) << "a zero time-out";
  transport.send_envelope(stamped("in flight"));
  // (The fake tells waiters of a request only once its answer is made: poll instead.)
  ASSERT_TRUE(test::eventually([&] { return sent() == 1; }));
  for (std::size_t i = 0; i < kQueueCapacity; ++i) transport.send_envelope(stamped("queued " + std::to_string(i)));
  transport.send_envelope(stamped("one too many"));

  // A flush while the sender is held: a second one answers false at once.
  std::future<bool> first = std::async(std::launch::async, [&] { return transport.flush(20s); });
  ASSERT_TRUE(test::eventually([&] { return first.wait_for(0ms) == std::future_status::timeout; }));
  std::this_thread::sleep_for(20ms);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(transport.flush(10s)) << "a flush is already running";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

  release.open();
  EXPECT_TRUE(first.get());
  const auto requests = server_.requests();
  EXPECT_EQ(requests.size(), 1 + kQueueCapacity);
  for (const auto& r : requests) EXPECT_EQ(r.body.find("one too many"), std::string::npos);
  EXPECT_TRUE(transport.flush(1s)) << "the flag was cleared";

  // After shutdown nothing more is taken.
  EXPECT_TRUE(transport.shutdown(2s));
  transport.send_envelope(stamped("late"));
  EXPECT_TRUE(transport.flush(1s));
  EXPECT_EQ(sent(), 1 + kQueueCapacity);
}

TEST_F(CrashTransportTest, EnvelopesWithoutConsentNeverReachTheEndpoint) {
  server_.set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, "{}"); });
  CrashTransport transport(endpoint());
  const envelope::Envelope captured = stamped();
  crash_privacy::revoke();
  transport.send_envelope(captured);
  // Captured under a grant that was then given again: the old stamp no longer counts.
  ASSERT_TRUE(crash_privacy::allow(account_boundary::generation(), crash_privacy::revoke()));
  transport.send_envelope(captured);
  ASSERT_TRUE(transport.flush(10s));
  EXPECT_EQ(sent(), 0u);
  transport.send_envelope(stamped());
  ASSERT_TRUE(transport.flush(10s));
  EXPECT_EQ(sent(), 1u);
}

TEST(CrashTransportFactory, NoUsableDsnGivesTheNoOpTransport) {
  client::ClientOptions options;
  options.release = "zorv@1.0.17";
  options.dsn = "https://crash.example/42";  // no public key
  auto none = CrashTransportFactory{}(options);
  ASSERT_TRUE(none);
  EXPECT_EQ(dynamic_cast<CrashTransport*>(none.get()), nullptr);
  options.dsn = "http://k@127.0.0.1:1/42";
  auto real = CrashTransportFactory{}(options);
  EXPECT_NE(dynamic_cast<CrashTransport*>(real.get()), nullptr);
  EXPECT_EQ(client_name("zorv@1.0.17"), "zorv/1.0.17");
}

}  // namespace
}  // namespace zorv::transport
