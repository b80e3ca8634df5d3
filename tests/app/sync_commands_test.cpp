// The sync commands through the dispatcher and through the zorv executable.
#include "app/sync_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "platform/listening_window.hpp"
#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "store/identity.hpp"
#include "support/command_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "support/sync_services.hpp"
#include "support/temp_root.hpp"
#include "sync/cursor.hpp"
#include "sync/session.hpp"
#include "types/registry.hpp"
#include "types/settings.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class SyncCommandsTest : public test::TempRootTest {
 protected:
  SyncCommandsTest() { register_sync_commands(harness_.dispatcher()); }
  Json paused() {
    const test::CommandAnswer a = harness_.call("sync_paused_workspaces_cmd", Json::object());
    EXPECT_TRUE(a.ok) << a.text;
    return a.value;
  }
  test::CommandHarness harness_;
};

TEST_F(SyncCommandsTest, PausedWorkspacesListTheMarkersSortedAndNeverFail) {
  EXPECT_EQ(paused(), Json::array());
  sync::pause_workspace_because("w2", sync::kNotAMemberReason);
  sync::pause_workspace_because("W1", sync::kWritesRefusedReason);
  test::spit(root() / "activity" / "w3.cursor", "1");
  EXPECT_EQ(paused(), Json::array({"W1", "w2"}));

  // A sync folder that cannot be listed holds no pause.
  const fs::path activity = root() / "activity";
  if (::geteuid() != 0) {
    ::chmod(activity.c_str(), 0);
    EXPECT_EQ(paused(), Json::array());
    ::chmod(activity.c_str(), 0700);
  }
  fs::remove_all(activity);
  test::spit(activity, "not a folder");
  EXPECT_EQ(paused(), Json::array());
}

// The manual pass against the fake sync server, signed in, with workspace w1 in the registry.
class SyncNowCommandTest : public test::TempRootTest {
 protected:
  SyncNowCommandTest() {
    register_sync_commands(harness_.dispatcher());
    test::SyncSignIn sign_in;
    sign_in.server_url = server_.base_url();
    test::sign_in_for_sync(sign_in);
    types::Registry reg;
    types::Org w1;
    w1.id = "w1";
    w1.name = "Studio";
    w1.created_at = "2026-01-01T00:00:00+00:00";
    reg.orgs = {w1};
    registry::save_registry_unchecked(reg);
  }
  test::CommandAnswer call(const std::string& name, Json args) {
    return harness_.call(name, std::move(args));
  }
  // The query of every pull the fake received, in order.
  std::vector<std::string> pulls() {
    std::vector<std::string> out;
    for (const test::RecordedRequest& r : server_.http().requests())
      if (r.path == "/pull") out.push_back(r.target.substr(r.target.find('?') + 1));
    return out;
  }

  test::FakeSyncServer server_;
  test::ScopedSyncServices services_;
  testutil::ListeningWindow window_;
  test::CommandHarness harness_{Context{.app_handle = std::make_shared<shell::AppHandle>(window_.handle())}};
};

TEST_F(SyncNowCommandTest, APassPullsFromTheCursorItIsToldAndAnnouncesItsCounts) {
  ASSERT_TRUE(sync::write_cursor("w1", 57));
  const test::CommandAnswer kept = call("sync_now_cmd", {{"fullPull", false}});
  ASSERT_TRUE(kept.ok) << kept.text;
  EXPECT_EQ(kept.text, R"({"orgId":"w1","applied":0,"republished":true,"hydrated":0})");
  // The workspace row went up with the pushes, and the pull asked after cursor 57.
  EXPECT_EQ(server_.log("w1").size(), 1u);
  EXPECT_EQ(pulls(), std::vector<std::string>({"workspace_id=w1&since=57&snapshot_v1=false"}));

  // Absent fullPull is a full pull: from cursor 0; a blank orgId is no orgId.
  const test::CommandAnswer full = call("sync_now_cmd", {{"orgId", " \t"}});
  ASSERT_TRUE(full.ok) << full.text;
  ASSERT_EQ(pulls().size(), 2u);
  EXPECT_TRUE(pulls()[1].starts_with("workspace_id=w1&since=0&")) << pulls()[1];

  // A resume of a workspace that is not paused is still a full pass.
  const test::CommandAnswer resumed = call("sync_resume_workspace_cmd", {{"workspaceId", "w1"}});
  ASSERT_TRUE(resumed.ok) << resumed.text;
  ASSERT_EQ(pulls().size(), 3u);
  EXPECT_TRUE(pulls()[2].starts_with("workspace_id=w1&since=0&")) << pulls()[2];

  std::vector<std::string> announced;
  for (const auto& [name, payload] : window_.texts())
    if (name == "sync-changed") announced.push_back(payload);
  EXPECT_EQ(announced, std::vector<std::string>(3, R"({"orgId":"w1","applied":0,"hydrated":0})"));
}

