// Planned posts reach the sync server through the manual sync pass: queued at once while signed
// in, and replayed from their waiting intents once a sign-in makes queueing possible.
#include "app/services.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/sync_commands.hpp"
#include "planner/planner.hpp"
#include "planner/sync_intents.hpp"
#include "platform/listening_window.hpp"
#include "registry/project_store.hpp"
#include "support/command_harness.hpp"
#include "support/fake_sync_server.hpp"
#include "support/signed_in.hpp"
#include "support/studio_registry.hpp"
#include "support/sync_services.hpp"
#include "support/temp_root.hpp"
#include "sync/push.hpp"
#include "sync_engine/slots.hpp"
#include "types/registry.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class PlannerSyncTest : public test::TempRootTest {
 protected:
  PlannerSyncTest() {
    register_sync_commands(harness_.dispatcher());
    sign_in_.server_url = server_.base_url();
    test::sign_in_for_sync(sign_in_);
    registry::save_registry_unchecked(test::studio_registry_with_launch());
    previous_ = sync_engine::set_slots({});
    previous_stores_ = sync::set_store_intent_slots({});
    install_sync_engine_slots();
  }
  ~PlannerSyncTest() override {
    (void)sync_engine::set_slots(previous_);
    (void)sync::set_store_intent_slots(previous_stores_);
  }
  // The planned-post changes the server holds for w1.
  std::vector<Json> planned_on_server() {
    std::vector<Json> out;
    for (const Json& c : server_.log("w1"))
      if (c.value("entity_type", "") == "planned_post") out.push_back(c);
    return out;
  }
  void sync_now() {
    const test::CommandAnswer a = harness_.call("sync_now_cmd", {{"orgId", "w1"}, {"fullPull", false}});
    ASSERT_TRUE(a.ok) << a.text;
  }
  static planner::PlannedPost post(const std::string& id, const std::string& caption) {
    return planner::read_post(Json{{"id", id}, {"date", "2026-05-01"}, {"project_id", "p1"},
                                   {"platform", "ig_post"}, {"caption", caption}});
  }

  test::SyncSignIn sign_in_;
  test::FakeSyncServer server_;
  test::ScopedSyncServices services_;
  testutil::ListeningWindow window_;
  test::CommandHarness harness_{
      Context{.app_handle = std::make_shared<shell::AppHandle>(window_.handle())}};
  sync_engine::Slots previous_;
  sync::StoreIntentSlots previous_stores_;
};

TEST_F(PlannerSyncTest, APostWrittenSignedInOrOutReachesTheServerOnce) {
  const auto listed = planner::upsert("w1", post("", "Signed in"));
  ASSERT_EQ(listed.size(), 1u);
  const std::string id = listed[0]["id"];
  ASSERT_NO_FATAL_FAILURE(sync_now());
  auto changes = planned_on_server();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["entity_id"], id);
  EXPECT_EQ(changes[0]["op"], "upsert");
  EXPECT_EQ(changes[0]["payload"], planner::post_value(listed[0]));

  // Signed out the write waits; the pass after the next sign-in replays and sends it.
  test::sign_out_of_sync();
  (void)planner::upsert("w1", post("later", "Signed out"));
  (void)planner::delete_post("w1", id);
  EXPECT_TRUE(planner::has_pending_sync_intent("w1", "later"));
  test::sign_in_for_sync(sign_in_);
  ASSERT_NO_FATAL_FAILURE(sync_now());
  EXPECT_FALSE(planner::has_pending_sync_intent("w1", "later"));
  EXPECT_FALSE(planner::has_pending_sync_intent("w1", id));
  changes = planned_on_server();
  ASSERT_EQ(changes.size(), 3u);
  // The two waiting intents go in the order their folder lists them.
  if (changes[1]["entity_id"] != "later") std::swap(changes[1], changes[2]);
  EXPECT_EQ(changes[1]["entity_id"], "later");
  EXPECT_EQ(changes[1]["payload"]["caption"], "Signed out");
  EXPECT_EQ(changes[2]["entity_id"], id);
  EXPECT_EQ(changes[2]["op"], "delete");
  EXPECT_TRUE(fs::is_empty(root() / "activity" / "pending-planner-sync")) << "every intent queued";

  ASSERT_NO_FATAL_FAILURE(sync_now());
  EXPECT_EQ(planned_on_server().size(), 3u) << "nothing is sent twice";
}

}  // namespace
}  // namespace zorv::app
