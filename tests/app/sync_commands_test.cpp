// The sync commands through the dispatcher and through the zorv executable.
#include "app/sync_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "json/json.hpp"
#include "platform/channel.hpp"
#include "platform/listening_window.hpp"
#include "platform/process.hpp"
#include "platform/test_util.hpp"
#include "registry/project_store.hpp"
#include "store/identity.hpp"
#include "support/command_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "support/studio_registry.hpp"
#include "support/sync_services.hpp"
#include "support/temp_root.hpp"
#include "sync/cursor.hpp"
#include "sync/outbox.hpp"
#include "sync/session.hpp"
#include "types/registry.hpp"
#include "types/settings.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;

using test::kStudioCreatedAt;
using test::studio_registry;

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
    types::Registry reg = studio_registry();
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
  // A failing push of the rows republished after the pull: they stay queued.
  server_.fail_next(500);
  const test::CommandAnswer pushed = call("sync_now_cmd", Json::object());
  ASSERT_FALSE(pushed.ok);
  EXPECT_EQ(pushed.value["message"], "sync push HTTP 500 Internal Server Error");
  std::string queued;
  for (const char* name : {"w1.outbox.jsonl", "w1.outbox.sending"})
    if (fs::exists(root() / "activity" / name)) queued += test::slurp(root() / "activity" / name);
  EXPECT_NE(queued.find(R"("entity_type":"workspace")"), std::string::npos) << queued;
  EXPECT_EQ(pulls().size(), 1u);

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

// A registry row of `kind` ("project", "client" or "talent") in workspace `ws`, as a teammate's
// device pushes it.
Json teammate_row(const std::string& kind, const std::string& id, const std::string& ws) {
  const std::string created = "2026-01-01T00:00:00+00:00";
  if (kind == "project") {
    types::Project p;
    p.id = id;
    p.title = "Film";
    p.status = "Active";
    p.created_at = created;
    p.updated_at = created;
    p.org_id = ws;
    return json::to_value(p);
  }
  if (kind == "client") {
    types::Client c;
    c.id = id;
    c.name = "Acme";
    c.created_at = created;
    c.org_id = ws;
    return json::to_value(c);
  }
  types::Talent t;
  t.id = id;
  t.name = "Rae";
  t.created_at = created;
  t.org_id = ws;
  return json::to_value(t);
}

bool in_registry(const std::string& kind, const std::string& id) {
  const types::Registry reg = registry::load_registry();
  const auto has = [&](const auto& rows) {
    return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
  };
  if (kind == "project") return has(reg.projects);
  if (kind == "client") return has(reg.clients);
  return has(reg.talents);
}

// The server's changes of one entity after seq `after`, as "<op> by <actor>".
std::vector<std::string> logged_after(const test::FakeSyncServer& server, const std::string& ws,
                                      const std::string& id, std::int64_t after) {
  std::vector<std::string> out;
  for (const Json& c : server.log(ws)) {
    if (c["entity_id"] == id && c["seq"].get<std::int64_t>() > after) {
      out.push_back(c["op"].get<std::string>() + " by " + c["actor_id"].get<std::string>());
    }
  }
  return out;
}

