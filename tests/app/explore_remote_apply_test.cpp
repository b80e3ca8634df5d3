// A teammate's shared explore collection reaches this installation through the manual sync pass
// against the sync server: the pull merges it into the vault under its namespaced id, records its
// owner and the items' origins, media sync delivers its image into the organisation's shared
// folder, and the sync loop's pull of a later change announces "explore-synced" once; a local edit of it then goes back under
// the teammate's wire ids. A change parked while the vault had no applier is applied first by
// the next pull.
#include "app/services.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/media_sync_services.hpp"
#include "app/sync_commands.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "json/json.hpp"
#include "media_sync/services.hpp"
#include "net/http.hpp"
#include "platform/listening_window.hpp"
#include "registry/project_store.hpp"
#include "support/command_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/signed_in.hpp"
#include "support/studio_registry.hpp"
#include "support/sync_services.hpp"
#include "support/temp_root.hpp"
#include "sync/batch_apply.hpp"
#include "sync/config.hpp"
#include "sync/parked_changes.hpp"
#include "sync/pulled_documents.hpp"
#include "sync/push.hpp"
#include "sync/wire.hpp"
#include "sync_engine/pull.hpp"
#include "sync_engine/slots.hpp"
#include "types/registry.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kMedia = "explorevault--item-a.png";

// The change a teammate's installation publishes for its shared collection "team-board" with
// one item, "item-a", whose image travels as kMedia.
Json teammate_change(const std::string& name) {
  explore::ExploreCollection col{.id = "team-board", .name = name,
                                 .created_at = "2026-01-01T00:00:00Z", .shared_with_org = true};
  explore::ExploreItem item;
  item.id = "item-a";
  item.path = "/home/teammate/.zorv/explore/originals/shared/x/item-a.png";
  item.name = "a.png";
  item.created_at = "2026-01-01T00:00:00Z";
  item.tags = {"warm"};
  item.collection_ids = {"team-board"};
  Json wire = json::to_value(item);
  wire["media_name"] = kMedia;
  return Json{{"entity_type", "explore_collection"},
              {"entity_id", "team-board"},
              {"payload", {{"collection", json::to_value(col)}, {"items", Json::array({wire})}}}};
}

class ExploreRemoteApplyTest : public test::TempRootTest {
 protected:
  ExploreRemoteApplyTest() {
    register_sync_commands(harness_.dispatcher());
    sign_in_.server_url = server_.base_url();
    test::sign_in_for_sync(sign_in_);
    registry::save_registry_unchecked(test::studio_registry());
    previous_ = sync_engine::set_slots({});
    previous_stores_ = sync::set_store_intent_slots({});
    previous_media_ = media_sync::install_services({});
    previous_appliers_ = sync::set_pulled_appliers(sync::pulled_store_appliers());
    sync::reset_app_for_testing();
    sync::spawn(window_.handle());
  }
  ~ExploreRemoteApplyTest() override {
    sync::reset_app_for_testing();
    (void)sync::set_pulled_appliers(previous_appliers_);
    (void)media_sync::install_services(previous_media_);
    (void)sync_engine::set_slots(previous_);
    (void)sync::set_store_intent_slots(previous_stores_);
  }
  // The services as start-up installs them (no runtime: no background drains).
  static void install_services() {
    install_sync_engine_slots();
    install_media_sync_services(nullptr);
  }
  void sync_now() {
    const test::CommandAnswer a = harness_.call("sync_now_cmd", {{"orgId", "w1"}, {"fullPull", false}});
    ASSERT_TRUE(a.ok) << a.text;
  }
  std::vector<Json> collections_on_server() {
    std::vector<Json> out;
    for (const Json& c : server_.log("w1"))
      if (c.value("entity_type", "") == "explore_collection") out.push_back(c);
    return out;
  }

  const std::string local_id_ = sync::namespaced_explore_id("collection", "w1", "team-board");
  const std::string item_id_ = sync::namespaced_explore_id("item", "w1", "item-a");
  const std::string blob_ = testing::png_header(2, 2) + "teammate's image";
  test::SyncSignIn sign_in_;
  test::FakeSyncServer server_;
  test::ScopedSyncServices services_;
  testutil::ListeningWindow window_;
  test::CommandHarness harness_{
      Context{.app_handle = std::make_shared<shell::AppHandle>(window_.handle())}};
  sync_engine::Slots previous_;
  sync::StoreIntentSlots previous_stores_;
  media_sync::Services previous_media_;
  sync::PulledAppliers previous_appliers_;
};

