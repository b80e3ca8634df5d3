// Where the sync server address comes from, and the connection test against a fake server.
#include "sync/server_url.hpp"

#include <sys/socket.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/url.hpp"
#include "support/fake_http.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::sync {
namespace {

using SettingsUrl = std::expected<std::optional<std::string>, AppError>;

TEST(ServerBaseUrl, SourcesInOrderOfPrecedence) {
  struct Case {
    std::string built;
    std::optional<std::string> settings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" https://built.example//", std::string("http://127.0.0.1:1"), "https://built.example"},
      {"  ", std::string(" http://127.0.0.1:9/ "), "http://127.0.0.1:9"},
      {"", std::string(" // "), "https://default.example"},
      {"", std::nullopt, "https://default.example"},
      {"/", std::string("http://s"), "http://s"},
  };
  for (const auto& c : cases) {
    int reads = 0;
    const auto got = resolve_server_base_url(
        c.built, [&]() -> SettingsUrl { ++reads; return c.settings; }, "https://default.example/");
    EXPECT_EQ(got.value(), c.want) << c.built;
    // A build-time address reads no settings.
    EXPECT_EQ(reads, c.built.find_first_not_of(" /") == std::string::npos ? 1 : 0) << c.built;
  }
  const auto failing = resolve_server_base_url(
      "", []() -> SettingsUrl { return std::unexpected(AppError::config("unreadable")); }, "d");
  EXPECT_EQ(failing.error().message(), "unreadable");
  EXPECT_EQ(resolve_server_base_url(
                "b", []() -> SettingsUrl { return std::unexpected(AppError::config("x")); }, "d")
                .value(),
            "b");
}

TEST(ServerBaseUrl, TheTestBuildReadsTheSettingsAddress) {
  test::TempRoot root;
  EXPECT_TRUE(build_server_base_url().empty());
  EXPECT_EQ(server_base_url().value(), clean_base_url(default_server_base_url()));
  types::Settings s;
  s.zorv_server_url = "http://127.0.0.1:4321///";
  ASSERT_TRUE(workspace::save_settings(s));
  EXPECT_EQ(server_base_url().value(), "http://127.0.0.1:4321");
}

class ConnectionTest : public ::testing::Test {
 protected:
  static std::string session_token(std::size_t bytes) {
    std::string t = "aaaa.bbbb.";
    t += std::string(bytes - t.size(), 'c');
    return t;
  }
  test::FakeHttpServer server_;
};

TEST_F(ConnectionTest, ProbeStatusAndTokenKindGiveTheSentence) {
  const std::string session = session_token(41);
  const std::string shared = std::string(64, 'f');
  struct Case {
    int health, probe;
    bool session;
    bool ok;
    std::string text;
  };
  const std::vector<Case> cases = {
      {200, 200, true, true, "Connected \xE2\x80\x94 server reachable and session accepted."},
      {204, 200, false, true, "Connected \xE2\x80\x94 server reachable and shared token accepted."},
      {200, 401, true, false, std::string(kTokenRejected)},
      {200, 401, false, false, std::string(kTokenRejected)},
      {200, 403, true, true, "Connected \xE2\x80\x94 session token accepted."},
      {200, 403, false, false, "Reached the server, but access was forbidden. Check the shared token."},
      {200, 204, false, false, "Server returned 204 for auth probe"},
      {200, 500, true, false, "Server returned 500 for auth probe"},
      {503, 200, true, false, "Server returned 503 Service Unavailable for /health"},
      {404, 200, false, false, "Server returned 404 Not Found for /health"},
      {599, 200, true, false, "Server returned 599 for /health"},
  };
  for (const auto& c : cases) {
    server_.push(test::FakeResponse::text(c.health, ""));
    if (c.health >= 200 && c.health <= 299) server_.push(test::FakeResponse::text(c.probe, ""));
    const auto got = test_connection(server_.url(""), c.session ? session : shared);
    if (c.ok) {
      EXPECT_EQ(got.value_or("<error>"), c.text);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().is<app_error::Config>());
      EXPECT_EQ(got.error().message(), c.text);
    }
  }
}

TEST_F(ConnectionTest, RequestsCarryTheTokenOnlyOnTheProbe) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {session_token(41), "/workspaces"},
      {session_token(40), "/pull?workspace_id=__conntest__&since=0"},
      {"a.b", "/pull?workspace_id=__conntest__&since=0"},
      {"Change-Me-please", "/pull?workspace_id=__conntest__&since=0"},
  };
  std::size_t seen = 0;
  for (const auto& [token, probe] : cases) {
    server_.push(test::FakeResponse::text(200, ""));
    server_.push(test::FakeResponse::text(200, ""));
    ASSERT_TRUE(test_connection("  " + server_.url("") + "// ", token)) << token;
    const auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), seen + 2);
    EXPECT_EQ(reqs[seen].target, "/health");
    EXPECT_FALSE(reqs[seen].has_header("Authorization"));
    EXPECT_EQ(reqs[seen + 1].target, probe) << token;
    EXPECT_EQ(reqs[seen + 1].header("Authorization"), "Bearer " + token);
    seen += 2;
  }
}

TEST_F(ConnectionTest, AddressAndLabelRefusalsSendNothing) {
  const std::string paste(kPasteRealToken);
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "", "Enter the server URL first."},
      {" /// ", "tok", "Enter the server URL first."},
      {"http://x", "  ", paste},
      {"http://x", "zorv_server_token", paste},
      {"http://x", "ZORV_SERVER_TOKEN", paste},
      {"http://x", "my-change-me", paste},
      {"http://x", "paste-here", paste},
  };
  for (const auto& [url, token, text] : cases) {
    const auto got = test_connection(url, token);
    ASSERT_FALSE(got) << token;
    EXPECT_EQ(got.error().message(), text) << url << " " << token;
  }
  EXPECT_TRUE(server_.requests().empty());

  // The token never goes over plain http beyond this machine: refused before the health check.
  test::CountingListener elsewhere("0.0.0.0");
  const std::string port = std::to_string(elsewhere.port());
  std::vector<std::string> plain = {"http://sync.example.com", " HTTP://192.168.1.5:8080/ ",
                                    "http://0.0.0.0:" + port, "http://[::ffff:127.0.0.1]:" + port};
  for (const std::string& own : test::own_non_loopback_addresses(AF_INET))
    plain.push_back("http://" + own + ":" + port);
  for (const std::string& url : plain) {
    const auto got = test_connection(url, session_token(41));
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message(), url::kPlainHttpRefusal) << url;
  }
  EXPECT_EQ(elsewhere.received().size(), 0u);
}

TEST_F(ConnectionTest, AClosedPortCannotBeReached) {
  const auto closed_port = test::closed_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(closed_port.port());
  const auto got = test_connection(base, "tok");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Can't reach " + base + ": "))
      << got.error().message();
  EXPECT_GT(got.error().message().size(), ("Can't reach " + base + ": ").size());
}

}  // namespace
}  // namespace zorv::sync
