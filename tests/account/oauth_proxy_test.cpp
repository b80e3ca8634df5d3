// The maker's server proxy against a fake server: the order of the checks, the headers it
// sends, the share intent and its echo, and how answers become results.
#include "account/oauth_loopback.hpp"

#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/http.hpp"
#include "net/url.hpp"
#include "support/fake_http.hpp"

namespace zorv::oauth_loopback {
namespace {

constexpr const char* kIntent = "123e4567-e89b-42d3-a456-426614174000";

// The error's own text, without the kind or status its message adds.
std::string text_of(const AppError& e) {
  if (const auto* c = e.get<app_error::Client>()) return c->text;
  if (const auto* n = e.get<app_error::Network>()) return n->text;
  return e.message();
}

class ServerProxyTest : public ::testing::Test {
 protected:
  std::expected<std::string, AppError> send(ServerRequest req) {
    return zorv_server_request(req, [this]() -> std::expected<std::string, AppError> {
      ++base_reads_;
      return base_;
    });
  }
  static ServerRequest get(std::string path) {
    ServerRequest r;
    r.method = "GET";
    r.path = std::move(path);
    return r;
  }
  static ServerRequest share(std::optional<std::string> intent) {
    ServerRequest r;
    r.method = "POST";
    r.path = "/shares/idempotent";
    r.body = "{}";
    r.share_intent = std::move(intent);
    return r;
  }
  static test::FakeResponse echoed(int status, std::string body, std::string intent) {
    auto r = test::FakeResponse::text(status, std::move(body));
    r.headers.push_back({"x-zorv-share-intent", std::move(intent)});
    return r;
  }