TEST_F(SyncNowCommandTest, AnOrgIdWithALeadingBlankIsUsedAsGivenAndEncodedInTheQuery) {
  const test::CommandAnswer a = call("sync_now_cmd", {{"orgId", " w1&x"}, {"fullPull", false}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value["orgId"], " w1&x");
  EXPECT_EQ(a.value["republished"], false);
  ASSERT_EQ(pulls().size(), 1u);
  EXPECT_TRUE(pulls()[0].starts_with("workspace_id=%20w1%26x&since=0&snapshot_v1=")) << pulls()[0];
}

TEST_F(SyncNowCommandTest, FailuresEndThePassWithTheirTextAndAnnounceNothing) {
  // A failing push: the republished rows stay queued.
  server_.fail_next(500);
  const test::CommandAnswer pushed = call("sync_now_cmd", Json::object());
  ASSERT_FALSE(pushed.ok);
  EXPECT_EQ(pushed.value["message"], "sync push HTTP 500 Internal Server Error");
  std::string queued;
  for (const char* name : {"w1.outbox.jsonl", "w1.outbox.sending"})
    if (fs::exists(root() / "activity" / name)) queued += test::slurp(root() / "activity" / name);
  EXPECT_NE(queued.find(R"("entity_type":"workspace")"), std::string::npos) << queued;
  EXPECT_TRUE(pulls().empty());

  // No workspace named, none active, none in the registry.
  registry::save_registry_unchecked(types::Registry{});
  const test::CommandAnswer none = call("sync_now_cmd", Json::object());
  ASSERT_FALSE(none.ok);
  EXPECT_EQ(none.value["message"], "No active workspace to sync");

  // Signed out.
  test::sign_out_of_sync();
  const test::CommandAnswer out = call("sync_now_cmd", {{"orgId", "w1"}});
  ASSERT_FALSE(out.ok);
  EXPECT_EQ(out.value["message"], "Sync server not configured (Settings \u2192 Collaboration)");

  for (const auto& [name, payload] : window_.texts()) EXPECT_NE(name, "sync-changed") << payload;
}

class SyncExecutableTest : public test::ExecutableTest {};

TEST_F(SyncExecutableTest, PausedWorkspacesAnswerInProcessAndThroughTheInstance) {
  const fs::path activity = root_ / "activity";
  fs::create_directories(activity);
  test::spit(activity / "b.sync-paused", "paused");
  test::spit(activity / "a.sync-paused", "paused");
  for (const bool through_instance : {false, true}) {
    SCOPED_TRACE(through_instance ? "through the instance" : "in process");
    if (through_instance) start_instance();
    const auto r = zorv({"invoke", "sync_paused_workspaces_cmd", "{}"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[\"a\",\"b\"]\n");
  }
  fs::remove(activity / "a.sync-paused");
  const auto r = zorv({"invoke", "sync_paused_workspaces_cmd"});
  EXPECT_EQ(r.out, "[\"b\"]\n");
}

TEST_F(SyncExecutableTest, SyncNowThroughTheInstanceAnswersItsResultAndShowsItsEvent) {
  test::FakeSyncServer server;
  test::SyncSignIn sign_in;
  sign_in.server_url = server.base_url();
  test::sign_in_for_sync(sign_in);
  types::Org w1;
  w1.id = "w1";
  w1.name = "Studio";
  w1.created_at = "2026-01-01T00:00:00+00:00";
  types::Registry reg;
  reg.orgs = {w1};
  registry::save_registry_unchecked(reg);
  ASSERT_TRUE(sync::write_cursor("w1", 4));
  start_instance();

  const auto r = zorv({"invoke", "--events", "sync_now_cmd", R"({"orgId":"w1","fullPull":false})"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"orgId\":\"w1\",\"applied\":0,\"republished\":true,\"hydrated\":0}\n");
  EXPECT_NE(r.err.find(R"({"event":"sync-changed","payload":{"orgId":"w1","applied":0,"hydrated":0}})"),
            std::string::npos)
      << r.err;
  const std::vector<test::FakeSyncServer::Pull> pulls = server.pulls();
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].since, 4);
  EXPECT_FALSE(pulls[0].snapshot_v1);
}

// A data root in the older settings form: the session token kept in the settings file, no user
// id in it, the account owner marked. The first start assigns a user id (a settings save); the
// session moved to the secret store before that, so the manual pass reaches the server with it,
// and no settings file holds the token afterwards.
TEST_F(SyncExecutableTest, ASessionKeptInTheOlderSettingsFormSurvivesTheFirstStart) {
  const std::string token = "legacy-session-token";
  test::FakeSyncServer server(token);
  types::Org w1;
  w1.id = "w1";
  w1.name = "Studio";
  w1.created_at = "2026-01-01T00:00:00+00:00";
  types::Registry reg;
  reg.orgs = {w1};
  registry::save_registry_unchecked(reg);
  ASSERT_TRUE(identity::set_local_account_owner("u-marked"));
  Json older = json::to_value(types::Settings{});
  older["sync_session_token"] = token;
  older["zorv_server_url"] = older["sync_server_url"] = server.base_url();
  test::spit(root_ / "settings.json", older.dump(2));
  start_instance();

  const auto r = zorv({"invoke", "sync_now_cmd", R"({"orgId":"w1","fullPull":false})"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"orgId\":\"w1\",\"applied\":0,\"republished\":true,\"hydrated\":0}\n");
  EXPECT_EQ(server.pulls().size(), 1u);
  EXPECT_EQ(server.log("w1").size(), 1u);  // the workspace row, pushed with the session
  const Json on_disk = Json::parse(test::slurp(root_ / "settings.json"));
  EXPECT_TRUE(on_disk["sync_session_token"].is_null());
  EXPECT_TRUE(on_disk["user_id"].is_string());
  for (const auto& e : fs::directory_iterator(root_)) {
    if (e.path().filename().string().starts_with("settings.json"))
      EXPECT_EQ(test::slurp(e.path()).find(token), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace zorv::app