// A teammate creates a row, this device joins and syncs, the teammate deletes the row, this
// device syncs (its pull failing once in half the cases): the row stays deleted here and nothing
// this device sends brings it back for the teammate.
TEST_F(SyncNowCommandTest, ADeleteByATeammateStaysDeletedAfterThisDeviceSyncs) {
  for (const std::string kind : {"project", "client", "talent"}) {
    for (const bool pull_fails : {false, true}) {
      const std::string ws = "w-" + kind + (pull_fails ? "-f" : "");
      const std::string id = kind + (pull_fails ? "-f" : "") + "-1";
      SCOPED_TRACE(ws);
      server_.add_change(ws, {{"entity_type", kind}, {"entity_id", id},
                              {"payload", teammate_row(kind, id, ws)}});

      types::Registry reg = registry::load_registry();
      types::Org org;
      org.id = ws;
      org.name = "Team " + ws;
      org.created_at = "2026-01-01T00:00:00+00:00";
      reg.orgs.push_back(org);
      registry::save_registry_unchecked(reg);
      const test::CommandAnswer joined = call("sync_now_cmd", {{"orgId", ws}});
      ASSERT_TRUE(joined.ok) << joined.text;
      ASSERT_TRUE(in_registry(kind, id));

      const std::int64_t deleted =
          server_.add_change(ws, {{"entity_type", kind}, {"entity_id", id}, {"op", "delete"},
                                  {"payload", nullptr}});
      if (pull_fails) {
        server_.fail_next_pulls(500);
        const test::CommandAnswer failed = call("sync_now_cmd", {{"orgId", ws}});
        ASSERT_FALSE(failed.ok);
        EXPECT_EQ(failed.value["message"], "sync pull HTTP 500 Internal Server Error");
        EXPECT_EQ(server_.log(ws).back()["seq"], deleted) << "the failed pass pushed after the delete";
      }
      const test::CommandAnswer synced = call("sync_now_cmd", {{"orgId", ws}});
      ASSERT_TRUE(synced.ok) << synced.text;
      EXPECT_FALSE(in_registry(kind, id));
      EXPECT_EQ(logged_after(server_, ws, id, deleted), std::vector<std::string>{});

      // The teammate's next pull finds the delete last; so does this device's next pass.
      const test::CommandAnswer again = call("sync_now_cmd", {{"orgId", ws}});
      ASSERT_TRUE(again.ok) << again.text;
      EXPECT_FALSE(in_registry(kind, id));
      EXPECT_EQ(logged_after(server_, ws, id, deleted), std::vector<std::string>{});
    }
  }
}