  test::FakeHttpServer server_;
  std::string base_ = server_.url("");
  int base_reads_ = 0;
};

TEST_F(ServerProxyTest, RefusalsComeInTheirOrderBeforeAnyRequest) {
  struct Case {
    std::string method, path;
    std::optional<std::string> intent;
    std::string text;
    bool base_read;
  };
  const std::vector<Case> cases = {
      {"BOGUS", "/workspaces/../x", std::nullopt, "invalid zorv-server path", false},
      {"GET", "workspaces", std::nullopt, "invalid zorv-server path", false},
      {"GET", "   ", std::nullopt, "invalid zorv-server path", false},
      {"GET", "", std::nullopt, "invalid zorv-server path", false},
      {"GET", "/a\nb", std::nullopt, "invalid zorv-server path", false},
      {"GET", "/a\rb", std::nullopt, "invalid zorv-server path", false},
      {"HEAD", "/x", std::string(kIntent), "unsupported HTTP method: HEAD", true},
      {" options ", "/x", std::nullopt, "unsupported HTTP method: OPTIONS", true},
      {"GET", "/shares/idempotent", std::string(kIntent),
       "share intent is only valid for POST /shares/idempotent", true},
      {"POST", "/shares/idempotent/x", std::string(kIntent),
       "share intent is only valid for POST /shares/idempotent", true},
      {"GET", "/x", std::string("   "), "share intent is only valid for POST /shares/idempotent", true},
      {"POST", "/shares/idempotent", std::string("   "), "invalid share intent", true},
      {"POST", "/shares/idempotent", std::string("123E4567-E89B-42D3-A456-426614174000"),
       "invalid share intent", true},
      {"POST", "/shares/idempotent", std::string("123e4567-e89b-42d3-c456-426614174000"),
       "invalid share intent", true},
      {"POST", "/shares/idempotent", std::string("123e4567-e89b-32d3-a456-426614174000"),
       "invalid share intent", true},
      {"POST", "/shares/idempotent", std::string("123e4567-e89b-42d3-a456-42661417400"),
       "invalid share intent", true},
  };
  for (const auto& c : cases) {
    base_reads_ = 0;
    ServerRequest r;
    r.method = c.method;
    r.path = c.path;
    r.share_intent = c.intent;
    const auto got = send(r);
    ASSERT_FALSE(got) << c.path;
    EXPECT_TRUE(got.error().is<app_error::Config>()) << c.path;
    EXPECT_EQ(got.error().message(), c.text) << c.method << " " << c.path;
    EXPECT_EQ(base_reads_ > 0, c.base_read) << c.method << " " << c.path;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ServerProxyTest, TheBaseUrlErrorComesAfterThePathAndBeforeTheMethod) {
  const auto failing = [] () -> std::expected<std::string, AppError> {
    return std::unexpected(AppError::config("settings unreadable"));
  };
  ServerRequest r = get("/x");
  r.method = "HEAD";
  EXPECT_EQ(zorv_server_request(r, failing).error().message(), "settings unreadable");
  r.path = "x";
  EXPECT_EQ(zorv_server_request(r, failing).error().message(), "invalid zorv-server path");
}

// The bearer goes over https or to this machine only: a plain-http server elsewhere gets no
// request that would carry it, and a request without a bearer still goes.
TEST_F(ServerProxyTest, ABearerNeverGoesOverPlainHttpBeyondThisMachine) {
  test::CountingListener elsewhere("0.0.0.0");
  const std::string port = std::to_string(elsewhere.port());
  std::vector<std::string> plain = {"http://0.0.0.0:" + port, "http://[::ffff:127.0.0.1]:" + port};
  for (const std::string& own : test::own_non_loopback_addresses(AF_INET))
    plain.push_back("http://" + own + ":" + port + "/");
  ServerRequest with_bearer = get("/workspaces");
  with_bearer.bearer = "session-token";
  for (const std::string& base : plain) {
    base_ = base;
    const auto got = send(with_bearer);
    ASSERT_FALSE(got) << base;
    EXPECT_TRUE(got.error().is<app_error::Config>()) << base;
    EXPECT_EQ(got.error().message(), url::kPlainHttpRefusal) << base;
  }
  EXPECT_EQ(elsewhere.received().size(), 0u);

  base_ = "http://0.0.0.0:" + port;
  EXPECT_FALSE(send(get("/public")));  // sent, and the listener closes it unanswered
  ASSERT_EQ(elsewhere.received().size(), 1u);
  EXPECT_TRUE(elsewhere.received()[0].starts_with("GET /public HTTP/1.1\r\n"));
  EXPECT_EQ(elsewhere.received()[0].find("Authorization"), std::string::npos);

  base_ = server_.url("");
  server_.push(test::FakeResponse::text(200, "ok"));
  EXPECT_EQ(send(with_bearer).value_or("<error>"), "ok");
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), "Bearer session-token");
}

TEST_F(ServerProxyTest, HeadersGoInOrderAndOnlyWhenNotBlank) {
  server_.push(test::FakeResponse::text(200, "ok"));
  ServerRequest r = get("  /workspaces  ");
  r.method = " patch ";
  r.bearer = "  tok  ";
  r.client_version = "1.2.3\r\n";
  r.client_platform = "li\nnux";
  r.body = R"({"a":1})";
  ASSERT_EQ(send(r).value(), "ok");

  server_.push(test::FakeResponse::text(200, ""));
  ServerRequest bare = get("/x");
  bare.bearer = "   ";
  bare.client_version = "\r\n  \n";
  ASSERT_EQ(send(bare).value(), "");

  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PATCH");
  EXPECT_EQ(reqs[0].target, "/workspaces");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("X-Zorv-Client-Version"), "1.2.3");
  EXPECT_EQ(reqs[0].header("X-Zorv-Client-Platform"), "linux");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");

  EXPECT_FALSE(reqs[1].has_header("Authorization"));
  EXPECT_FALSE(reqs[1].has_header("X-Zorv-Client-Version"));
  EXPECT_FALSE(reqs[1].has_header("X-Zorv-Client-Platform"));
  EXPECT_FALSE(reqs[1].has_header("Content-Type"));
}

