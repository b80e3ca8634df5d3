// LlmClient::raw_post: the headers and exact body it sends, the own-key rule for keys of
// OpenRouter form, statuses as data with bodies read as raw_get reads them, transport failures,
// its bounds (the raw_get bound without a time-out, a token's deadline) and no redirect to
// another origin.
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "core/cancel.hpp"
#include "core/text.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "llm_test_util.hpp"
#include "support/fake_http.hpp"

namespace zorv::llm {
namespace {

using namespace std::chrono_literals;
using zorv::test::FakeHttpServer;
using zorv::test::FakeResponse;
using zorv::test::kForever;

constexpr std::string_view kRawPostOwnKey = "sk-or-v1-mine";

class RawPost : public test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    settings({{"ai_provider", "openai"}});
    ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, kRawPostOwnKey));
  }

  static nlohmann::json raw_post_body() {
    return nlohmann::json{{"model", "embedding-3"}, {"input", "abc \u00e9"}};
  }

  FakeHttpServer srv;
};

TEST_F(RawPost, SendsTheTrimmedKeyAndTheCompactBodyAndAnswersStatusesAsData) {
  srv.push(FakeResponse::text(200, "{\"data\":[]}"));
  srv.push(FakeResponse::text(401, "bad key"));
  const LlmClient client;
  auto ok = client.raw_post(srv.url("/v4/embeddings"), "  k1 \n", raw_post_body());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"data\":[]}");
  auto refused = client.raw_post(srv.url("/v4/embeddings"), "k2", raw_post_body());
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "bad key");

  const auto requests = srv.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v4/embeddings");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, "{\"input\":\"abc \u00e9\",\"model\":\"embedding-3\"}");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer k2");
  for (const char* absent : {"x-api-key", "HTTP-Referer", "X-Title"})
    EXPECT_FALSE(requests[0].has_header(absent)) << absent;
}

// A key of OpenRouter form goes out only when it is the user's own saved key; another is refused
// before anything is sent, whatever the address.
TEST_F(RawPost, AKeyOfOpenRouterFormMustBeTheUsersOwn) {
  srv.set_fallback([](const zorv::test::RecordedRequest&) { return FakeResponse::text(200, "{}"); });
  const LlmClient client;
  const struct {
    const char* key;
    bool sent;
  } cases[] = {
      {"sk-or-v1-mine", true},
      {"  sk-or-v1-mine  ", true},
      {"sk-or-v1-someone-else", false},
      {" sk-or-x", false},
      {"sk-or-", false},
      {"sk-o", true},  // too short for the form: an ordinary key
  };
  std::size_t expected_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto result = client.raw_post(srv.url("/embeddings"), c.key, raw_post_body());
    if (c.sent) {
      ASSERT_TRUE(result) << result.error().message();
      ++expected_requests;
      EXPECT_EQ(srv.requests().back().header("Authorization"),
                "Bearer " + std::string(text::trim(c.key)));
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is<app_error::Config>());
      EXPECT_EQ(result.error().message(), kOwnOpenRouterKeyRequired);
    }
    EXPECT_EQ(srv.requests().size(), expected_requests);
  }
}

// Bodies are read as raw_get reads them: a failed status keeps the head of its body, a successful
// one is whole up to the cap and empty beyond it.
TEST_F(RawPost, RepliesAreReadUpToTheirCaps) {
  FakeResponse at_cap;
  at_cap.body = {{std::string(kMaxRawGetBodyBytes, 'a'), 0ms}};
  FakeResponse over = at_cap;
  over.body.push_back({"!", 0ms});
  FakeResponse failed;
  failed.status = 500;
  failed.body = {{std::string(kMaxErrorBodyBytes, 'e'), 0ms}, {std::string(1 << 20, 'f'), 0ms}};
  srv.push(at_cap);
  srv.push(over);
  srv.push(failed);
  const LlmClient client;
  auto whole = client.raw_post(srv.url("/e"), "k", raw_post_body());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), kMaxRawGetBodyBytes);
  auto beyond = client.raw_post(srv.url("/e"), "k", raw_post_body());
  ASSERT_TRUE(beyond) << beyond.error().message();
  EXPECT_TRUE(beyond->success);
  EXPECT_EQ(beyond->body, "");
  auto error = client.raw_post(srv.url("/e"), "k", raw_post_body());
  ASSERT_TRUE(error) << error.error().message();
  EXPECT_EQ(error->status, 500);
  EXPECT_EQ(error->body, std::string(kMaxErrorBodyBytes, 'e'));
}

// A server that never answers keeps the caller no longer than the raw_get bound, a token's
// deadline or an explicit time-out, whichever comes first; a refused connection is a Network
// error at once. Bounds are generous: this checks that the wait ends, not how fast.
TEST_F(RawPost, EveryWaitIsBoundedAndTransportFailuresAreNetworkErrors) {
  FakeResponse stalled = FakeResponse::text(200, "{}");
  stalled.stall_before_headers = kForever;
  srv.set_fallback([stalled](const zorv::test::RecordedRequest&) { return stalled; });
  const LlmClient short_bound(LlmClient::default_options(), 200ms);
  const LlmClient client;
  const auto closed_port = zorv::test::closed_loopback_port();
  const struct {
    const char* label;
    std::function<std::expected<RawPostResult, AppError>()> call;
  } cases[] = {
      {"the raw_get bound", [&] { return short_bound.raw_post(srv.url("/e"), "k", raw_post_body()); }},
      {"a deadline", [&] {
         const CancelSource deadline = CancelSource::with_timeout(CancelToken::never(), 200ms);
         return client.raw_post(srv.url("/e"), "k", raw_post_body(), deadline.token());
       }},
      {"a time-out", [&] {
         return client.raw_post(srv.url("/e"), "k", raw_post_body(), CancelToken::never(), 200ms);
       }},
      {"a refused connection", [&] {
         return client.raw_post("http://127.0.0.1:" + std::to_string(closed_port.port()) + "/e",
                                "k", raw_post_body());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto started = std::chrono::steady_clock::now();
    auto result = c.call();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<app_error::Network>()) << result.error().message();
    EXPECT_FALSE(result.error().message().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
  srv.stop();
}

TEST_F(RawPost, NeverFollowsARedirectToAnotherOrigin) {
  FakeHttpServer elsewhere;
  srv.push(FakeResponse::redirect(307, elsewhere.url("/steal")));
  const LlmClient client;
  auto result = client.raw_post(srv.url("/e"), "secret-key", raw_post_body());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->status, 307);
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace zorv::llm
