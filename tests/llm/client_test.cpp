/*
 * Runs LlmClient against a scripted local HTTP server and checks both directions: the request that
 * went out, and the response or AppError made from the answer. StreamRequest points each
 * provider's default base at that server, swaps in a clock that logs pauses, and saves settings
 * and an OpenRouter key; TearDown puts the clock and bases back. A test queues answers first,
 * calls through send() or with_retry, and then looks at recorded requests and logged pauses.
 * RawGet needs none of that, as its calls carry a full address, and lettered_pieces supplies
 * bodies large enough to pass the read limits.
 */
#include "llm/client.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "llm/keys.hpp"
#include "llm_test_util.hpp"
#include "support/fake_http.hpp"

namespace zorv::llm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using zorv::test::BlackholeListener;
using zorv::test::BodyPiece;
using zorv::test::FakeHttpServer;
using zorv::test::FakeResponse;
using zorv::test::kForever;
using zorv::test::RecordedRequest;

// A fake clock that also keeps every pause it was asked for.
class PauseLog final : public Clock {
 public:
  SystemTime now_utc() override { return inner_.now_utc(); }
  MonoTime now_mono() override { return inner_.now_mono(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    {
      // The lock covers the log alone and is released before the inner clock is called, so
      // pauses() is not held up by a sleep in another thread.
      std::lock_guard lk(mu_);
      pauses_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    inner_.sleep_for(d);
  }
  std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lk(mu_);
    return pauses_;
  }

 private:
  FakeClock inner_{SystemTime{}};
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

const std::vector<Json> kMessages = {{{"role", "user"}, {"content", "hi"}}};
constexpr std::string_view kOwnKey = "sk-or-v1-own";

class StreamRequest : public test::LlmTest {
 protected:
  // The base fixture's set-up runs first and its tear-down last. The high effort saved here is
  // repeated in the expected payload, and the own key is what lets an OpenRouter call through at
  // all.
  void SetUp() override {
    LlmTest::SetUp();
    BaseTable bases;
    for (Provider p : kProviders) bases[p] = srv.url("/" + std::string(p.name()));
    set_default_bases(bases);
    previous_clock_ = set_clock(pauses_);
    settings({{"ai_provider", "openrouter"}, {"reasoning_effort", "high"}});
    ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, kOwnKey));
  }
  void TearDown() override {
    set_clock(previous_clock_);
    set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }

  // Fixes the system text, messages and temperature, so that a test varies only provider, key,
  // model and guard; with a null guard there is no captured route, and the provider's default base
  // is used.
  std::expected<http::Response, AppError> send(Provider provider, std::string_view key,
                                               std::string_view model = "openai/gpt-5.6-sol",
                                               const ChatRouteGuard* guard = nullptr) const {
    return client.send_stream_request(guard, provider, key, model, "sys", kMessages, 0.5F, {});
  }
  // The error of a call that must fail.
  static AppError failure(std::expected<http::Response, AppError> r) {
    // An EXPECT lets the function go on to return a value; the made-up error is there because
    // error() may not be called on an expected that holds a success.
    EXPECT_FALSE(r);
    return r ? AppError::config("(no error)") : r.error();
  }

  FakeHttpServer srv;
  LlmClient client;
  std::shared_ptr<PauseLog> pauses_ = std::make_shared<PauseLog>();

 private:
  std::shared_ptr<Clock> previous_clock_;
};

