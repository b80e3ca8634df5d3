#include "sync/session.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "registry/registry_cache.hpp"
#include "support/file_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"
#include "sync/config.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::sync {
namespace {

namespace fs = std::filesystem;

TEST(SessionAccountChanged, ComparesTheUserIdsOfTheTwoSessions) {
  struct Case {
    std::optional<std::string> previous;
    std::string next;
    bool changed;
  };
  const std::string a = R"({"token":"t1","user_id":"a"})";
  for (const Case& c : {
           Case{std::nullopt, a, true},
           Case{std::nullopt, "not json", true},
           Case{a, R"({"token":"t2","user_id":"a"})", false},
           Case{a, R"({"token":"t1","user_id":"b"})", true},
           Case{a, R"({"token":"t1","user_id":"a "})", true},
           Case{"not json", a, true},
           Case{a, R"({"user_id":7})", true},
           Case{R"({"token":"x"})", R"(["user_id"])", false},
       }) {
    const auto prev = c.previous ? std::optional<std::string_view>(*c.previous) : std::nullopt;
    EXPECT_EQ(session_account_changed(prev, c.next), c.changed)
        << (c.previous ? *c.previous : "(none)") << " -> " << c.next;
  }
}

class PauseMarkers : public test::TempRootTest {};

TEST_F(PauseMarkers, ResumeAllRemovesEveryMarkerAndNothingElse) {
  const fs::path dir = sync_dir().value();
  EXPECT_EQ(dir, root() / "activity");
  test::spit(dir / pause_marker_name("o1"), "paused");
  test::spit(dir / pause_marker_name("o2"), "paused");
  test::spit(dir / ".sync-paused", "empty id");
  test::spit(dir / "o1.cursor", "12");
  test::spit(dir / "o1.sync-paused.bak", "not a marker");

  resume_all_workspaces();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"o1.cursor", "o1.sync-paused.bak"}));
  EXPECT_EQ(resume_all_in(dir), 0u);
  EXPECT_EQ(resume_all_in(root() / "missing"), 0u);
}


// ---- pause markers, listing and clearing ----------------------------------------------------

namespace pause_test {

using Json = nlohmann::json;

class SyncPauses : public test::TempRootTest {
 protected:
  void SetUp() override {
    reset_app_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen(std::string(kSyncPausedEvent),
                    [this](std::string_view, std::string_view payload) {
                      std::lock_guard lock(mutex_);
                      events_.push_back(Json::parse(payload));
                    });
    spawn(app_.handle());
  }
  void TearDown() override { reset_app_for_testing(); }

  std::vector<Json> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  fs::path dir() const { return root() / "activity"; }

  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::mutex mutex_;
  std::vector<Json> events_;
};

TEST_F(SyncPauses, APauseWritesOneMarkerAndOneEventAndKeepsTheFirstReason) {
  auto fake = std::make_shared<FakeClock>(*timefmt::parse_rfc3339("2026-03-04T05:06:07.125Z"));
  const auto previous = set_clock(fake);
  test::LogCapture log("zorv_lib::sync", spdlog::level::info);
  EXPECT_FALSE(is_paused("w1"));
  pause_workspace_because("w1", kNotAMemberReason);
  fake->advance(std::chrono::seconds(5));
  pause_workspace_because("w1", kWritesRefusedReason);
  set_clock(previous);

  EXPECT_TRUE(is_paused("w1"));
  EXPECT_EQ(test::slurp(dir() / "w1.sync-paused"),
            "paused 2026-03-04T05:06:07.125+00:00 \u2014 sync HTTP 403: this account is not a "
            "member of the workspace\n");
  EXPECT_EQ(events(), (std::vector<Json>{{{"workspace_id", "w1"},
                                          {"reason", std::string(kNotAMemberReason)}}}));
  const std::string text = log.text();
  EXPECT_NE(text.find("sync paused for w1: server returned 403 \u2014 this account is not a "
                      "member of the workspace"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("refused writes"), std::string::npos) << text;
  // No temporary of the marker's write is left beside it.
  EXPECT_EQ(paused_workspaces(), std::vector<std::string>{"w1"});
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++files;
  EXPECT_EQ(files, 1u);

  EXPECT_TRUE(resume_workspace("w1"));
  EXPECT_NE(log.text().find("sync resumed for w1"), std::string::npos);
  EXPECT_FALSE(resume_workspace("w1"));
  EXPECT_FALSE(is_paused("w1"));
  // Paused again after a resume: a new marker and a new event.
  pause_workspace_because("w1", kWritesRefusedReason);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(SyncPauses, UnsafeIdsAreNeverPausedAndMarkerNamesFollowTheSuffixRule) {
  for (const std::string_view id : {"a/b", "..", "", "~w", "w\n"}) {
    pause_workspace_because(id, kNotAMemberReason);
    EXPECT_FALSE(is_paused(id)) << id;
    EXPECT_FALSE(resume_workspace(id)) << id;
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(paused_workspaces().empty());

  for (const char* name : {"w10.sync-paused", "w2.sync-paused", "W3.sync-paused", ".sync-paused",
                           "w1.sync-paused.bak", "w1.sync-pause", "w1.cursor"})
    test::spit(dir() / name, "x");
  test::spit(dir() / "\xff.sync-paused", "x");
  EXPECT_EQ(paused_workspaces(), (std::vector<std::string>{"", "W3", "w10", "w2", "\xEF\xBF\xBD"}));
  EXPECT_TRUE(is_paused("w10"));
  EXPECT_FALSE(is_paused("w1"));
  EXPECT_EQ(resume_all_in(dir()), 5u);
  EXPECT_TRUE(paused_workspaces().empty());
  EXPECT_TRUE(fs::exists(dir() / "w1.sync-paused.bak"));
  EXPECT_TRUE(fs::exists(dir() / "w1.sync-pause"));
  EXPECT_TRUE(paused_workspaces_in(root() / "missing").empty());
}

// Two pauses racing both find no marker; one of them creates it, so one reason and one event.
TEST_F(SyncPauses, RacingPausesKeepOneReasonAndSendOneEvent) {
  for (int round = 0; round < 20; ++round) {
    const std::string id = "w" + std::to_string(round);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] { pause_workspace_because(id, "reason " + std::to_string(t)); });
    }
    for (auto& t : threads) t.join();
    const std::string marker = test::slurp(dir() / pause_marker_name(id));
    std::size_t matching = 0;
    for (const Json& e : events()) {
      if (e["workspace_id"] != id) continue;
      ++matching;
      EXPECT_NE(marker.find(e["reason"].get<std::string>() + "\n"), std::string::npos) << marker;
    }
    EXPECT_EQ(matching, 1u) << id;
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir())) ++files;
  EXPECT_EQ(files, 20u) << "no temporary left behind";
}

