// The sync engine's slots as start-up fills them: a pulled medium or brain operation parked while
// its applier was missing is applied by the next pull once start-up installed it.
#include "app/services.hpp"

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
#include "sync/config.hpp"
#include "sync/parked_changes.hpp"
#include "sync/wire.hpp"
#include "sync_engine/pull.hpp"
#include "sync_engine/slots.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

class SyncEngineSlotsTest : public media_sync::test_support::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    previous_ = sync_engine::set_slots({});
    (void)registry::set_media_policy("p1", true);
    service.set_script([](const test::RecordedRequest& r, int) -> std::optional<test::FakeResponse> {
      if (r.method != "GET") return std::nullopt;
      return test::FakeResponse::text(200, "bytes of " + r.path);
    });
  }
  void TearDown() override {
    (void)sync_engine::set_slots(previous_);
    UploadTest::TearDown();
  }
  sync::SyncConfig config() const { return {base_url, token, account_boundary::generation()}; }

  sync_engine::Slots previous_;
};

TEST_F(SyncEngineSlotsTest, AParkedMediumIsPlacedByTheNextPullOnceStartUpInstalledItsSlot) {
  const sync::RemoteChange medium{
      3, "w1", "media", "m1", "upsert",
      Json{{"id", "m1"}, {"filename", "a.jpg"}, {"status", "complete"}, {"scope", "p1"},
           {"scope_owner_created_at", "c-p1"}},
      "u2", "Una"};
  const http::Client client;
  sync::PullResponse first;
  first.changes = {medium};
  auto parked = sync_engine::apply_pull_response(config(), client, "w1", 0, first);
  ASSERT_TRUE(parked) << parked.error().message();
  EXPECT_EQ(parked->total, 0u);
  EXPECT_EQ(sync::load_parked("w1").size(), 1u);
  const auto image = registry::project_dir_path("p1") / "images" / "a.jpg";
  EXPECT_FALSE(fs::exists(image));

  install_sync_engine_slots();
  auto placed = sync_engine::apply_pull_response(config(), client, "w1", 3, sync::PullResponse{});
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->total, 1u);
  EXPECT_EQ(placed->hydrated, 1u);
  EXPECT_EQ(media_sync::test_support::read_bytes(image), "bytes of /media/m1");
  EXPECT_TRUE(sync::load_parked("w1").empty());
}

class BrainSlotTest : public brain_sync::test_support::BrainSyncTest {
 protected:
  void SetUp() override {
    BrainSyncTest::SetUp();
    previous_ = sync_engine::set_slots({});
  }
  void TearDown() override {
    (void)sync_engine::set_slots(previous_);
    BrainSyncTest::TearDown();
  }
  sync_engine::Slots previous_;
};

TEST_F(BrainSlotTest, AParkedBrainOperationIsAppliedByTheNextPullOnceStartUpInstalledItsSlot) {
  brain_sync::BrainOp op = brain_sync::BrainOp::make(brain_sync::kMemoryAdd);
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
  auto applied = sync_engine::apply_pull_response(config, client, "w1", 4, sync::PullResponse{});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->total, 1u);
  EXPECT_EQ(applied->brain_entities, (std::vector<std::string>{"c1"}));
  const auto rows = memory::read_memory_feed_at(memory::memory_feed_path_in(root(), "c1")).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "m1");
  EXPECT_TRUE(sync::load_parked("w1").empty());
}

}  // namespace
}  // namespace zorv::app