TEST_F(StreamRequest, HeadersAddressAndBodyPerProvider) {
  struct Case {
    Provider provider;
    std::string key;
    const char* path;
    std::vector<std::pair<const char*, const char*>> headers;  // nullptr value: absent
  };
  // Spaces and line ends around the first two keys must be gone from the headers, while the
  // OpenRouter key is given exactly as saved. Null entries matter as much as the values: a
  // provider must not receive a header meant for another.
  const std::vector<Case> cases = {
      {Provider::Anthropic, "  ant-key \n", "/anthropic/messages",
       {{"x-api-key", "ant-key"}, {"anthropic-version", "2023-06-01"}, {"Authorization", nullptr},
        {"HTTP-Referer", nullptr}, {"X-Title", nullptr}}},
      {Provider::Mistral, " mis-key ", "/mistral/chat/completions",
       {{"Authorization", "Bearer mis-key"}, {"x-api-key", nullptr}, {"HTTP-Referer", nullptr}, {"X-Title", nullptr}}},
      {Provider::OpenRouter, std::string(kOwnKey), "/openrouter/chat/completions",
       {{"Authorization", "Bearer sk-or-v1-own"}, {"HTTP-Referer", "https://pembrast.network"}, {"X-Title", "ZORV"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider.name()));
    srv.push(FakeResponse::text(200, "data: [DONE]\n\n"));
    const std::size_t before = srv.requests().size();
    auto response = send(c.provider, c.key);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->read_all().value(), "data: [DONE]\n\n") << "the body is left to the caller";
    ASSERT_EQ(srv.requests().size(), before + 1);
    const RecordedRequest r = srv.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    for (const auto& [name, value] : c.headers) {
      if (value) EXPECT_EQ(r.header(name), value) << name;
      else EXPECT_FALSE(r.has_header(name)) << name;
    }
    // The last argument repeats the effort saved in SetUp; the comparison is on text, so the
    // client has to send the same compact dump.
    const Json want = build_chat_payload_full(c.provider, "openai/gpt-5.6-sol", "sys", 0.5F, kMessages, {}, "high");
    EXPECT_EQ(r.body, want.dump());
  }
}