TEST_F(SyncPauses, AnUnusableSyncFolderPausesNothingAndListsNothing) {
  test::spit(dir(), "a file where the folder belongs");
  pause_workspace_because("w1", kNotAMemberReason);
  EXPECT_FALSE(is_paused("w1"));
  EXPECT_TRUE(paused_workspaces().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(PauseMarkers, TheSyncFolderIsCreatedPrivateAndAnExistingOneIsLeftAlone) {
  const fs::path dir = sync_dir().value();
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(sync_dir().has_value());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST(SyncForbidden, ClassifiesA403ByItsReasonHeader) {
  using R = ForbiddenReason;
  struct Case {
    std::uint16_t status;
    std::optional<std::string> header;
    std::optional<R> reason;
  };
  for (const Case& c : {
           Case{403, "membership", R::Membership},
           Case{403, "  membership\t", R::Membership},
           Case{403, "Membership", R::Unspecified},
           Case{403, "change-scope", R::ChangeScope},
           Case{403, "", R::Unspecified},
           Case{403, "other", R::Unspecified},
           Case{403, "membership\xC3\xA9", R::Unspecified},
           Case{403, "member\x01ship", R::Unspecified},
           Case{403, std::nullopt, R::Unspecified},
           Case{401, "membership", std::nullopt},
           Case{500, std::nullopt, std::nullopt},
       }) {
    http::Headers headers = {{"content-type", "text/plain"}};
    if (c.header) headers.push_back({"X-Zorv-Forbidden-Reason", *c.header});
    // Only the first header of the name counts.
    headers.push_back({"x-zorv-forbidden-reason", "change-scope"});
    if (!c.header) headers.pop_back();
    EXPECT_EQ(forbidden(c.status, headers), c.reason)
        << c.status << " " << c.header.value_or("(none)");
  }
}

class ActiveOrg : public test::TempRootTest {
 protected:
  void registry_with(const std::vector<std::string>& orgs) {
    types::Registry reg;
    for (const auto& o : orgs) reg.orgs.push_back(types::Org{.id = o, .name = o});
    test::spit(root() / "registry.json", json::to_pretty(reg));
    registry::forget_registry_cache();
  }
  static void active(std::optional<std::string> id) {
    ASSERT_TRUE(workspace::update_settings([&](types::Settings& s) { s.active_org_id = id; }));
  }
};

TEST_F(ActiveOrg, TakesTheSettingElseTheFirstOrganisation) {
  EXPECT_EQ(active_org(), std::nullopt) << "no registry";
  registry_with({});
  EXPECT_EQ(active_org(), std::nullopt);
  registry_with({"o2", "o1"});
  EXPECT_EQ(active_org(), "o2");
  active("");
  EXPECT_EQ(active_org(), "o2");
  active("gone");
  EXPECT_EQ(active_org(), "gone") << "not checked against the registry";

  // Unreadable with no backup to fall back on.
  for (const auto& e : fs::directory_iterator(root())) {
    if (e.path().filename().string().starts_with("settings.json")) fs::remove(e.path());
  }
  test::spit(workspace::settings_file_path(), "[1,");
  test::LogCapture log("zorv_lib::sync", spdlog::level::warn);
  EXPECT_EQ(active_org(), std::nullopt);
  EXPECT_NE(log.text().find("no workspace prioritised for pull: settings unreadable ("),
            std::string::npos)
      << log.text();
}

}  // namespace pause_test

}  // namespace
}  // namespace zorv::sync