// A change the server refuses for good is set aside in the workspace's outbox quarantine; the
// set-aside line is no pending change, so the pass still pulls, and later passes bring in what
// teammates did.
TEST_F(SyncNowCommandTest, AQuarantinedLineDoesNotHoldBackThePull) {
  server_.forbid_entity("post-1", "change-scope");
  ASSERT_EQ(sync::try_enqueue("w1", "planned_post", "post-1", "upsert", Json{{"id", "post-1"}},
                              "Planned post"),
            true);
  const test::CommandAnswer first = call("sync_now_cmd", {{"orgId", "w1"}});
  ASSERT_TRUE(first.ok) << first.text;
  const fs::path quarantine = root() / "activity" / "w1.outbox-quarantine";
  ASSERT_TRUE(fs::exists(quarantine));
  EXPECT_EQ(std::distance(fs::directory_iterator(quarantine), fs::directory_iterator()), 1);
  ASSERT_EQ(pulls().size(), 1u);

  server_.add_change("w1", {{"entity_type", "client"}, {"entity_id", "c9"},
                            {"payload", teammate_row("client", "c9", "w1")}});
  const test::CommandAnswer second = call("sync_now_cmd", {{"orgId", "w1"}});
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(second.value["applied"], 1);
  EXPECT_TRUE(in_registry("client", "c9"));
  // The set-aside line stays where the user finds it.
  EXPECT_EQ(std::distance(fs::directory_iterator(quarantine), fs::directory_iterator()), 1);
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
  types::Registry reg = studio_registry();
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
  types::Registry reg = studio_registry();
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

// A device started on a data root signed in to the fake server, holding workspace w1 and, when
// asked, one project of it; its sync loop's first publication is awaited, so that what the tests
// invoke afterwards is not raced by it.
class SyncInstanceTest : public test::ExecutableTest {
 protected:
  void start_signed_in(bool with_project) {
    test::SyncSignIn sign_in;
    sign_in.server_url = server_.base_url();
    test::sign_in_for_sync(sign_in);
    types::Registry reg = studio_registry();
    if (with_project) {
      types::Project p;
      p.id = "p1";
      p.title = "Film";
      p.status = "Active";
      p.created_at = kStudioCreatedAt;
      p.updated_at = kStudioCreatedAt;
      p.org_id = "w1";
      reg.projects = {p};
    }
    registry::save_registry_unchecked(reg);
    start_instance();
    ASSERT_TRUE(testutil::eventually(
        [&] { return fs::exists(root_ / "activity" / ".sync-bootstrapped"); }, 30s));
  }
  Json invoke(const std::string& name, const Json& args) {
    const auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.out << r.err;
    return Json::parse(r.out, nullptr, false);
  }
  std::vector<std::string> client_ids() {
    std::vector<std::string> ids;
    const Json clients = invoke("list_clients", {{"orgId", "w1"}});
    if (clients.is_array())
      for (const Json& c : clients) ids.push_back(c["id"].get<std::string>());
    return ids;
  }

  test::FakeSyncServer server_;
};

// The server's replay snapshot of w1: the workspace row and one client, below the sequence
// numbers that this device's own pushes get.
void offer_snapshot(test::FakeSyncServer& server) {
  server.skip_sequence("w1", 5);
  server.set_snapshot(
      "w1", 5,
      {{{"seq", 2},
        {"entity_type", "workspace"},
        {"entity_id", "w1"},
        {"payload", {{"id", "w1"}, {"name", "Studio"}, {"created_at", "2026-01-01T00:00:00+00:00"}}}},
       {{"seq", 5},
        {"entity_type", "client"},
        {"entity_id", "c-snap"},
        {"payload", teammate_row("client", "c-snap", "w1")}}});
}

TEST_F(SyncInstanceTest, ANewDeviceAsksForTheReplaySnapshotAndAppliesIt) {
  offer_snapshot(server_);
  start_signed_in(false);
  const Json answer = invoke("sync_now_cmd", {{"orgId", "w1"}});
  EXPECT_EQ(answer.value("orgId", ""), "w1") << answer.dump();
  // The loop's pull or the pass's: the first pull of the device asked and got the snapshot.
  const std::vector<test::FakeSyncServer::Pull> pulls = server_.pulls();
  ASSERT_FALSE(pulls.empty());
  EXPECT_TRUE(pulls[0].snapshot_v1 && pulls[0].snapshot) << pulls[0].target;
  EXPECT_EQ(client_ids(), std::vector<std::string>{"c-snap"});
}

TEST_F(SyncInstanceTest, ADeviceWithAProjectReplaysInsteadOfAskingForTheSnapshot) {
  offer_snapshot(server_);
  start_signed_in(true);
  const Json answer = invoke("sync_now_cmd", {{"orgId", "w1"}});
  EXPECT_EQ(answer.value("orgId", ""), "w1") << answer.dump();
  const std::vector<test::FakeSyncServer::Pull> pulls = server_.pulls();
  ASSERT_FALSE(pulls.empty());
  for (const auto& pull : pulls) EXPECT_FALSE(pull.snapshot_v1) << pull.target;
  EXPECT_EQ(client_ids(), std::vector<std::string>{});
}

TEST_F(SyncInstanceTest, AQuarantinedLineLeavesSyncNowPullingTeammatesChanges) {
  server_.forbid_entity("post-1", "change-scope");
  test::SyncSignIn sign_in;
  sign_in.server_url = server_.base_url();
  test::sign_in_for_sync(sign_in);
  ASSERT_EQ(sync::try_enqueue("w1", "planned_post", "post-1", "upsert", Json{{"id", "post-1"}},
                              "Planned post"),
            true);
  start_signed_in(false);
  const Json first = invoke("sync_now_cmd", {{"orgId", "w1"}});
  EXPECT_EQ(first.value("orgId", ""), "w1") << first.dump();
  const fs::path quarantine = root_ / "activity" / "w1.outbox-quarantine";
  ASSERT_TRUE(fs::exists(quarantine));
  EXPECT_EQ(std::distance(fs::directory_iterator(quarantine), fs::directory_iterator()), 1);

  server_.add_change("w1", {{"entity_type", "client"}, {"entity_id", "c9"},
                            {"payload", teammate_row("client", "c9", "w1")}});
  const Json second = invoke("sync_now_cmd", {{"orgId", "w1"}});
  EXPECT_EQ(second.value("orgId", ""), "w1") << second.dump();
  EXPECT_EQ(client_ids(), std::vector<std::string>{"c9"});
}

// Two devices of one user, each a running instance on its own data root against one sync
// server, each driven by `zorv invoke`: device A is the fixture's instance, device B a second one.
class SyncTwoDevicesTest : public test::ExecutableTest {
 protected:
  void SetUp() override {
    test::ExecutableTest::SetUp();
    if (IsSkipped()) return;
    root_b_ = tmp_.path() / "device-b";
    fs::create_directories(root_b_);
    sign_in(root_);
    sign_in(root_b_);
    // Device A holds the team's workspace; device B joins it later.
    types::Registry reg = studio_registry();
    registry::save_registry_unchecked(reg);
  }
  void TearDown() override {
    if (device_b_.joinable()) {
      on_b({"invoke", "plugin:process|exit"});
      device_b_.join();
    }
    test::ExecutableTest::TearDown();
  }

  // Signs `root` in to the server as the one user; the settings and secrets are written by this
  // process with the data root pointed there for the moment.
  void sign_in(const fs::path& root) {
    ::setenv("ZORV_DATA_ROOT", root.c_str(), 1);
    test::SyncSignIn sign_in;
    sign_in.server_url = server_.base_url();
    test::sign_in_for_sync(sign_in);
    ::unsetenv("ZORV_DATA_ROOT");
  }
  process::Result on_b(std::vector<std::string> args) {
    process::Options o;
    o.args = std::move(args);
    o.env = {{"ZORV_DATA_ROOT", root_b_.string()}};
    o.timeout = 60s;
    auto r = process::run(bin_.string(), o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : process::Result{};
  }
  void start_device_b() {
    device_b_ = std::thread([this] {
      process::Options o;
      o.env = {{"ZORV_DATA_ROOT", root_b_.string()}};
      o.timeout = 120s;
      (void)process::run(bin_.string(), o);
    });
    ASSERT_TRUE(testutil::eventually(
        [&] {
          try {
            return app::invoke(root_b_, "request_notification_permission_cmd", "{}", false)
                       .status != app::InvokeResult::Status::NoInstance;
          } catch (const AppError&) {
            return false;
          }
        },
        30s));
  }
  // The command's answer on device A or B; fails the test when it was refused.
  Json on(char device, const std::string& name, const Json& args) {
    const std::vector<std::string> words = {"invoke", name, args.dump()};
    const process::Result r = device == 'A' ? zorv(words) : on_b(words);
    EXPECT_EQ(r.exit_code, 0) << device << " " << name << ": " << r.out << r.err;
    return Json::parse(r.out, nullptr, false);
  }
  void sync(char device) {
    const Json answer = on(device, "sync_now_cmd", {{"orgId", "w1"}});
    EXPECT_EQ(answer.value("orgId", ""), "w1") << device << ": " << answer.dump();
  }
  // The ids of the workspace's projects, clients and talent on one device.
  std::vector<std::string> rows(char device) {
    std::vector<std::string> ids;
    for (const char* list : {"list_projects", "list_clients", "list_talents_cmd"}) {
      const Json answer = on(device, list, {{"orgId", "w1"}});
      if (!answer.is_array()) continue;
      for (const Json& row : answer) ids.push_back(row["id"].get<std::string>());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  test::FakeSyncServer server_;
  fs::path root_b_;
  std::thread device_b_;
};

TEST_F(SyncTwoDevicesTest, RowsDeletedOnOneDeviceStayDeletedOnBoth) {
  start_instance();
  start_device_b();
  // Each sync loop's first publication of what its device holds is over before the team works.
  for (const fs::path& root : {root_, root_b_}) {
    ASSERT_TRUE(testutil::eventually(
        [&] { return fs::exists(root / "activity" / ".sync-bootstrapped"); }, 30s));
  }

  const Json project = on('A', "create_project", {{"title", "Film"}, {"orgId", "w1"}});
  const Json client = on('A', "create_client",
                         {{"name", "Acme"}, {"monogram", "AC"}, {"color", "#112233"},
                          {"orgId", "w1"}});
  const Json talent = on('A', "create_talent_cmd",
                         {{"name", "Rae"}, {"monogram", "RA"}, {"color", "#445566"},
                          {"talentTypes", Json::array({"model"})}, {"orgId", "w1"}});
  ASSERT_TRUE(project.contains("id") && client.contains("id") && talent.contains("id"));
  std::vector<std::string> deleted = {project["id"], client["id"], talent["id"]};
  std::sort(deleted.begin(), deleted.end());
  sync('A');

  on('B', "join_org_cmd", {{"id", "w1"}, {"name", "Studio"}});
  sync('B');
  const std::vector<std::string> created = rows('A');
  ASSERT_TRUE(std::includes(created.begin(), created.end(), deleted.begin(), deleted.end()));
  ASSERT_EQ(rows('B'), created);

  const Json generation = on('A', "account_generation_cmd", Json::object());
  on('A', "delete_project_cmd",
     {{"id", project["id"]}, {"expectedAccountGeneration", generation}, {"expectedOrgId", "w1"}});
  on('A', "delete_client_cmd",
     {{"id", client["id"]}, {"expectedAccountGeneration", generation}, {"expectedOrgId", "w1"}});
  on('A', "delete_talent_cmd", {{"talentId", talent["id"]},
                                {"expectedAccountGeneration", generation},
                                {"expectedOrgId", "w1"}});
  sync('A');
  // What is left: the projects that creating the client and the talent made for them.
  std::vector<std::string> kept;
  std::set_difference(created.begin(), created.end(), deleted.begin(), deleted.end(),
                      std::back_inserter(kept));
  ASSERT_EQ(rows('A'), kept);

  sync('B');
  sync('A');
  EXPECT_EQ(rows('B'), kept);
  EXPECT_EQ(rows('A'), kept);
  // Nothing either device sent after the deletes names a deleted row again.
  const std::vector<Json> log = server_.log("w1");
  std::int64_t last_delete = 0;
  for (const Json& c : log)
    if (c["op"] == "delete") last_delete = std::max(last_delete, c["seq"].get<std::int64_t>());
  ASSERT_GT(last_delete, 0);
  for (const Json& c : log) {
    if (c["seq"].get<std::int64_t>() <= last_delete) continue;
    EXPECT_FALSE(std::binary_search(deleted.begin(), deleted.end(), c["entity_id"].get<std::string>()))
        << c.dump();
  }
}

// A device's "Sync now" caught between its pull and its push while the other device deletes a
// client and a project and syncs: the stale copies it pushes after the deletes never bring the
// rows back. The race is made by holding the republishing device's push at the server.
class SyncDeleteRaceTest : public SyncTwoDevicesTest {
 protected:
  struct Rows {
    std::string project;
    std::string client;
  };

  // Both devices running and holding the workspace with one new client and one new project.
  Rows start_with_shared_rows() {
    start_instance();
    start_device_b();
    for (const fs::path& root : {root_, root_b_}) {
      EXPECT_TRUE(testutil::eventually(
          [&] { return fs::exists(root / "activity" / ".sync-bootstrapped"); }, 30s));
    }
    const Json client = on('A', "create_client",
                           {{"name", "Acme"}, {"monogram", "AC"}, {"color", "#112233"},
                            {"orgId", "w1"}});
    const Json project = on('A', "create_project", {{"title", "Film"}, {"orgId", "w1"}});
    EXPECT_TRUE(client.contains("id") && project.contains("id"));
    sync('A');
    on('B', "join_org_cmd", {{"id", "w1"}, {"name", "Studio"}});
    on('B', "switch_active_org_cmd", {{"orgId", "w1"}, {"expectedAccountGeneration", generation('B')}});
    sync('B');
    Rows made{project.value("id", ""), client.value("id", "")};
    const std::vector<std::string> on_b = rows('B');
    EXPECT_TRUE(has(on_b, made.client) && has(on_b, made.project));
    return made;
  }

  static bool has(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  Json generation(char device) { return on(device, "account_generation_cmd", Json::object()); }

  void delete_both(char device, const Rows& r) {
    const Json g = generation(device);
    EXPECT_TRUE(on(device, "delete_project_cmd",
                   {{"id", r.project}, {"expectedAccountGeneration", g}, {"expectedOrgId", "w1"}})
                    .is_null());
    on(device, "delete_client_cmd",
       {{"id", r.client}, {"expectedAccountGeneration", g}, {"expectedOrgId", "w1"}});
  }

  // `republisher`'s "Sync now" pushes its copy of the client only after `deleter` has deleted
  // both rows and synced.
  void race(char deleter, char republisher, const Rows& r) {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = true, held = false, released = false;
    server_.on_push_body([&](const Json& body) {
      bool holds_client = false;
      for (const Json& c : body["changes"])
        holds_client = holds_client || (c.value("entity_id", "") == r.client && c["op"] == "upsert");
      std::unique_lock lock(mu);
      if (!armed || !holds_client) return;
      armed = false;
      held = true;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return released; });
    });
    std::thread sync_now([&] { sync(republisher); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return held; })) << "no republication was pushed";
    }
    delete_both(deleter, r);
    sync(deleter);
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    sync_now.join();
    server_.on_push_body(nullptr);
  }

  // The last change the server holds for the entity.
  std::string last_op(const std::string& id) {
    std::string op;
    for (const Json& c : server_.log("w1"))
      if (c.value("entity_id", "") == id) op = c.value("op", "");
    return op;
  }

  // A connection to `device`'s command channel, taken in by the instance (one call answered), so
  // that it hears every event from now on.
  std::optional<channel::Client> listener(char device) {
    std::optional<channel::Client> c = channel::Client::connect(device == 'A' ? root_ : root_b_);
    if (!c) {
      ADD_FAILURE() << "no instance serves device " << device;
      return std::nullopt;
    }
    c->send_line(Json{{"id", 1}, {"cmd", "account_generation_cmd"}, {"args", Json::object()}}.dump());
    for (;;) {
      const std::optional<std::string> line = c->read_line(30s);
      if (!line) {
        ADD_FAILURE() << "device " << device << " closed the channel before answering";
        return std::nullopt;
      }
      if (Json::parse(*line, nullptr, false).contains("id")) return c;
    }
  }

  // Reads `events` until its device's sync loop has reported `rounds` rounds that ended without a
  // failure (a "sync-status" event of state "ok"); false when the channel ends first, or stays
  // silent longer than the loop's longest wait between rounds.
  static bool loop_rounds(channel::Client& events, int rounds) {
    int seen = 0;
    while (seen < rounds) {
      std::optional<std::string> line;
      try {
        line = events.read_line(90s);
      } catch (const AppError& e) {
        ADD_FAILURE() << e.message();
        return false;
      }
      if (!line) return false;
      const Json m = Json::parse(*line, nullptr, false);
      if (m.is_object() && m.value("event", "") == "sync-status" && m.contains("payload") &&
          m["payload"].is_object() && m["payload"].value("state", "") == "ok")
        ++seen;
    }
    return true;
  }

  void expect_gone_everywhere(const Rows& r) {
    for (const char device : {'A', 'B'}) {
      const std::vector<std::string> ids = rows(device);
      EXPECT_FALSE(has(ids, r.client)) << device;
      EXPECT_FALSE(has(ids, r.project)) << device;
    }
    EXPECT_EQ(last_op(r.client), "delete");
    EXPECT_EQ(last_op(r.project), "delete");
  }
};

TEST_F(SyncDeleteRaceTest, AStaleRepublicationNeverBringsBackWhatTheOtherDeviceDeleted) {
  const Rows r = start_with_shared_rows();
  race('A', 'B', r);
  for (int round = 0; round < 2; ++round) {
    sync('A');
    sync('B');
  }
  std::optional<channel::Client> heard_a = listener('A');
  std::optional<channel::Client> heard_b = listener('B');
  ASSERT_TRUE(heard_a && heard_b);
  expect_gone_everywhere(r);
  // Both sync loops run rounds of their own; nothing comes back. Two reported rounds on each
  // device: the first may have begun before the listener was taken in, the second began after.
  EXPECT_TRUE(loop_rounds(*heard_a, 2)) << "device A's sync loop";
  EXPECT_TRUE(loop_rounds(*heard_b, 2)) << "device B's sync loop";
  expect_gone_everywhere(r);
}

// The mirror case (deleted on B, republished by A), and then a restore from B's trash: newer
// than the delete on every device.
TEST_F(SyncDeleteRaceTest, DeletedOnTheOtherDeviceThenRestoredFromTheTrash) {
  const Rows r = start_with_shared_rows();
  race('B', 'A', r);
  for (int round = 0; round < 2; ++round) {
    sync('B');
    sync('A');
  }
  expect_gone_everywhere(r);

  const Json trash = on('B', "list_trash_cmd", {{"expectedAccountGeneration", generation('B')}, {"expectedOrgId", "w1"}});
  ASSERT_TRUE(trash.is_array() && !trash.empty()) << trash.dump();
  EXPECT_TRUE(on('B', "restore_project_cmd",
                 {{"id", r.project}, {"expectedAccountGeneration", generation('B')},
                  {"expectedOrgId", "w1"}})
                  .is_null());
  for (int round = 0; round < 2; ++round) {
    sync('B');
    sync('A');
  }
  EXPECT_TRUE(has(rows('A'), r.project));
  EXPECT_TRUE(has(rows('B'), r.project));
  EXPECT_EQ(last_op(r.project), "upsert");
}

TEST_F(SyncDeleteRaceTest, AnEditMadeAfterTheDeleteWasPulledWinsOnBothDevices) {
  const Rows r = start_with_shared_rows();
  race('A', 'B', r);
  // B's own copy is newer in the server's log than A's delete: B keeps the client, and renames
  // it after that pull.
  sync('B');
  ASSERT_TRUE(has(rows('B'), r.client));
  on('B', "update_client_name_cmd",
     {{"clientId", r.client}, {"name", "Acme Renamed"},
      {"expectedAccountGeneration", generation('B')}, {"expectedOrgId", "w1"}});
  for (int round = 0; round < 2; ++round) {
    sync('B');
    sync('A');
  }
  for (const char device : {'A', 'B'}) {
    const Json clients = on(device, "list_clients", {{"orgId", "w1"}});
    bool renamed = false;
    for (const Json& c : clients)
      renamed = renamed || (c.value("id", "") == r.client && c.value("name", "") == "Acme Renamed");
    EXPECT_TRUE(renamed) << device << ": " << clients.dump();
  }
}

TEST_F(SyncDeleteRaceTest, AProjectPulledFromATeammateGoesToTheTrashAsItsRow) {
  const Rows r = start_with_shared_rows();
  ASSERT_FALSE(fs::exists(root_b_ / "projects" / r.project));
  const auto deletes = [&] {
    std::size_t n = 0;
    for (const Json& c : server_.log("w1"))
      n += c.value("entity_id", "") == r.project && c.value("op", "") == "delete";
    return n;
  };
  EXPECT_TRUE(on('B', "delete_project_cmd",
                 {{"id", r.project}, {"expectedAccountGeneration", generation('B')},
                  {"expectedOrgId", "w1"}})
                  .is_null());
  EXPECT_FALSE(has(rows('B'), r.project));
  Json trash = on('B', "list_trash_cmd", {{"expectedAccountGeneration", generation('B')}, {"expectedOrgId", "w1"}});
  ASSERT_EQ(trash.size(), 1u) << trash.dump();
  EXPECT_EQ(trash[0].value("project_id", trash[0].value("projectId", "")), r.project) << trash.dump();
  EXPECT_NE(trash.dump().find("Film"), std::string::npos) << trash.dump();

  EXPECT_TRUE(on('B', "restore_project_cmd",
                 {{"id", r.project}, {"expectedAccountGeneration", generation('B')},
                  {"expectedOrgId", "w1"}})
                  .is_null());
  EXPECT_TRUE(has(rows('B'), r.project));
  on('B', "delete_project_cmd",
     {{"id", r.project}, {"expectedAccountGeneration", generation('B')}, {"expectedOrgId", "w1"}});
  on('B', "purge_project_cmd",
     {{"id", r.project}, {"expectedAccountGeneration", generation('B')}, {"expectedOrgId", "w1"}});
  EXPECT_EQ(on('B', "list_trash_cmd", {{"expectedAccountGeneration", generation('B')}, {"expectedOrgId", "w1"}}),
            Json::array());
  sync('B');
  EXPECT_EQ(deletes(), 2u);
  sync('A');
  EXPECT_FALSE(has(rows('A'), r.project));
}

}  // namespace
}  // namespace zorv::app
