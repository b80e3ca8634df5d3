// The sync engine's slots as start-up fills them: a pulled medium or brain operation parked while
// its applier was missing is applied by the next pull once start-up installed it.
#include "app/services.hpp"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brain_sync/brain_op.hpp"
#include "brain_sync/brain_sync_fixture.hpp"
#include "json/json.hpp"
#include "media_sync/upload_fixture.hpp"
#include "memory/feed.hpp"
#include "net/http.hpp"
#include "registry/media_policy.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "support/image_fixtures.hpp"
#include "sync/config.hpp"
#include "sync/cursor.hpp"
#include "sync/parked_changes.hpp"
#include "sync/push.hpp"
#include "sync/wire.hpp"
#include "sync_engine/pull.hpp"
#include "sync_engine/slots.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

using Json = nlohmann::json;

// An image header, then the request's path: what the fake service sends for a medium.
std::string medium_bytes(std::string_view path) {
  // The path is part of the body, so each medium gets its own bytes and a test can recompute what
  // must be on disk: "/media/m1" gives the header followed by "bytes of /media/m1".
  return testing::png_header(2, 2) + "bytes of " + std::string(path);
}

// Each test begins with the engine slots and the store intent slots empty, so the test itself
// decides when start-up's install_sync_engine_slots runs. Both sets live outside the fixture,
// which is why TearDown restores them before the base class tears down; otherwise later tests in
// the same process would inherit this test's slots.
class SyncEngineSlotsTest : public media_sync::test_support::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    // The setter returns the slots it replaces, so one call both empties them and saves the old
    // ones for TearDown.
    previous_ = sync_engine::set_slots({});
    previous_stores_ = sync::set_store_intent_slots({});
    (void)registry::set_media_policy("p1", true);
    // GETs are answered here and other methods are declined with nullopt. The page for m-page
    // comes back with status 200, so the status alone cannot tell the pull that the body is no
    // image.
    service.set_script([](const test::RecordedRequest& r, int) -> std::optional<test::FakeResponse> {
      if (r.method != "GET") return std::nullopt;
      if (r.path == "/media/m-page") {
        test::FakeResponse page = test::FakeResponse::text(200, "<!doctype html><p>Sign in</p>");
        page.content_type = "text/html";
        return page;
      }
      return test::FakeResponse::text(200, medium_bytes(r.path));
    });
  }
  void TearDown() override {
    (void)sync_engine::set_slots(previous_);
    (void)sync::set_store_intent_slots(previous_stores_);
    UploadTest::TearDown();
  }
  // Built anew on each call, so the account generation is the one current at the moment of the
  // pull.
  sync::SyncConfig config() const { return {base_url, token, account_boundary::generation()}; }

  sync_engine::Slots previous_;
  sync::StoreIntentSlots previous_stores_;
};

TEST_F(SyncEngineSlotsTest, AParkedMediumIsPlacedByTheNextPullOnceStartUpInstalledItsSlot) {
  const sync::RemoteChange medium{
      3, "w1", "media", "m1", "upsert",
      Json{{"id", "m1"}, {"filename", "a.jpg"}, {"status", "complete"}, {"scope", "p1"},
           {"scope_owner_created_at", "c-p1"}},
      "u2", "Una"};
  const http::Client client;
  // With no slot to apply it, the change must be neither lost nor counted: the pull succeeds,
  // reports a total of 0, keeps one parked row and writes no image.
  sync::PullResponse first;
  first.changes = {medium};
  auto parked = sync_engine::apply_pull_response(config(), client, "w1", 0, first);
  ASSERT_TRUE(parked) << parked.error().message();
  EXPECT_EQ(parked->total, 0u);
  EXPECT_EQ(sync::load_parked("w1").size(), 1u);
  const auto image = registry::project_dir_path("p1") / "images" / "a.jpg";
  EXPECT_FALSE(fs::exists(image));

  install_sync_engine_slots();
  // This response carries no changes, so the medium counted and hydrated here can come from
  // nowhere but the parked row.
  auto placed = sync_engine::apply_pull_response(config(), client, "w1", 3, sync::PullResponse{});
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->total, 1u);
  EXPECT_EQ(placed->hydrated, 1u);
  EXPECT_EQ(media_sync::test_support::read_bytes(image), medium_bytes("/media/m1"));
  // A row left behind after success would be applied again by a later pull.
  EXPECT_TRUE(sync::load_parked("w1").empty());
}