TEST_F(StreamRequest, OwnKeyAndRouteRefusalsSendNothing) {
  CapturedChatRoute hosted{CapturedChatRoute::Hosted{}};
  // This check succeeds, so a refusal with it can only come from the hosted route; the next guard
  // is the reverse, a direct route whose check fails.
  ChatRouteGuard hosted_guard{hosted, [] { return std::expected<void, AppError>{}; }};
  CapturedChatRoute direct{CapturedChatRoute::Direct{srv.url("/captured")}};
  ChatRouteGuard refusing{direct, [] { return std::expected<void, AppError>(std::unexpected(AppError::config("account changed"))); }};
  struct Case {
    const char* name;
    std::function<std::expected<http::Response, AppError>()> call;
    std::string_view message;
  };
  const Case cases[] = {
      {"another OpenRouter key saved for Anthropic", [&] { return send(Provider::Anthropic, "sk-or-v1-other"); }, kOwnOpenRouterKeyRequired},
      {"the own key padded", [&] { return send(Provider::OpenRouter, " sk-or-v1-own"); }, kOwnOpenRouterKeyRequired},
      {"OpenRouter with an empty key", [&] { return send(Provider::OpenRouter, ""); }, kOwnOpenRouterKeyRequired},
      {"dorez elsewhere", [&] { return send(Provider::OpenAI, "k", "openai/gpt-6-dorez"); }, kDorezNeedsOwnKey},
      {"hosted route", [&] { return send(Provider::Mistral, "k", "mistral/large", &hosted_guard); }, kCannotChangeTransport},
      {"guard check", [&] { return send(Provider::Mistral, "k", "mistral/large", &refusing); }, "account changed"},
  };
  for (const auto& c : cases) {
    const AppError e = failure(c.call());
    EXPECT_TRUE(e.is<app_error::Config>()) << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
  }
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(StreamRequest, TheGuardIsCheckedOnEveryAttemptAndItsAddressUsedAsIs) {
  CapturedChatRoute direct{CapturedChatRoute::Direct{srv.url("/captured/v1/chat/completions?x=1")}};
  int checks = 0;
  ChatRouteGuard guard{direct, [&] {
    ++checks;
    return std::expected<void, AppError>{};
  }};
  // Four answers are queued because kStreamRetries allows three retries after the first attempt.
  // The guard's count must match that, since its check can start to fail between attempts.
  for (int i = 0; i < 4; ++i) srv.push(FakeResponse::text(503, "busy"));
  auto result = LlmClient::with_retry(kStreamRetries, [&] { return send(Provider::Mistral, "k", "mistral/large", &guard); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().get<app_error::Server>()->status, 503);
  EXPECT_EQ(checks, 4);
  ASSERT_EQ(srv.requests().size(), 4u);
  // The captured address is already complete: nothing is appended and its query stays.
  EXPECT_EQ(srv.requests()[0].target, "/captured/v1/chat/completions?x=1");
}

TEST_F(StreamRequest, UnreadableSettingsSendNoEffort) {
  CapturedChatRoute direct{CapturedChatRoute::Direct{srv.url("/c")}};
  ChatRouteGuard guard{direct, [] { return std::expected<void, AppError>{}; }};
  srv.set_fallback([](const RecordedRequest&) { return FakeResponse::text(200, ""); });
  ASSERT_TRUE(send(Provider::OpenAI, "k", "openai/gpt-5.6-sol", &guard));
  EXPECT_EQ(Json::parse(srv.requests().back().body)["reasoning_effort"], "high");
  // A directory under the file's name makes reading fail, which differs from a file that is just
  // missing. The request must still go out, only without reasoning_effort.
  std::filesystem::remove(root() / "settings.json");
  std::filesystem::create_directory(root() / "settings.json");
  ASSERT_TRUE(send(Provider::OpenAI, "k", "openai/gpt-5.6-sol", &guard));
  EXPECT_FALSE(Json::parse(srv.requests().back().body).contains("reasoning_effort"));
}

TEST_F(StreamRequest, FailedAnswersBecomeErrorsByStatus) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "\u00e9";  // 1,000 characters, 2,000 bytes
  const std::string first_280 = body.substr(0, 560);
  struct Case {
    int status;
    const char* kind;
    std::string message;
  };
  // 401 and 402 get fixed messages in place of the body. 403 keeps the whole text where 404 and
  // 422 keep 280 characters, and 304 counts as a server error although it is below the 4xx range.
  const std::vector<Case> cases = {
      {401, "config", "Your API key was rejected (401). Double-check it's correct and pasted without extra spaces, that it's for the provider selected in Settings \u2192 AI models, and that the account is active."},
      {402, "config", "Your AI provider reports insufficient credits (402). Add credits to the account for this API key, then try again."},
      {403, "client", body},
      {422, "client", first_280},
      {404, "client", first_280},
      {429, "rate_limited", ""},
      {500, "server", ""},
      {503, "server", ""},
      {304, "server", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    srv.push(FakeResponse::text(c.status, body));
    const AppError e = failure(send(Provider::Mistral, "k", "mistral/large"));
    EXPECT_EQ(std::string(e.kind()), c.kind);
    if (const auto* client = e.get<app_error::Client>()) {
      EXPECT_EQ(client->status, c.status);
      EXPECT_EQ(client->text, c.message);
    } else if (const auto* server = e.get<app_error::Server>()) {
      EXPECT_EQ(server->status, c.status);
    } else if (const auto* limited = e.get<app_error::RateLimited>()) {
      EXPECT_EQ(limited->retry_after_ms, std::nullopt);
    } else {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_TRUE(LlmClient::classify_http_error(600, "x").is<app_error::Server>());
  EXPECT_TRUE(LlmClient::classify_http_error(199, "x").is<app_error::Server>());
}

// `total` bytes in pieces of 64 KiB, each piece of its own letter; the whole body is `*whole`.
std::vector<BodyPiece> lettered_pieces(std::size_t total, std::string* whole = nullptr) {
  std::vector<BodyPiece> out;
  // The last piece is shorter when total is not a multiple of the step. Neighbouring pieces have
  // different letters, so a read that stops in the wrong piece changes the text: two steps give a
  // run of a, then a run of b.
  for (std::size_t at = 0, n = 0; at < total; at += kMaxErrorBodyBytes, ++n) {
    out.push_back({std::string(std::min(kMaxErrorBodyBytes, total - at), static_cast<char>('a' + n % 26)), 0ms});
    if (whole) *whole += out.back().bytes;
  }
  return out;
}

// A failed answer's body is read up to kMaxErrorBodyBytes and no further: the rest of a huge
// body is never received, nor waited for when the server stalls after the limit.
TEST_F(StreamRequest, FailedAnswersReadOnlyTheStartOfTheirBody) {
  std::string small;
  FakeResponse forbidden;
  forbidden.status = 403;
  // 8 << 20 bytes are 8 MiB, or 128 pieces, of which the error text may keep the first alone.
  forbidden.body = lettered_pieces(8 << 20);
  FakeResponse stalled;
  stalled.status = 500;
  stalled.body = lettered_pieces(2 * kMaxErrorBodyBytes);
  // The two pieces before this one already exceed the limit, so a client that reads on to the end
  // would hang here.
  stalled.body.push_back({"never sent", kForever});
  FakeResponse short_one;
  short_one.status = 403;
  short_one.body = lettered_pieces(kMaxErrorBodyBytes - 1, &small);
  std::string prefix;
  (void)lettered_pieces(kMaxErrorBodyBytes, &prefix);
  struct Case {
    FakeResponse response;
    std::optional<std::string> text;  // none: a Server error
  };
  const std::vector<Case> cases = {{forbidden, prefix}, {stalled, std::nullopt}, {short_one, small}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.status);
    srv.push(c.response);
    const AppError e = failure(send(Provider::Mistral, "k", "mistral/large"));
    if (!c.text) {
      EXPECT_TRUE(e.is<app_error::Server>()) << e.message();
    } else if (const auto* client = e.get<app_error::Client>()) {
      EXPECT_EQ(client->text.size(), c.text->size());
      EXPECT_EQ(client->text, *c.text);
    } else {
      ADD_FAILURE() << e.message();
    }
  }
  // The stalled answer has no end of its own, so the server is stopped before the fixture is taken
  // down.
  srv.stop();
}

TEST_F(StreamRequest, RateLimitsAreRetriedWithGrowingPauses) {
  srv.set_fallback([](const RecordedRequest&) {
    FakeResponse r = FakeResponse::text(429, "slow down");
    // The header is sent but has no effect: retry_after_ms stays empty and the pauses follow the
    // client's own steps.
    r.headers.emplace_back("Retry-After", "30");
    return r;
  });
  auto result = LlmClient::with_retry(kStreamRetries, [&] { return send(Provider::Mistral, "k", "mistral/large"); });
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<app_error::RateLimited>());
  EXPECT_EQ(result.error().get<app_error::RateLimited>()->retry_after_ms, std::nullopt);
  EXPECT_EQ(srv.requests().size(), 4u);
  const auto p = pauses_->pauses();
  ASSERT_EQ(p.size(), 3u);
  // Each step doubles, and up to 249 ms may come on top: the second pause lies between 1000 and
  // 1249 ms. Three pauses go with four requests, as none follows the last failure.
  const std::chrono::milliseconds base[] = {500ms, 1000ms, 2000ms};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(p[i], base[i]);
    EXPECT_LE(p[i], base[i] + 249ms);
  }
  // A rate limit that names its own pause waits that long.
  EXPECT_EQ(LlmClient::retry_pause(AppError(app_error::RateLimited{7000}), 0) / 1000ms, 7);
}

TEST_F(StreamRequest, OnlyTransientFailuresAreRetried) {
  srv.set_fallback([](const RecordedRequest&) { return FakeResponse::text(401, "no"); });
  auto rejected = LlmClient::with_retry(kStreamRetries, [&] { return send(Provider::Mistral, "k", "mistral/large"); });
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(rejected.error().is<app_error::Config>());
  EXPECT_EQ(srv.requests().size(), 1u);
  EXPECT_TRUE(pauses_->pauses().empty());

  int attempts = 0;
  // with_retry is not bound to HTTP: this callable returns an int, fails twice with a Stream error
  // and succeeds on the third attempt.
  auto succeeded = LlmClient::with_retry(kStreamRetries, [&]() -> std::expected<int, AppError> {
    if (++attempts < 3) return std::unexpected(AppError(app_error::Stream{"cut"}));
    return attempts;
  });
  EXPECT_EQ(succeeded.value(), 3);
}

TEST_F(StreamRequest, ABlackHoleConnectIsARetriedTimeOut) {
  BlackholeListener blackhole;
  http::ClientOptions options = LlmClient::default_options();
  // The connect stays unanswered, so each of the four attempts lasts the full time-out; 150 ms
  // keeps that near 600 ms in all.
  options.connect_timeout = 150ms;
  const LlmClient quick(options);
  CapturedChatRoute direct{CapturedChatRoute::Direct{"http://127.0.0.1:" + std::to_string(blackhole.port()) + "/v1"}};
  ChatRouteGuard guard{direct, [] { return std::expected<void, AppError>{}; }};
  auto result = LlmClient::with_retry(kStreamRetries, [&] {
    return quick.send_stream_request(&guard, Provider::Mistral, "k", "mistral/large", "", kMessages, 0.5F, {});
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<app_error::Network>());
  EXPECT_EQ(result.error().get<app_error::Network>()->text, "request timeout");
  EXPECT_EQ(pauses_->pauses().size(), 3u);
}

TEST_F(StreamRequest, AKeyIsNotCarriedToAnotherOrigin) {
  FakeHttpServer elsewhere;
  // A second server has another port and thus another origin. 307 keeps method and body, so
  // following it would hand on the whole request; instead the status itself is returned as a
  // Server error.
  srv.push(FakeResponse::redirect(307, elsewhere.url("/steal")));
  const AppError e = failure(send(Provider::Anthropic, "ant-key"));
  ASSERT_TRUE(e.is<app_error::Server>());
  EXPECT_EQ(e.get<app_error::Server>()->status, 307);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(StreamRequest, CancellingEndsTheWaitForTheAnswer) {
  FakeResponse stalled = FakeResponse::text(200, "");
  stalled.stall_before_headers = kForever;
  srv.push(stalled);
  CancelSource source;
  std::thread canceller([&] {
    // Waiting for the request makes sure the cancel lands during the wait for headers and not
    // before the send.
    srv.wait_for_requests(1, 10s);
    source.cancel();
  });
  auto result = client.send_stream_request(nullptr, Provider::Mistral, "k", "mistral/large", "", kMessages, 0.5F, {}, source.token());
  // Joined before the assertions: a failed ASSERT returns, and destroying a thread that is still
  // joinable ends the process.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<app_error::Network>());
  srv.stop();
}

class RawGet : public test::LlmTest {
 protected:
  FakeHttpServer srv;
};

TEST_F(RawGet, StatusesAreDataAndBlankKeysSendNoAuthorization) {
  // Answers are served in the order they are pushed: the 404 goes to the call with the blank key,
  // the 200 to the one whose key is trimmed to k1. A 404 is a result with success false, not an
  // error.
  srv.push(FakeResponse::text(404, "missing"));
  srv.push(FakeResponse::text(200, "{\"data\":[]}"));
  const LlmClient client;
  auto missing = client.raw_get("   ", srv.url("/v1/models"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->success);
  EXPECT_EQ(missing->body, "missing");
  auto found = client.raw_get(" k1 ", srv.url("/v1/models"));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->success);
  EXPECT_EQ(found->body, "{\"data\":[]}");
  const auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer k1");
  for (const char* absent : {"x-api-key", "anthropic-version", "HTTP-Referer", "X-Title"})
    EXPECT_FALSE(requests[1].has_header(absent)) << absent;
}

TEST_F(RawGet, OnlyAFailedStatusHasItsBodyCut) {
  std::string prefix;
  (void)lettered_pieces(kMaxErrorBodyBytes, &prefix);
  std::string whole;
  FakeResponse found;
  found.body = lettered_pieces(3 * kMaxErrorBodyBytes, &whole);
  FakeResponse missing;
  missing.status = 404;
  missing.body = lettered_pieces(8 << 20);
  srv.push(found);
  srv.push(missing);
  const LlmClient client;
  auto ok = client.raw_get("k", srv.url("/v1/models"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->body, whole);
  auto failed = client.raw_get("k", srv.url("/v1/models"));
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->status, 404);
  EXPECT_EQ(failed->body.size(), prefix.size());
  EXPECT_EQ(failed->body, prefix);
}

// A successful body is read up to kMaxRawGetBodyBytes; a longer one is a failed read: the
// status stays, the body is empty.
TEST_F(RawGet, ASuccessfulBodyIsReadUpToItsCap) {
  std::string whole;
  FakeResponse at_cap;
  at_cap.body = lettered_pieces(kMaxRawGetBodyBytes, &whole);
  FakeResponse over = at_cap;
  over.body.push_back({"!", 0ms});
  srv.push(at_cap);
  srv.push(over);
  const LlmClient client;
  auto read = client.raw_get("k", srv.url("/v1/models"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->success);
  // Compared as a bool so that a mismatch prints the size and not two huge bodies.
  EXPECT_TRUE(read->body == whole) << read->body.size();
  auto refused = client.raw_get("k", srv.url("/v1/models"));
  ASSERT_TRUE(refused) << refused.error().message();
  // success follows the status, not the read: it stays true although the body was dropped whole
  // and not cut.
  EXPECT_TRUE(refused->success);
  EXPECT_EQ(refused->status, 200);
  EXPECT_EQ(refused->body, "");
}

TEST_F(RawGet, AStalledServerEndsAtTheTimeOut) {
  FakeResponse stalled = FakeResponse::text(200, "");
  stalled.stall_before_headers = kForever;
  srv.push(stalled);
  // The second argument sets the 200 ms after which the call gives up. The server does take the
  // request here, so a connect time-out alone would not end the wait.
  const LlmClient client(LlmClient::default_options(), 200ms);
  auto result = client.raw_get("k", srv.url("/v1/models"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<app_error::Network>());
  srv.stop();
}

}  // namespace
}  // namespace zorv::llm
