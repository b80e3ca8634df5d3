#include "brain_sync/removals.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brain_sync/seam.hpp"
#include "brain_sync/state.hpp"
#include "brain_sync_fixture.hpp"
#include "json/json.hpp"
#include "memory/brain_ops.hpp"
#include "memory/feed.hpp"
#include "memory_audit/memory_audit.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;

using test_support::BrainSyncTest;
using test_support::slurp;
using test_support::spit;

class BrainRemovalTest : public BrainSyncTest {
 protected:
  std::vector<PendingBrainRemoval> records(const std::string& entity) {
    auto listed = pending_removals_in(root(), entity);
    EXPECT_TRUE(listed) << (listed ? "" : listed.error().message());
    std::vector<PendingBrainRemoval> out;
    if (listed)
      for (auto& [path, r] : *listed) out.push_back(std::move(r));
    return out;
  }
};

TEST_F(BrainRemovalTest, AdmissionWritesOneCompleteRecordPerItemId) {
  ASSERT_TRUE(admit_memory_removals("c1", {"i1", "i2", "i1"}));
  ASSERT_TRUE(admit_memory_removals("c1", {"i2"}));
  const std::vector<PendingBrainRemoval> admitted = records("c1");
  ASSERT_EQ(admitted.size(), 2u);
  std::vector<std::string> items;
  for (const PendingBrainRemoval& r : admitted) {
    items.push_back(r.op.item_id.value());
    EXPECT_EQ(r.op.kind, "memory_remove");
    EXPECT_EQ(r.op.actor, memory_audit::local_actor());
    EXPECT_EQ(r.summary, "Brain memory removed");
    const fs::path file = journal_dir("c1") / (r.op.op_id + ".remove");
    EXPECT_EQ(slurp(file), json::to_compact(r)) << "named by its op id, compact";
  }
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"i1", "i2"}));

  // A bad id stops the list there; the record of the id before it stays.
  auto bad = admit_memory_removals("t1", {"ok-1", "a/b", "ok-2"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().ends_with("Invalid name: \"a/b\"")) << bad.error().message();
  ASSERT_EQ(records("t1").size(), 1u);
  EXPECT_EQ(records("t1")[0].op.item_id, "ok-1");
  EXPECT_FALSE(admit_memory_removals("..", {"x"}));

  // An invalid record already there refuses every admission.
  spit(journal_dir("c1") / "zz.remove", R"({"op":{"op_id":"zz","kind":"memory_add","created_at":"t"},"summary":"s"})");
  auto refused = admit_memory_removals("c1", {"i3"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "pending brain removal " + (journal_dir("c1") / "zz.remove").string() + " is invalid");
}

// An empty list neither waits for the state lock nor writes.
TEST_F(BrainRemovalTest, AnEmptyAdmissionTakesNoLock) {
  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    std::lock_guard lock(state_mutex());
    held.set_value();
    done.get_future().wait();
  });
  held.get_future().wait();
  auto admitted = std::async(std::launch::async, [] { return admit_memory_removals("c1", {}); });
  const bool returned = admitted.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  done.set_value();
  holder.join();
  ASSERT_TRUE(returned);
  EXPECT_TRUE(admitted.get());
  EXPECT_FALSE(fs::exists(journal_dir("c1")));
}

TEST_F(BrainRemovalTest, FinishingDependsOnTheFeedTheWorkspaceAndTheSession) {
  // The item still in the feed: record and state unchanged.
  write_feed("c1", {"i1"});
  ASSERT_TRUE(admit_memory_removals("c1", {"i1"}));
  ASSERT_TRUE(finish_memory_removals("c1"));
  EXPECT_EQ(records("c1").size(), 1u);
  EXPECT_FALSE(fs::exists(state_path_in(root(), "c1")));

  // Signed out: the tombstone is noted, the record waits for a session.
  write_feed("c1", {});
  test::sign_out_of_sync();
  ASSERT_TRUE(finish_memory_removals("c1"));
  EXPECT_EQ(state("c1").tombstones, (std::vector<std::string>{"i1"}));
  EXPECT_EQ(records("c1").size(), 1u);
  EXPECT_TRUE(outbox().empty());
  test::sign_in_for_sync();
  ASSERT_TRUE(finish_memory_removals("c1"));
  EXPECT_TRUE(records("c1").empty());
  ASSERT_EQ(outbox().size(), 1u);

  // No workspace: noted and finished unpublished.
  ASSERT_TRUE(admit_memory_removals("c-empty", {"i5"}));
  ASSERT_TRUE(finish_memory_removals("c-empty"));
  EXPECT_EQ(state("c-empty").tombstones, (std::vector<std::string>{"i5"}));
  EXPECT_TRUE(records("c-empty").empty());
  EXPECT_EQ(outbox().size(), 1u);
}

TEST_F(BrainRemovalTest, WithdrawalDropsOnlyRecordsWhoseItemStayed) {
  write_feed("c1", {"kept", "other"});
  ASSERT_TRUE(admit_memory_removals("c1", {"kept", "gone", "other"}));
  ASSERT_TRUE(withdraw_memory_removals("c1", {"kept", "gone"}));
  std::vector<std::string> left;
  for (const PendingBrainRemoval& r : records("c1")) left.push_back(*r.op.item_id);
  std::sort(left.begin(), left.end());
  // "gone" left the feed all the same: its removal must still be published; "other" was not named.
  EXPECT_EQ(left, (std::vector<std::string>{"gone", "other"}));
  EXPECT_TRUE(withdraw_memory_removals("c1", {}));
  EXPECT_FALSE(withdraw_memory_removals("..", {"x"}));
}

// Through the seam the feed store calls: a removal reaches the outbox once the item is gone, and a
// removal whose rewrite failed is withdrawn unpublished.
TEST_F(BrainRemovalTest, TheFeedStoresRemovalGoesThroughAdmitAndFinishOrWithdraw) {
  memory::install_brain_ops(make_brain_ops());
  struct Restore {
    ~Restore() { memory::install_brain_ops(nullptr); }
  } restore;
  write_feed("c1", {"i1", "i2"});
  {
    auto feed = memory::lock_memory_feed("c1");
    ASSERT_TRUE(feed) << feed.error().message();
    auto removed = feed->remove_item("i1", "user");
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, 1u);
  }
  const std::vector<sync::OutboxChange> lines = outbox();
  ASSERT_EQ(lines.size(), 1u);
  auto op = json::from_value<BrainOp>(lines[0].payload.value());
  ASSERT_TRUE(op);
  EXPECT_EQ(op->kind, "memory_remove");
  EXPECT_EQ(op->item_id, "i1");
  EXPECT_EQ(state("c1").tombstones, (std::vector<std::string>{"i1"}));
  EXPECT_TRUE(records("c1").empty());

  // The removal log cannot be written, so the rewrite fails before the feed changes.
  fs::remove(root() / "clients/c1/memory-removed.jsonl");
  fs::create_directories(root() / "clients/c1/memory-removed.jsonl");
  {
    auto feed = memory::lock_memory_feed("c1");
    ASSERT_TRUE(feed);
    EXPECT_FALSE(feed->remove_item("i2", "user"));
  }
  EXPECT_TRUE(records("c1").empty()) << "withdrawn";
  EXPECT_EQ(outbox().size(), 1u);
  EXPECT_EQ(state("c1").tombstones, (std::vector<std::string>{"i1"}));
}

}  // namespace
}  // namespace zorv::brain_sync
