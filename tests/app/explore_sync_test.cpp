// Shared explore collections reach the sync server through the manual sync pass: a vault saved
// while signed out leaves its collection's intent in the journal, and the pass after a sign-in
// publishes it. While the intent waits, a pulled change of that collection counts as overwriting
// local work and a workspace bootstrap is refused; once published, both go ahead.
#include "app/services.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/sync_commands.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "platform/listening_window.hpp"
#include "registry/project_store.hpp"
#include "support/command_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "support/file_bytes.hpp"
#include "support/signed_in.hpp"
#include "support/studio_registry.hpp"
#include "support/sync_services.hpp"
#include "support/temp_root.hpp"
#include "sync/batch_apply.hpp"
#include "sync/bootstrap.hpp"
#include "sync/config.hpp"
#include "sync/outbox.hpp"
#include "sync/parked_changes.hpp"
#include "sync/pending_changes.hpp"
#include "sync/pulled_documents.hpp"
#include "sync/push.hpp"
#include "sync_engine/slots.hpp"
#include "types/registry.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kWaitingForExplore = "Sync bootstrap is waiting for pending Explore edits";

class ExploreSyncTest : public test::TempRootTest {
 protected:
  ExploreSyncTest() {
    register_sync_commands(harness_.dispatcher());
    sign_in_.server_url = server_.base_url();
    test::sign_in_for_sync(sign_in_);
    registry::save_registry_unchecked(test::studio_registry_with_launch());
    previous_ = sync_engine::set_slots({});
    previous_stores_ = sync::set_store_intent_slots({});
    install_sync_engine_slots();
    // Pulled changes reach their stores as in the application.
    previous_appliers_ = sync::set_pulled_appliers(sync::pulled_store_appliers());
  }
  ~ExploreSyncTest() override {
    (void)sync::set_pulled_appliers(previous_appliers_);
    (void)sync_engine::set_slots(previous_);
    (void)sync::set_store_intent_slots(previous_stores_);
  }
  // The explore-collection changes the server holds for w1.
  std::vector<Json> collections_on_server() {
    std::vector<Json> out;
    for (const Json& c : server_.log("w1"))
      if (c.value("entity_type", "") == "explore_collection") out.push_back(c);
    return out;
  }
  void sync_now() {
    const test::CommandAnswer a = harness_.call("sync_now_cmd", {{"orgId", "w1"}, {"fullPull", false}});
    ASSERT_TRUE(a.ok) << a.text;
  }
  // A vault with one collection of project p1 shared with its organisation, saved as the
  // vault command saves it.
  static void save_shared(const std::string& name) {
    explore::ExploreVault v;
    explore::ExploreCollection col{.id = "moodboard", .name = name, .created_at = "2026-01-01T00:00:00Z",
                                   .shared_with_org = true};
    col.project_id = "p1";
    v.collections = {col};
    ASSERT_TRUE(explore::save_vault_queued(v));
  }
  bool pulled_change_would_overwrite() {
    const auto paths = sync::PendingPaths::for_workspace("w1");
    EXPECT_TRUE(paths) << paths.error().message();
    return sync::has_pending_change_at(*paths, "w1", "explore_collection", "moodboard", false);
  }
  std::string bootstrap_outcome() {
    const auto r = sync::begin_workspace_bootstrap(sync::config().value(), "w1", 0);
    if (!r) return r.error().message();
    return "started";
  }

  test::SyncSignIn sign_in_;
  test::FakeSyncServer server_;
  test::ScopedSyncServices services_;
  testutil::ListeningWindow window_;
  test::CommandHarness harness_{
      Context{.app_handle = std::make_shared<shell::AppHandle>(window_.handle())}};
  sync_engine::Slots previous_;
  sync::StoreIntentSlots previous_stores_;
  sync::PulledAppliers previous_appliers_;
};

