/*
 * Checks how config() settles on a session token, a server address and an account generation, and
 * when it gives none. The fixture installs a fake clock and signs in, then the tests change the
 * stored session, the settings file, the clock or the account state and call config() again. The
 * later tests call the expiry rule, the token rule and the event emitter directly. Clock and kept
 * app handle outlive a single test, so the tests that replace them put them back or reset them.
 */
#include "sync/config.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "account/secret_store.hpp"
#include "core/clock.hpp"
#include "json/json.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::sync {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kNowMs = 1'800'000'000'000;  // the fake clock's time, ms since the epoch
constexpr std::string_view kUrl = "http://127.0.0.1:9";

// Starts a test signed in to kUrl under a clock that moves only when the test moves it, so expiry
// limits can be hit to the millisecond.
class SyncConfigTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    // The fake clock goes in before the sign-in, so a session made there is dated by the same
    // clock that config() later checks it against.
    previous_clock_ = set_clock(clock_);
    test::sign_in_for_sync({.server_url = std::string(kUrl)});
  }
  void TearDown() override { set_clock(previous_clock_); }

  static void store_session(const std::string& text) {
    // The text is stored as given, so a test can plant a session that is not JSON. A failed ASSERT
    // here leaves only this helper, and the calling test runs on.
    ASSERT_TRUE(account::set_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace,
                                          account::kSessionAccount, text));
  }
  // A settings file holding a session token as an older version wrote it.
  static void settings_token(const std::optional<std::string>& token) {
    // Starting from the current settings changes the token alone; the other fields are written
    // back as they were read.
    types::Settings s = workspace::get_settings_retrying().value();
    s.sync_session_token = token;
    test::spit(workspace::settings_file_path(), json::to_pretty(s));
  }

  // Kept as a FakeClock so that tests can still advance it after it is installed.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(
      SystemTime(std::chrono::milliseconds(kNowMs)));
  std::shared_ptr<Clock> previous_clock_;
};

