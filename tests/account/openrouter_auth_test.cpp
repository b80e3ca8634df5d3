// The OpenRouter connection: the PKCE pair and the authorisation URL, the callback's code, and
// whole connections against a fake key exchange with a real TCP client as the browser.
#include "account/openrouter_auth.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/provider_keys.hpp"
#include "account/secret_store.hpp"
#include "net/http.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::openrouter_auth {
namespace {

using OrderedJson = nlohmann::ordered_json;
constexpr std::uint64_t kConnectGen = 41;
constexpr std::string_view kIssuedKey = "sk-or-v1-0123456789abcdef";

// The browser: one request, the whole answer.
std::string browser_get(std::uint16_t port, std::string_view target) {
  const int fd = zorv::test::loopback_connect(port);
  if (fd < 0) return "(no connection)";
  const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The value of a query parameter of the authorisation URL.
std::string url_param(const std::string& url, const std::string& name) {
  const auto at = url.find(name + "=");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 1;
  return url.substr(start, url.find('&', start) - start);
}

std::uint16_t callback_port(const std::string& url) {
  const std::string cb = url_param(url, "callback_url");
  const std::string prefix = "http%3A%2F%2F127.0.0.1%3A";
  if (!cb.starts_with(prefix)) return 0;
  return static_cast<std::uint16_t>(std::stoi(cb.substr(prefix.size())));
}

std::string client_text(const AppError& e) {
  if (const auto* c = e.get<app_error::Client>()) return c->text;
  return e.message();
}

TEST(OpenRouterPkce, MatchesTheRfcExampleAndHasTheRightShape) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto pair = generate_pkce_pair();
  ASSERT_TRUE(pair);
  for (const std::string* s : {&pair->verifier, &pair->challenge}) {
    EXPECT_EQ(s->size(), 43u);
    EXPECT_EQ(s->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_EQ(pair->challenge, pkce_challenge(pair->verifier));
  EXPECT_EQ(authorize_url(kWebBase, "http://127.0.0.1:1422/auth/callback", "CH"),
            "https://openrouter.ai/auth?callback_url=http%3A%2F%2F127.0.0.1%3A1422%2Fauth%2F"
            "callback&code_challenge=CH&code_challenge_method=S256");
}

TEST(OpenRouterCallback, FindsTheFirstNonEmptyCode) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"GET /auth/callback?code=abc%2B1+2 HTTP/1.1", "abc+1 2"},
      {"GET /auth/callback?state=x&code=&code=good HTTP/1.1", "good"},
      {"GET /auth/callback?code=a&code=b HTTP/1.1", "a"},
      {"GET /?code=a?b HTTP/1.1", "a"},
      {"GET /?code=%zz%4 HTTP/1.1", "%zz%4"},
      {"GET /auth/callback HTTP/1.1", std::nullopt},
      {"GET", std::nullopt},
      {"GET /?code HTTP/1.1", std::nullopt},
  };
  for (const auto& [line, code] : cases)
    EXPECT_EQ(parse_callback_code(line + "\r\n"), code) << line;
}

// ---------------------------------------------------------------------------------------------

class OpenRouterConnectTest : public test::TempRootTest {
 protected:
  OpenRouterConnectTest() {
    workspace::install_settings_services();
    account_boundary::set_generation_for_testing(kConnectGen);
    exchange.set_fallback([this](const test::RecordedRequest& r) {
      const auto body = OrderedJson::parse(r.body, nullptr, false);
      std::vector<std::string> keys;
      if (body.is_object())
        for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
      exchange_ok = r.method == "POST" && r.path == "/api/v1/auth/keys" &&
                    keys == std::vector<std::string>{"code", "code_challenge_method",
                                                     "code_verifier"} &&
                    body["code_challenge_method"] == "S256" &&
                    pkce_challenge(body["code_verifier"].get<std::string>()) == last_challenge;
      sent_code = body.value("code", "");
      if (on_exchange) on_exchange();
      return reply;
    });
  }
  ~OpenRouterConnectTest() override {
    flow.reset();
    rt.shutdown();
  }