// A medium whose body is a page, not the image its name claims, is passed over by the pull: the
// next medium of the page is placed and the cursor moves past both.
TEST_F(SyncEngineSlotsTest, APulledImageThatIsNotAnImageIsPassedOverAndTheRestIsPlaced) {
  install_sync_engine_slots();
  const auto medium = [](std::int64_t seq, std::string id, std::string name) {
    return sync::RemoteChange{
        seq, "w1", "media", id, "upsert",
        Json{{"id", id}, {"filename", name}, {"status", "complete"}, {"scope", "p1"},
             {"scope_owner_created_at", "c-p1"}},
        "u2", "Una"};
  };
  sync::PullResponse response;
  // The bad medium comes first on purpose: if it stopped the pull, b.jpg would not be placed and
  // the total would be 0 instead of 1.
  response.changes = {medium(1, "m-page", "a.png"), medium(2, "m2", "b.jpg")};
  response.cursor = 2;
  const http::Client client;
  auto applied = sync_engine::apply_pull_response(config(), client, "w1", 0, response);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->total, 1u);
  const auto images = registry::project_dir_path("p1") / "images";
  EXPECT_FALSE(fs::exists(images / "a.png"));
  // The media cache is checked as well as the project, since a rejected body must not stay in
  // either place.
  EXPECT_FALSE(fs::exists(fsutil::media_cache_dir("w1") / "a.png"));
  EXPECT_EQ(media_sync::test_support::read_bytes(images / "b.jpg"), medium_bytes("/media/m2"));
  // The cursor reaches 2, the value the response gave, although the change with sequence 1 was
  // never placed.
  EXPECT_EQ(sync::try_read_cursor("w1").value(), 2);
}

// The same emptying and restoring of both slot sets as in the media fixture, here on top of the
// brain sync set-up.
class BrainSlotTest : public brain_sync::test_support::BrainSyncTest {
 protected:
  void SetUp() override {
    BrainSyncTest::SetUp();
    previous_ = sync_engine::set_slots({});
    previous_stores_ = sync::set_store_intent_slots({});
  }
  void TearDown() override {
    (void)sync_engine::set_slots(previous_);
    (void)sync::set_store_intent_slots(previous_stores_);
    BrainSyncTest::TearDown();
  }
  sync_engine::Slots previous_;
  sync::StoreIntentSlots previous_stores_;
};

TEST_F(BrainSlotTest, AParkedBrainOperationIsAppliedByTheNextPullOnceStartUpInstalledItsSlot) {
  brain_sync::BrainOp op = brain_sync::BrainOp::make(brain_sync::kMemoryAdd);
  // The item carries "c1", the entity id of the change below; that id also picks the memory feed
  // read at the end and is the entity the pull must report.
  op.item = types::MemoryItem{"m1", "c1", "", "notes", "pulled note", std::nullopt,
                              "2026-01-01T00:00:00+00:00"};
  const sync::RemoteChange change{4, "w1", "brain_op", "c1", "upsert", json::to_value(op), "u2", "Una"};
  const sync::SyncConfig config = sync::config().value();
  const http::Client client;
  sync::PullResponse first;
  first.changes = {change};
  auto parked = sync_engine::apply_pull_response(config, client, "w1", 0, first);
  ASSERT_TRUE(parked) << parked.error().message();
  EXPECT_EQ(parked->total, 0u);
  EXPECT_EQ(sync::load_parked("w1").size(), 1u);

  install_sync_engine_slots();
  // The empty response again leaves the parked operation as the sole source of the one applied
  // change.
  auto applied = sync_engine::apply_pull_response(config, client, "w1", 4, sync::PullResponse{});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->total, 1u);
  EXPECT_EQ(applied->brain_entities, (std::vector<std::string>{"c1"}));
  const auto rows = memory::read_memory_feed_at(memory::memory_feed_path_in(root(), "c1")).value();
  // Exactly one row shows that the operation was applied once, not once while parking and again on
  // the retry.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "m1");
  EXPECT_TRUE(sync::load_parked("w1").empty());
}

}  // namespace
}  // namespace zorv::app