// Which token config() settles on for a stored session and a settings token.
TEST_F(SyncConfigTest, PicksTheSessionTokenElseTheSettingsToken) {
  // Taking the token and expiry as JSON lets a row pass the wrong type, such as the number 7 for a
  // token. Without an expiry the key is left out, not written as null.
  const auto session = [](const Json& token, std::optional<Json> expires) {
    Json s = {{"token", token}, {"user_id", "u1"}};
    if (expires) s["expires_at"] = *expires;
    return s.dump();
  };
  // An absent session means signed out, an absent settings token clears the field, and an absent
  // token means config() must return nothing.
  struct Case {
    std::string name;
    std::optional<std::string> session;
    std::optional<std::string> settings;
    std::optional<std::string> token;
  };
  // An expiry counts only as a whole number that is not negative: "0", -1 and 1.5 are treated as
  // no expiry, while 5 is long past. Spaces differ by source: a session token of spaces is kept, a
  // settings token of spaces counts as missing. The NUL row passes length 4, since the literal
  // would otherwise end at "ab".
  const std::vector<Case> cases = {
      {"one minute left is expired", session("s", kNowMs + 60'000), "fallback", "fallback"},
      {"a minute and a millisecond left", session("s", kNowMs + 60'001), "fallback", "s"},
      {"long expired", session("s", 5), std::nullopt, std::nullopt},
      {"no expiry", session("s", std::nullopt), "fallback", "s"},
      {"expiry as text", session("s", "0"), std::nullopt, "s"},
      {"negative expiry", session("s", -1), std::nullopt, "s"},
      {"fractional expiry", session("s", 1.5), std::nullopt, "s"},
      {"empty session token", session("", std::nullopt), "fallback", "fallback"},
      {"session token of spaces kept", session("   ", std::nullopt), "fallback", "   "},
      {"session token not a string", session(7, std::nullopt), "fallback", "fallback"},
      {"session not JSON", std::string("not json"), "fallback", "fallback"},
      {"no session", std::nullopt, " tok en ", " tok en "},
      {"settings token of spaces", std::nullopt, "   ", std::nullopt},
      {"settings token empty", std::nullopt, "", std::nullopt},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
      // Header values go out as they are: a control character would split or corrupt the header.
      {"session token with a line feed", session("a\nb", std::nullopt), "fallback", "fallback"},
      {"session token with DEL", session("a\x7f", std::nullopt), "fallback", "fallback"},
      {"session token with a tab", session("a\tb", std::nullopt), "fallback", "a\tb"},
      {"settings token with a CR", std::nullopt, "abc\r", std::nullopt},
      {"settings token with NUL", std::nullopt, std::string("ab\0c", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.session) {
      store_session(*c.session);
    } else {
      // The rows share one data root, so the session of the row before must be removed for the
      // settings token to be tested alone.
      test::sign_out_of_sync();
    }
    settings_token(c.settings);
    const std::optional<SyncConfig> cfg = config();
    if (!c.token) {
      EXPECT_FALSE(cfg.has_value());
      continue;
    }
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->token, *c.token);
    EXPECT_EQ(cfg->base_url, kUrl);
    EXPECT_EQ(cfg->account_generation, account_boundary::generation());
  }
}

TEST_F(SyncConfigTest, ReadsAgainOnEveryCallAndHoldsNoWriteAfterwards) {
  EXPECT_EQ(config().value().token, test::SyncSignIn{}.token);
  // A write still counted here would mean config() kept its hold on the account after returning.
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
  test::sign_out_of_sync();
  EXPECT_FALSE(config().has_value());
  // The trailing slash and space must both be gone from base_url below.
  test::sign_in_for_sync({.token = "second", .server_url = "http://127.0.0.1:7/ "});
  const SyncConfig cfg = config().value();
  EXPECT_EQ(cfg.token, "second");
  EXPECT_EQ(cfg.base_url, "http://127.0.0.1:7");
  // The session's expiry counts against the clock of each call.
  clock_->advance(1h);
  EXPECT_FALSE(config().has_value());
}

TEST_F(SyncConfigTest, UnreadableSettingsOrAMovingAccountGiveNone) {
  // The session from the sign-in is still valid here, so only the broken settings can cause the
  // refusal.
  test::spit(workspace::settings_file_path(), "{ not json");
  {
    test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
    EXPECT_FALSE(config().has_value()) << "the settings are read before the session";
    const std::string text = log.text();
    EXPECT_NE(text.find("sync paused: settings could not be read ("), std::string::npos) << text;
    // The reason between the parentheses is left open; only the text around it is fixed.
    EXPECT_NE(text.find(") \u2014 staying offline this tick"), std::string::npos) << text;
    EXPECT_EQ(text.find(test::SyncSignIn{}.token), std::string::npos) << text;
  }
  fs::remove(workspace::settings_file_path());
  test::sign_in_for_sync();
  ASSERT_TRUE(config().has_value());

  // A transition running: none, and nothing logged.
  test::LogCapture log("zorv_lib::sync", spdlog::level::trace);
  // Held in an optional so that the transition can be ended partway through the test by reset().
  std::optional<account_boundary::AccountTransition> transition =
      account_boundary::begin_transition();
  EXPECT_FALSE(config().has_value());
  transition.reset();
  // Captured at trace level, so even the least severe message from the refused call would show up.
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(config().value().account_generation, account_boundary::generation());
}

// The token travels over https or plain http to this machine; for any other address sync stays
// offline, with one warning per address however often it is asked.
TEST_F(SyncConfigTest, TheTokenGoesOnlyOverHttpsOrToThisMachine) {
  const struct {
    std::string base;
    bool online;
  } cases[] = {
      {"https://sync.example.com", true},    {"http://127.0.0.1:9", true},
      {"http://127.8.9.10:9", true},         {"http://localhost:9", true},
      {"http://[::1]:9", true},              {"http://sync.example.com", false},
      {"http://192.168.1.5:8080", false},    {"http://10.0.0.1", false},
      {"http://0.0.0.0:9", false},           {"http://[::ffff:127.0.0.1]:9", false},
      {"http://127.0.0.1.example.com", false}, {"http://localhost.example.com:9", false},
  };
  std::size_t offline = 0;
  // One capture spans the whole loop, so repeats are counted across calls: 7 refused addresses
  // asked 3 times give 21 refusals but must give 7 warnings.
  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    test::sign_in_for_sync({.server_url = c.base});
    for (int call = 0; call < 3; ++call) {
      const std::optional<SyncConfig> cfg = config();
      EXPECT_EQ(cfg.has_value(), c.online);
      if (cfg) EXPECT_EQ(cfg->base_url, c.base);
    }
    if (!c.online) ++offline;
  }
  const std::string text = log.text();
  std::size_t warnings = 0;
  for (std::size_t at = text.find("takes no session token over plain http"); at != std::string::npos;
       at = text.find("takes no session token over plain http", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, offline) << text;
  EXPECT_NE(text.find("sync stays offline: the server http://sync.example.com"), std::string::npos)
      << text;
  EXPECT_EQ(text.find(test::SyncSignIn{}.token), std::string::npos) << text;
}

TEST(SyncSessionExpiry, CountsTheLastMinuteAsExpired) {
  auto fake = std::make_shared<FakeClock>(SystemTime(std::chrono::milliseconds(kNowMs)));
  // There is no fixture here, so the clock is restored by hand at the end. The checks are EXPECT,
  // which lets a failing run still reach that line.
  const auto previous = set_clock(fake);
  EXPECT_TRUE(session_expired(kNowMs + 59'999));
  EXPECT_TRUE(session_expired(kNowMs + 60'000));
  EXPECT_FALSE(session_expired(kNowMs + 60'001));
  // A clock before the epoch reads as 0.
  fake->set(SystemTime(-std::chrono::hours(24)));
  // With the time taken as 0, an expiry of 60,000 has exactly one minute left and is expired; one
  // millisecond more is not.
  EXPECT_TRUE(session_expired(60'000));
  EXPECT_FALSE(session_expired(60'001));
  set_clock(previous);
}

TEST(SyncTokens, UsableMeansNonEmptyWithoutControlCharacters) {
  // Tab is the one control character allowed, and bytes above 0x7F pass, as in the UTF-8 text at
  // the end.
  for (const std::string_view ok : {"t", "a\tb", " spaced ", "\xC3\xA9t\xC3\xA9"}) {
    EXPECT_TRUE(token_is_usable(ok)) << ok;
  }
  // 0x1F is the last control character before the space. The explicit length 3 keeps the NUL
  // inside the string.
  for (const std::string& bad : {std::string(), std::string("a\nb"), std::string("\r"),
                                std::string("x\x1f"), std::string("\x7f"),
                                std::string("a\0b", 3)}) {
    EXPECT_FALSE(token_is_usable(bad));
  }
}

// The kept handle: nothing before spawn, the first handle afterwards, whatever later spawns pass.
TEST(SyncEvents, GoThroughTheFirstSpawnedHandleOnly) {
  reset_app_for_testing();
  // Declared before both applications, so it is destroyed after them.
  runtime::Runtime rt{runtime::RuntimeOptions{1}};
  shell::Application first(rt);
  shell::Application second(rt);
  std::vector<std::string> seen;
  // The label is copied because the listener outlives this call; seen is captured by reference and
  // must outlive the emits.
  const auto listen = [&](shell::Application& app, std::string label) {
    app.create_window(shell::WindowConfig{})
        ->listen("", [&seen, label](std::string_view name, std::string_view payload) {
          seen.push_back(label + " " + std::string(name) + " " + std::string(payload));
        });
  };
  listen(first, "first");
  listen(second, "second");

  // Nothing is kept for later: this event must not turn up once a handle exists.
  emit_app("early", Json::object());
  spawn(first.handle());
  spawn(second.handle());
  emit_app("sync-paused", Json{{"workspace_id", "w1"}});
  EXPECT_EQ(seen, (std::vector<std::string>{R"(first sync-paused {"workspace_id":"w1"})"}));

  // Drops the kept handle while the applications are still alive, so later tests do not inherit
  // it.
  reset_app_for_testing();
  emit_app("after-reset", Json::object());
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace zorv::sync