  ConnectOptions options() {
    ConnectOptions o;
    o.web_base = "http://127.0.0.1:" + std::to_string(exchange.port());
    o.preferred_port = preferred;
    o.active_org = [this]() -> std::expected<std::optional<std::string>, AppError> {
      std::lock_guard lk(mu);
      return active;
    };
    return o;
  }
  void set_active(std::optional<std::string> org) {
    std::lock_guard lk(mu);
    active = std::move(org);
  }
  std::expected<std::string, AppError> begin(std::optional<std::string_view> org = std::nullopt,
                                             std::optional<std::uint64_t> secs = 60) {
    auto url = flow->begin(secs, org, kConnectGen);
    if (url) last_challenge = url_param(*url, "code_challenge");
    return url;
  }
  // Begin, the browser's visit with `code`, then finish.
  std::expected<ConnectedKey, AppError> connect(std::optional<std::string_view> org = std::nullopt,
                                                std::string* page = nullptr) {
    auto url = begin(org);
    if (!url) return std::unexpected(url.error());
    auto done = std::async(std::launch::async, [this] { return flow->finish(60); });
    const std::string answer = browser_get(callback_port(*url), "/auth/callback?code=the-code");
    if (page) *page = answer;
    return done.get();
  }
  std::optional<std::string> stored(std::string_view account) {
    auto r = account::get_secret_ns_in(root(), account::kWorkspaceNamespace, account);
    return r ? *r : std::nullopt;
  }
  static test::FakeResponse key_reply(std::string body, int status = 200) {
    auto r = test::FakeResponse::text(status, std::move(body));
    r.content_type = "application/json";
    return r;
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2}};
  test::FakeHttpServer exchange;
  std::uint16_t preferred = zorv::test::free_loopback_port();
  std::mutex mu;
  std::optional<std::string> active;
  std::string last_challenge;
  std::string sent_code;
  std::atomic<bool> exchange_ok{false};
  std::function<void()> on_exchange;
  test::FakeResponse reply =
      key_reply(OrderedJson{{"key", "  " + std::string(kIssuedKey) + " "}}.dump());
  std::unique_ptr<OpenRouterConnect> flow = std::make_unique<OpenRouterConnect>(
      oauth_loopback::TaskRuntime{&rt.blocking(), &rt.timers(), rt.shutdown_token()}, options());
};

TEST_F(OpenRouterConnectTest, ConnectsAndStoresThePersonalKeyTrimmed) {
  std::string page;
  auto key = connect("  ", &page);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(exchange_ok);
  EXPECT_EQ(sent_code, "the-code");
  EXPECT_EQ(key->provider, "openrouter");
  EXPECT_EQ(key->source, "openrouter.ai sign-in");
  EXPECT_EQ(key->masked, account::mask_key(kIssuedKey));
  EXPECT_EQ(stored("openrouter_api_key"), std::string(kIssuedKey));
  auto own = account::saved_openrouter_key(std::nullopt);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, std::string(kIssuedKey));
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("<h1>Connected to OpenRouter</h1>"), std::string::npos);
  EXPECT_NE(page.find("<title>ZORV</title>"), std::string::npos);
  EXPECT_NE(page.find("window.close()},800)"), std::string::npos);
  // The connection is used up.
  auto again = flow->finish(1);
  ASSERT_FALSE(again);
  EXPECT_EQ(client_text(again.error()), std::string(kNothingPending));
}

TEST_F(OpenRouterConnectTest, RefusedOrUnusableExchangesStoreNothing) {
  struct Case {
    test::FakeResponse reply;
    std::string kind;
    std::uint16_t status;
    std::string text;
  };
  const std::string long_body(300, 'x');
  const Case cases[] = {
      {key_reply("", 401), "client", 401, "OpenRouter rejected the sign-in code — try again."},
      {key_reply(long_body, 403), "client", 403,
       "OpenRouter sign-in failed: " + long_body.substr(0, 200)},
      // Only the head of a refusal is read: a body that never ends does not hold it back.
      {test::FakeResponse::endless(403, std::string(http::kMaxErrorBodyBytes, 'x')), "client", 403,
       "OpenRouter sign-in failed: " + long_body.substr(0, 200)},
      {key_reply("{}"), "server", 502, ""},
      {key_reply(R"({"key":"   "})"), "server", 502, ""},
      {key_reply(R"({"key":7})"), "server", 502, ""},
      {key_reply("not json"), "server", 502, ""},
      // A redirect to another origin is the final answer: nothing follows it there.
      {test::FakeResponse::redirect(307, "http://localhost:1/api/v1/auth/keys"), "client", 307,
       "OpenRouter rejected the sign-in code — try again."},
  };
  for (const Case& c : cases) {
    reply = c.reply;
    auto key = connect();
    ASSERT_FALSE(key);
    EXPECT_STREQ(key.error().kind(), c.kind.c_str()) << c.reply.status << key.error().message();
    if (const auto* client = key.error().get<app_error::Client>()) {
      EXPECT_EQ(client->status, c.status);
      EXPECT_EQ(client->text, c.text);
    }
    if (const auto* server = key.error().get<app_error::Server>()) {
      EXPECT_EQ(server->status, c.status);
    }
    EXPECT_EQ(stored("openrouter_api_key"), std::nullopt);
  }
}