TEST_F(ExploreSyncTest, ACollectionSavedSignedOutIsPublishedByTheNextSyncPass) {
  test::sign_out_of_sync();
  ASSERT_NO_FATAL_FAILURE(save_shared("Signed out"));
  ASSERT_TRUE(explore::has_pending_sync_intent("w1", "moodboard")) << "the intent waits";
  EXPECT_FALSE(explore::read_sync_state().value().vault) << "no vault snapshot left";

  test::sign_in_for_sync(sign_in_);
  // While it waits, a pulled change of the collection would overwrite it, and no bootstrap may
  // replace the vault.
  EXPECT_TRUE(pulled_change_would_overwrite());
  EXPECT_EQ(bootstrap_outcome(), kWaitingForExplore);

  // A teammate's change of the same collection waits on the server meanwhile.
  (void)server_.add_change("w1", {{"entity_type", "explore_collection"}, {"entity_id", "moodboard"},
                                  {"payload", {{"collection", {{"id", "moodboard"}, {"name", "Teammate"},
                                                               {"shared_with_org", true}}},
                                               {"items", Json::array()}}}});

  ASSERT_NO_FATAL_FAILURE(sync_now());
  auto changes = collections_on_server();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["payload"]["collection"]["name"], "Teammate");
  changes.erase(changes.begin());
  EXPECT_EQ(changes[0]["entity_id"], "moodboard");
  EXPECT_EQ(changes[0]["op"], "upsert");
  EXPECT_EQ(changes[0]["payload"]["collection"]["name"], "Signed out");
  EXPECT_TRUE(explore::read_sync_state().value().pending.empty());
  EXPECT_FALSE(explore::has_any_pending_sync_intent());
  // The teammate's change, older on the server than the published local edit, never replaced it.
  EXPECT_TRUE(sync::load_parked("w1").empty());
  ASSERT_EQ(explore::load_vault_raw().value().collections.size(), 1u);
  EXPECT_EQ(explore::load_vault_raw().value().collections[0].name, "Signed out");

  // Published: the pull's check and the bootstrap no longer wait for it.
  EXPECT_FALSE(pulled_change_would_overwrite());
  EXPECT_NE(bootstrap_outcome(), kWaitingForExplore);

  // A teammate's change after the publish reaches this installation on the next pull, and the
  // vault's applier takes it at once: nothing is parked, and it stands under the id the sync
  // engine derives from the workspace and its wire id.
  (void)server_.add_change("w1", {{"entity_type", "explore_collection"}, {"entity_id", "moodboard"},
                                  {"payload", {{"collection", {{"id", "moodboard"}, {"name", "Later"},
                                                               {"created_at", "2026-01-02T00:00:00Z"},
                                                               {"shared_with_org", true}}},
                                               {"items", Json::array()}}}});
  ASSERT_NO_FATAL_FAILURE(sync_now());
  EXPECT_EQ(collections_on_server().size(), 3u) << "nothing is sent twice";
  EXPECT_TRUE(sync::load_parked("w1").empty());
  const explore::ExploreVault vault = explore::load_vault_raw().value();
  ASSERT_EQ(vault.collections.size(), 2u);
  EXPECT_EQ(vault.collections[0].id, sync::namespaced_explore_id("collection", "w1", "moodboard"));
  EXPECT_EQ(vault.collections[0].name, "Later");
  EXPECT_EQ(vault.collections[1].name, "Signed out");
}

// The device shares a collection; a teammate's device shares another and adds a project. The
// device then loses its projects and clients, and its next full pull is a replay bootstrap: it
// gets back its own project and the teammate's work, and its own collection stays the one copy
// under its own id instead of coming back beside itself under the namespaced id.
TEST_F(ExploreSyncTest, AReplayAfterAWipeKeepsOneCopyOfTheDevicesOwnCollection) {
  ASSERT_NO_FATAL_FAILURE(save_shared("Mine"));
  ASSERT_NO_FATAL_FAILURE(sync_now());
  ASSERT_EQ(collections_on_server().size(), 1u);
  ASSERT_FALSE(fs::exists(sync::bootstrap_path("w1").value()));

  const Json teammate = {{"actor_id", "user-2"}, {"actor_name", "Teammate"}};
  Json board = teammate;
  board.update({{"entity_type", "explore_collection"}, {"entity_id", "their-board"},
                {"payload", {{"collection", {{"id", "their-board"}, {"name", "Theirs"},
                                             {"created_at", "2026-01-02T00:00:00Z"},
                                             {"shared_with_org", true}}},
                             {"items", Json::array()}}}});
  (void)server_.add_change("w1", board);
  Json project = teammate;
  project.update({{"entity_type", "project"}, {"entity_id", "p2"},
                  {"payload", {{"id", "p2"}, {"title", "Sequel"}, {"status", "Active"},
                               {"created_at", test::kStudioCreatedAt},
                               {"updated_at", test::kStudioCreatedAt}, {"org_id", "w1"}}}});
  (void)server_.add_change("w1", project);

  registry::save_registry_unchecked(test::studio_registry());
  const test::CommandAnswer a =
      harness_.call("sync_now_cmd", {{"orgId", "w1"}, {"fullPull", true}});
  ASSERT_TRUE(a.ok) << a.text;

  std::vector<std::string> projects;
  for (const types::Project& p : registry::load_registry().projects) projects.push_back(p.id);
  std::sort(projects.begin(), projects.end());
  EXPECT_EQ(projects, (std::vector<std::string>{"p1", "p2"})) << "own and teammate's rows replayed";

  std::vector<std::pair<std::string, std::string>> collections;
  const explore::ExploreVault vault = explore::load_vault_raw().value();
  for (const explore::ExploreCollection& c : vault.collections)
    collections.emplace_back(c.id, c.name);
  std::sort(collections.begin(), collections.end());
  std::vector<std::pair<std::string, std::string>> expected = {
      {"moodboard", "Mine"},
      {sync::namespaced_explore_id("collection", "w1", "their-board"), "Theirs"}};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(collections, expected);
  EXPECT_TRUE(sync::load_parked("w1").empty());
}

TEST_F(ExploreSyncTest, AJournalThatDoesNotReadRefusesTheBootstrap) {
  fs::create_directories(root() / "activity");
  std::ofstream(root() / "activity" / "explore-sync-state.json") << "{broken";
  const std::string error = explore::read_sync_state().error().message();
  EXPECT_EQ(bootstrap_outcome(), error);
  const auto eligible = sync::snapshot_bootstrap_eligible("w1");
  ASSERT_FALSE(eligible) << "a journal that cannot be read never lets a snapshot replace the vault";
  EXPECT_EQ(eligible.error().message(), error);
  // The pass ends its explore step with the journal's error; the file is left as it was.
  (void)harness_.call("sync_now_cmd", {{"orgId", "w1"}, {"fullPull", false}});
  EXPECT_TRUE(collections_on_server().empty());
  EXPECT_EQ(test::slurp(root() / "activity" / "explore-sync-state.json"), "{broken");
}

}  // namespace
}  // namespace zorv::app