TEST_F(ServerProxyTest, AnEmptyBodyIsSentWithItsContentType) {
  server_.push(test::FakeResponse::text(200, "x"));
  ServerRequest r = get("/x");
  r.method = "POST";
  r.body = "";
  ASSERT_TRUE(send(r));
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(ServerProxyTest, ABearerHoldingALineBreakIsANetworkErrorAndNothingIsSent) {
  ServerRequest r = get("/x");
  r.bearer = "abc\r\nX-Evil: 1";
  const auto got = send(r);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is<app_error::Network>());
  EXPECT_TRUE(text_of(got.error()).starts_with("zorv-server: ")) << got.error().message();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ServerProxyTest, ABaseEndingInSlashesIsJoinedWithAPathAndQuery) {
  base_ = server_.url("") + "//";
  server_.push(test::FakeResponse::text(200, "q"));
  ASSERT_EQ(send(get("/a?b=1")).value(), "q");
  EXPECT_EQ(server_.requests().at(0).target, "/a?b=1");
}

TEST_F(ServerProxyTest, TheShareIntentEchoIsCheckedBeforeTheStatus) {
  // Sent trimmed, confirmed: the answer's body.
  server_.push(echoed(201, R"({"id":"s"})", kIntent));
  ASSERT_EQ(send(share(std::string("  ") + kIntent + " ")).value(), R"({"id":"s"})");
  EXPECT_EQ(server_.requests().at(0).header("X-Zorv-Share-Intent"), kIntent);

  // A 500 without the echo, and a 200 with another value, are not confirmations.
  server_.push(test::FakeResponse::text(500, "boom"));
  server_.push(echoed(200, "{}", "123e4567-e89b-42d3-a456-426614174001"));
  for (int i = 0; i < 2; ++i) {
    const auto got = send(share(std::string(kIntent)));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is<app_error::Network>());
    EXPECT_EQ(text_of(got.error()), "zorv-server did not confirm the share replay intent");
  }
  // Confirmed but failing: the status decides then.
  server_.push(echoed(409, "taken", kIntent));
  const auto conflict = send(share(std::string(kIntent)));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().get<app_error::Client>()->status, 409);
  EXPECT_EQ(text_of(conflict.error()), "taken");
}

TEST_F(ServerProxyTest, FailingStatusesCarryAnExcerptOrTheReasonPhrase) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {404, "", "Not Found"},
      {400, std::string(1000, 'x'), std::string(400, 'x')},
      {599, "", "error"},
      {503, "down", "down"},
  };
  for (const auto& c : cases) {
    server_.push(test::FakeResponse::text(c.status, c.body));
    const auto got = send(get("/x"));
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is<app_error::Client>()) << c.status;
    EXPECT_EQ(got.error().get<app_error::Client>()->status, c.status);
    EXPECT_EQ(text_of(got.error()), c.text);
  }
  // Only the head of a failed answer is read: a body that never ends does not hold it back.
  server_.push(test::FakeResponse::endless(400, std::string(http::kMaxErrorBodyBytes, 'x')));
  const auto endless = send(get("/x"));
  ASSERT_FALSE(endless);
  EXPECT_EQ(text_of(endless.error()), std::string(400, 'x'));
  server_.push(test::FakeResponse::text(204, ""));
  EXPECT_EQ(send(get("/x")).value(), "");
}

TEST_F(ServerProxyTest, TheBodyIsDecodedByItsCharset) {
  auto latin = test::FakeResponse::text(200, "caf\xE9");
  latin.content_type = "text/plain; charset=ISO-8859-1";
  server_.push(latin);
  EXPECT_EQ(send(get("/x")).value(), "caf\xC3\xA9");
  auto unknown = test::FakeResponse::text(200, "caf\xE9");
  unknown.content_type = "text/plain; charset=x-no-such-set";
  server_.push(unknown);
  EXPECT_EQ(send(get("/x")).value(), "caf\xEF\xBF\xBD");
}

TEST_F(ServerProxyTest, ACrossOriginRedirectWithABearerIsNotFollowed) {
  test::FakeHttpServer elsewhere;
  server_.push(test::FakeResponse::redirect(302, "http://localhost:" +
                                                     std::to_string(elsewhere.port()) + "/steal"));
  ServerRequest r = get("/x");
  r.bearer = "secret";
  const auto got = send(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().get<app_error::Client>()->status, 302);
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
}  // namespace zorv::oauth_loopback