TEST_F(OpenRouterConnectTest, OrganisationKeysFollowTheActiveWorkspace) {
  // Not the active organisation (or none active): refused before anything is pending.
  auto refused = begin("o1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(client_text(refused.error()), std::string(kOnlyActiveWorkspace));
  set_active("o2");
  EXPECT_FALSE(begin("o1"));

  set_active("o1");
  auto key = connect(" o1 ");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(stored("openrouter_api_key__o1"), std::string(kIssuedKey));
  EXPECT_EQ(stored("openrouter_api_key"), std::nullopt);

  // The workspace changes while the browser is away: the exchanged key goes nowhere.
  on_exchange = [this] { set_active("o2"); };
  account::delete_secret("openrouter_api_key__o1").value();
  auto changed = connect("o1");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().get<app_error::Client>()->status, 409);
  EXPECT_EQ(client_text(changed.error()), std::string(kWorkspaceChanged));
  EXPECT_EQ(stored("openrouter_api_key__o1"), std::nullopt);
}

TEST_F(OpenRouterConnectTest, AnAccountTransitionMeanwhileStoresNothing) {
  on_exchange = [] { auto t = account_boundary::begin_transition(); };
  auto key = connect();
  ASSERT_FALSE(key);
  EXPECT_STREQ(key.error().kind(), "config");
  EXPECT_NE(key.error().message().find("account changed"), std::string::npos);
  EXPECT_EQ(stored("openrouter_api_key"), std::nullopt);
  // A begin for the old generation is refused too, and binds nothing it keeps.
  auto stale = begin();
  ASSERT_FALSE(stale);
  EXPECT_TRUE(oauth_loopback::Listener::bind(preferred));
}

TEST_F(OpenRouterConnectTest, ACallbackWithoutACodeEndsTheAttempt) {
  auto url = begin();
  ASSERT_TRUE(url);
  auto done = std::async(std::launch::async, [this] { return flow->finish(60); });
  const std::string page = browser_get(callback_port(*url), "/auth/callback?error=access_denied");
  auto key = done.get();
  ASSERT_FALSE(key);
  EXPECT_EQ(client_text(key.error()), std::string(kMissingCode));
  EXPECT_TRUE(page.starts_with("HTTP/1.1 400 Bad Request\r\n"));
  EXPECT_NE(page.find("<h1>Sign-in incomplete</h1>"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_TRUE(exchange.requests().empty());
}

TEST_F(OpenRouterConnectTest, ReplacedOrAbandonedAttemptsFreeThePortAtOnce) {
  // A new begin ends the earlier attempt's listener and gets the same port again.
  auto first = begin();
  ASSERT_TRUE(first);
  EXPECT_EQ(callback_port(*first), preferred);
  auto second = begin();
  ASSERT_TRUE(second);
  EXPECT_EQ(callback_port(*second), preferred);
  EXPECT_NE(url_param(*second, "code_challenge"), url_param(*first, "code_challenge"));
  // Only the newer attempt is pending: its browser visit completes the connection.
  auto done = std::async(std::launch::async, [this] { return flow->finish(60); });
  browser_get(preferred, "/auth/callback?code=c2");
  ASSERT_TRUE(done.get());
  EXPECT_TRUE(exchange_ok);

  // A finish that gives up closes its listener instead of leaving it to its time-out.
  ConnectOptions quick = options();
  quick.finish_extra_wait = std::chrono::seconds(0);
  flow.reset();
  flow = std::make_unique<OpenRouterConnect>(
      oauth_loopback::TaskRuntime{&rt.blocking(), &rt.timers(), rt.shutdown_token()}, quick);
  ASSERT_TRUE(begin(std::nullopt, 1000));
  auto gave_up = flow->finish(0);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(client_text(gave_up.error()), std::string(kFinishTimedOut));
  EXPECT_TRUE(oauth_loopback::Listener::bind(preferred));
}

TEST_F(OpenRouterConnectTest, ZeroSecondsAndAFailingRandomSource) {
  ASSERT_TRUE(begin(std::nullopt, 0));
  auto key = flow->finish(0);
  ASSERT_FALSE(key);
  EXPECT_EQ(client_text(key.error()), "Timed out waiting for OpenRouter sign-in (0s). Try again.");
  EXPECT_EQ(key.error().get<app_error::Client>()->status, 408);

  oauth_loopback::set_random_source_for_testing([](std::span<unsigned char>) { return false; });
  auto url = begin();
  oauth_loopback::set_random_source_for_testing({});
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().get<app_error::Client>()->status, 500);
  EXPECT_NE(client_text(url.error()).find("OS CSPRNG unavailable"), std::string::npos);
  EXPECT_TRUE(oauth_loopback::Listener::bind(preferred));
  auto none = flow->finish(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(client_text(none.error()), std::string(kNothingPending));
}

}  // namespace
}  // namespace zorv::openrouter_auth
