// A shared explore collection saved through the running application while signed out waits in
// the journal under the active organisation; after a restart signed in to the sync server, one
// `sync_now_cmd` publishes it and the export command lists the shared slice. A teammate's shared
// collection waiting on the server is pulled by one `sync_now_cmd`: the vault command lists it
// first with its items, whose images media sync delivered into the organisation's shared folder.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "explore_vault/store.hpp"
#include "json/json.hpp"
#include "support/fake_sync_server.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/signed_in.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ExploreSyncEndToEnd : public test::ExecutableTest {
 protected:
  Json journal() const {
    return Json::parse(test::slurp(root_ / "activity" / "explore-sync-state.json"), nullptr, false);
  }
  test::FakeSyncServer fake_;
};

TEST_F(ExploreSyncEndToEnd, ACollectionSharedWhileSignedOutIsPublishedByTheFirstSyncAfterSignIn) {
  test::SyncSignIn sign_in;
  sign_in.server_url = fake_.base_url();
  test::sign_in_for_sync(sign_in);
  test::sign_out_of_sync();
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(start_instance());
  const std::string org = invoke_ok("create_org", {{"name", "Studio"}}).at("id");
  const Json generation = invoke_ok("account_generation_cmd");
  (void)invoke_ok("switch_active_org_cmd", {{"orgId", org}, {"expectedAccountGeneration", generation}});
  // A workspace with a project of its own: its first pull is no replay bootstrap, so the
  // server's copy of this installation's push is known as its own and not applied again.
  (void)invoke_ok("create_project", {{"title", "Spring lookbook"}, {"orgId", org}});

  explore::ExploreVault vault;
  vault.collections = {explore::ExploreCollection{.id = "moodboard", .name = "Moodboard",
                                                  .created_at = "2026-01-01T00:00:00Z",
                                                  .shared_with_org = true},
                       explore::ExploreCollection{.id = "mine", .name = "Mine",
                                                  .created_at = "2026-01-01T00:00:00Z"}};
  EXPECT_EQ(invoke_ok("explore_save_vault_cmd", {{"vault", Json::parse(json::to_compact(vault))}}), nullptr);
  Json state = journal();
  ASSERT_TRUE(state.is_object()) << test::slurp(root_ / "activity" / "explore-sync-state.json");
  ASSERT_EQ(state["pending"].size(), 1u) << state;
  EXPECT_EQ(state["pending"][0]["owner"]["org_id"], org) << state;
  EXPECT_EQ(state["pending"][0]["owner"]["wire_id"], "moodboard") << state;
  EXPECT_EQ(state["vault"], nullptr) << "no vault snapshot left";
  EXPECT_FALSE(state.contains("vault_staged")) << "no staged vault left";
  (void)zorv({"invoke", "plugin:process|exit"});
  instance_.join();

  test::sign_in_for_sync(sign_in);
  ASSERT_NO_FATAL_FAILURE(start_instance());
  const Json synced = invoke_ok("sync_now_cmd", {{"orgId", org}, {"fullPull", false}});
  EXPECT_EQ(synced.value("orgId", ""), org) << synced;
  std::size_t published = 0;
  for (const Json& c : fake_.log(org))
    if (c.value("entity_type", "") == "explore_collection" && c.value("entity_id", "") == "moodboard") ++published;
  EXPECT_EQ(published, 1u);
  EXPECT_EQ(journal()["pending"], Json::array());

  const Json envelope = invoke_ok("explore_export_sync_cmd", {{"orgId", org}});
  EXPECT_EQ(envelope["org_id"], org);
  ASSERT_EQ(envelope["collections"].size(), 1u) << envelope;
  EXPECT_EQ(envelope["collections"][0]["id"], "moodboard");
  EXPECT_EQ(envelope["version"], 1);
}

TEST_F(ExploreSyncEndToEnd, ATeammatesSharedCollectionIsListedFirstWithItsImagesAfterOneSync) {
  test::SyncSignIn sign_in;
  sign_in.server_url = fake_.base_url();
  test::sign_in_for_sync(sign_in);
  if (HasFatalFailure()) return;
  ASSERT_NO_FATAL_FAILURE(start_instance());
  const std::string org = invoke_ok("create_org", {{"name", "Studio"}}).at("id");
  const Json generation = invoke_ok("account_generation_cmd");
  (void)invoke_ok("switch_active_org_cmd", {{"orgId", org}, {"expectedAccountGeneration", generation}});
  explore::ExploreVault mine;
  mine.collections = {explore::ExploreCollection{.id = "mine", .name = "Mine",
                                                 .created_at = "2026-01-01T00:00:00Z"}};
  EXPECT_EQ(invoke_ok("explore_save_vault_cmd", {{"vault", Json::parse(json::to_compact(mine))}}), nullptr);

  // What the teammate's installation published: the two images, then the collection.
  Json items = Json::array();
  std::vector<std::string> blobs;
  for (int i = 0; i < 2; ++i) {
    const std::string id = "item-" + std::to_string(i);
    const std::string media = "explorevault--" + id + ".png";
    blobs.push_back(testing::png_header(2, 2) + "image " + id);
    fake_.add_media("m-" + id, blobs.back());
    (void)fake_.add_change(org, {{"entity_type", "media"}, {"entity_id", "m-" + id},
                                 {"payload", {{"id", "m-" + id}, {"filename", media}, {"status", "complete"}}}});
    items.push_back({{"id", id}, {"path", "/elsewhere/" + id + ".png"}, {"name", id + ".png"},
                     {"created_at", "2026-01-01T00:00:00Z"}, {"media_name", media},
                     {"collection_ids", {"team"}}, {"tags", {"team"}}});
  }
  (void)fake_.add_change(org, {{"entity_type", "explore_collection"}, {"entity_id", "team"},
                               {"payload", {{"collection", {{"id", "team"}, {"name", "Team picks"},
                                                            {"created_at", "2026-01-01T00:00:00Z"},
                                                            {"shared_with_org", true}}},
                                            {"items", items}}}});

  (void)invoke_ok("sync_now_cmd");
  const Json vault = invoke_ok("explore_load_vault_cmd");
  ASSERT_EQ(vault["collections"].size(), 2u) << vault;
  EXPECT_EQ(vault["collections"][0]["name"], "Team picks");
  EXPECT_EQ(vault["collections"][1]["id"], "mine");
  const std::string team = vault["collections"][0]["id"];
  EXPECT_TRUE(team.starts_with("shared-collection-")) << team;
  ASSERT_EQ(vault["items"].size(), 2u) << vault;
  const fs::path shared = root_ / "explore" / "originals" / "shared";
  for (std::size_t i = 0; i < 2; ++i) {
    // New items stand first, the last of the payload first.
    const Json& item = vault["items"][i];
    EXPECT_EQ(item["collection_ids"], Json::array({team}));
    const fs::path path = item["path"].get<std::string>();
    EXPECT_EQ(path.parent_path().parent_path(), shared) << path;
    EXPECT_EQ(test::slurp(path), blobs[1 - i]) << path;
  }
}

}  // namespace
}  // namespace zorv::app