TEST_F(ExploreRemoteApplyTest, ATeammatesCollectionLandsWithItsImageAndEditsGoBackUnderItsWireIds) {
  install_services();
  server_.add_media("m-a", blob_);
  (void)server_.add_change("w1", {{"entity_type", "media"},
                                  {"entity_id", "m-a"},
                                  {"payload", {{"id", "m-a"}, {"filename", kMedia}, {"status", "complete"}}}});
  (void)server_.add_change("w1", teammate_change("Team board"));

  ASSERT_NO_FATAL_FAILURE(sync_now());

  const explore::ExploreVault vault = explore::load_vault_raw().value();
  ASSERT_EQ(vault.collections.size(), 1u) << json::to_compact(vault);
  EXPECT_EQ(vault.collections[0].id, local_id_);
  EXPECT_EQ(vault.collections[0].name, "Team board");
  ASSERT_EQ(vault.items.size(), 1u);
  const explore::ExploreItem& item = vault.items[0];
  EXPECT_EQ(item.id, item_id_);
  EXPECT_EQ(item.collection_ids, std::vector<std::string>{local_id_});
  const fs::path blob = explore::shared_blob_path("w1", kMedia).value();
  EXPECT_EQ(fs::path(item.path), blob);
  EXPECT_TRUE(explore::path_inside(explore::shared_originals_dir("w1").value(), item.path));
  EXPECT_EQ(test::slurp(blob), blob_) << "media sync delivered the image to the item's path";

  const explore::SyncState journal = explore::read_sync_state().value();
  EXPECT_EQ(journal.owners.at(local_id_), (explore::CollectionOwner{"w1", "team-board"}));
  EXPECT_EQ(journal.item_origins.at(item_id_), (explore::ItemOrigin{"w1", "item-a", kMedia}));

  // The manual pass announces only "sync-changed"; the sync loop's pull announces what its
  // stores took, once per pull: here the teammate's rename.
  (void)server_.add_change("w1", teammate_change("Team board, final"));
  const http::Client client(sync::sync_client_options());
  ASSERT_EQ(sync_engine::pull_apply_emit(sync::config().value(), client, "w1").value(), 1u);
  explore::ExploreVault vault_now = explore::load_vault_raw().value();
  ASSERT_EQ(vault_now.collections.size(), 1u);
  EXPECT_EQ(vault_now.collections[0].name, "Team board, final");
  EXPECT_EQ(vault_now.items, vault.items) << "the known item kept its path";

  // A local edit of the received collection is published back under the teammate's ids.
  explore::ExploreVault edited = vault_now;
  edited.collections[0].name = "Renamed here";
  edited.items[0].tags = {"warm", "picked"};
  ASSERT_TRUE(explore::save_vault_queued(edited));
  ASSERT_NO_FATAL_FAILURE(sync_now());
  const std::vector<Json> changes = collections_on_server();
  ASSERT_EQ(changes.size(), 3u);
  const Json& mine = changes[2];
  EXPECT_EQ(mine["entity_id"], "team-board");
  EXPECT_EQ(mine["payload"]["collection"]["id"], "team-board");
  EXPECT_EQ(mine["payload"]["collection"]["name"], "Renamed here");
  ASSERT_EQ(mine["payload"]["items"].size(), 1u) << mine;
  EXPECT_EQ(mine["payload"]["items"][0]["id"], "item-a");
  EXPECT_EQ(mine["payload"]["items"][0]["media_name"], kMedia);
  EXPECT_EQ(mine["payload"]["items"][0]["tags"], Json::array({"warm", "picked"}));
  EXPECT_EQ(explore::load_vault_raw().value(), edited) << "our own change does not come back";

  std::vector<Json> synced;
  for (const auto& [name, payload] : window_.events())
    if (name == "explore-synced") synced.push_back(payload);
  EXPECT_EQ(synced, std::vector<Json>{Json("w1")}) << "announced once, by the loop's pull";
}

TEST_F(ExploreRemoteApplyTest, AChangeParkedBeforeTheVaultCouldApplyItIsAppliedFirstByTheNextPull) {
  // Parked by a pull that ran before start-up installed the vault's applier: an older name.
  Json parked = teammate_change("Parked name");
  sync::RemoteChange old{1, "w1", "explore_collection", "team-board", "upsert",
                         parked["payload"], "u-remote", "Remote"};
  ASSERT_TRUE(sync::park_pulled_change("w1", old));
  ASSERT_EQ(sync::load_parked("w1").size(), 1u);

  install_services();
  server_.skip_sequence("w1", 1);
  (void)server_.add_change("w1", teammate_change("Newer name"));
  ASSERT_NO_FATAL_FAILURE(sync_now());

  EXPECT_TRUE(sync::load_parked("w1").empty());
  const explore::ExploreVault vault = explore::load_vault_raw().value();
  ASSERT_EQ(vault.collections.size(), 1u) << json::to_compact(vault);
  EXPECT_EQ(vault.collections[0].id, local_id_);
  EXPECT_EQ(vault.collections[0].name, "Newer name") << "the parked change went first";
  EXPECT_EQ(explore::read_sync_state().value().owners.at(local_id_),
            (explore::CollectionOwner{"w1", "team-board"}));
}

}  // namespace
}  // namespace zorv::app
