// Kills at every durable step of a local operation's enqueue, of a memory removal (admission,
// feed rewrite, finish) and of a reconcile with both journals: after the restart's reconcile an
// operation is applied exactly when its journal was durable, and a removal whose item left the
// feed is published at least once, noted, and its record gone.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brain_sync/ops.hpp"
#include "brain_sync/removals.hpp"
#include "brain_sync/seam.hpp"
#include "brain_sync/state.hpp"
#include "brain_sync_fixture.hpp"
#include "json/json.hpp"
#include "memory/brain_ops.hpp"
#include "memory/feed.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;

using test_support::BrainSyncTest;
using test_support::brain_registry;
using test_support::spit;

class BrainSyncCrashTest : public BrainSyncTest {
 protected:
  // Wipes the root first, so that no journal, state or queued line of an earlier run can satisfy a
  // check, then signs in and saves the registry again.
  void reseed() {
    fs::remove_all(root());
    fs::create_directories(root());
    test::sign_in_for_sync();
    registry::save_registry_unchecked(brain_registry());
  }
  std::vector<std::string> feed_ids(const std::string& entity) {
    std::vector<std::string> ids;
    const auto items = memory::read_memory_feed_at(memory::memory_feed_path_in(root(), entity));
    for (const types::MemoryItem& item : items.value()) ids.push_back(item.id);
    return ids;
  }
  // The op ids of the brain operations queued for w1.
  std::vector<BrainOp> queued_ops() {
    // Collects whole operations, read back through the value form; a change whose payload does not
    // read as one is passed over.
    std::vector<BrainOp> ops;
    for (const sync::OutboxChange& change : outbox())
      if (auto op = json::from_value<BrainOp>(change.payload.value_or(nlohmann::json())))
        ops.push_back(*op);
    return ops;
  }
  // Plays the part of the restart's reconcile, with the state mutex held around the call. A
  // failure is recorded under the kill point's name and the caller's remaining checks still run.
  void reconcile_live(const std::string& entity, const std::string& where) {
    std::lock_guard held(state_mutex());
    auto r = reconcile_pending_state_in(root(), entity);
    EXPECT_TRUE(r) << where << ": " << (r ? "" : r.error().message());
  }
  bool has_mutation_file(const std::string& entity) {
    // Journalled state mutations end in .json and removal records in .remove, so a waiting removal
    // does not count here.
    for (const std::string& name : journal(entity))
      if (name.ends_with(".json")) return true;
    return false;
  }
};

std::string at_text(const test::CrashPoint& at) {
  return "kill before step " + std::to_string(at.step) + (at.completed ? " (completed)" : "");
}

TEST_F(BrainSyncCrashTest, AnEnqueuedOperationIsAppliedExactlyWhenItsJournalWasDurable) {
  // Made once outside the sweep, so each run enqueues the same id and the check can ask for it by
  // name.
  const BrainOp op = BrainOp::make(kFactPin);
  test::CrashSweep sweep;
  sweep.setup = [&] { reseed(); };
  sweep.operation = [&] { enqueue_op("c1", op, kFactPinSummary); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string where = at_text(at);
    // Has to be read before the reconcile below, which consumes the journal file. The operation
    // counts as durable if the file is still there or if its id has already reached the state.
    const bool durable = has_mutation_file("c1") || already_applied(state("c1"), op.op_id);
    const std::vector<BrainOp> sent = queued_ops();
    reconcile_live("c1", where);
    // Checks both directions: a durable operation must be applied, and one killed before its
    // journal was durable must not appear.
    EXPECT_EQ(already_applied(state("c1"), op.op_id), durable) << where;
    EXPECT_FALSE(has_mutation_file("c1")) << where;
    // The line is appended after the mark: a sent operation is always marked.
    if (!sent.empty()) EXPECT_TRUE(durable) << where;
    // Zero lines are allowed after a kill, since the mark comes before the append; only a
    // completed run must have exactly one.
    EXPECT_LE(sent.size(), 1u) << where;
    if (at.completed) EXPECT_EQ(sent.size(), 1u);
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 4u);
}

TEST_F(BrainSyncCrashTest, ARemovalThatHappenedIsPublishedNotedAndFinished) {
  memory::install_brain_ops(make_brain_ops());
  // Takes the installed operations out again when the test's scope ends, also when an exception
  // leaves it, so later tests do not run with them.
  struct Restore {
    ~Restore() { memory::install_brain_ops(nullptr); }
  } restore;
  test::CrashSweep sweep;
  sweep.setup = [&] {
    reseed();
    write_feed("c1", {"i1", "i2"});
  };
  // Errors are thrown, so a removal that fails on its own is not mistaken for one that ran to its
  // end. The feed lock lives until the lambda returns.
  sweep.operation = [&] {
    auto feed = memory::lock_memory_feed("c1");
    if (!feed) throw feed.error();
    if (auto removed = feed->remove_item("i1", "user"); !removed) throw removed.error();
  };
  sweep.recover = [&](const test::CrashPoint& at) { reconcile_live("c1", at_text(at)); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string where = at_text(at);
    const std::vector<std::string> ids = feed_ids("c1");
    // The feed decides which half of the check applies: once i1 is gone from it the removal has
    // happened and must be fully published, whatever step the kill hit.
    const bool removed = std::find(ids.begin(), ids.end(), "i1") == ids.end();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "i2"), ids.end()) << where;
    const std::vector<BrainOp> sent = queued_ops();
    const BrainSyncState s = state("c1");
    auto records = pending_removals_in(root(), "c1");
    ASSERT_TRUE(records) << where;
    if (removed) {
      // More than one line is accepted, because a removal is published at least once and may be
      // sent again after a kill. Each line must still carry an id noted as applied.
      ASSERT_GE(sent.size(), 1u) << where;
      for (const BrainOp& op : sent) {
        EXPECT_EQ(op.kind, "memory_remove") << where;
        EXPECT_EQ(op.item_id, "i1") << where;
        EXPECT_TRUE(already_applied(s, op.op_id)) << where;
      }
      // Exactly one tombstone, even when the operation was queued twice.
      EXPECT_EQ(s.tombstones, (std::vector<std::string>{"i1"})) << where;
      EXPECT_TRUE(records->empty()) << where;
    } else {
      EXPECT_TRUE(sent.empty()) << where;
      EXPECT_TRUE(s.tombstones.empty()) << where;
      // No record is left if the kill came before the admission was durable, and one if it came
      // between the admission and the feed rewrite.
      EXPECT_LE(records->size(), 1u) << "an admitted removal waits while the item stays " << where;
    }
    if (at.completed) EXPECT_TRUE(removed);
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 8u);
}

// Two journalled marks, two removals whose items are gone and one whose item stays; the
// reconcile and the restart's reconcile are both killed at every step.
TEST_F(BrainSyncCrashTest, AReconcileOfBothJournalsSurvivesKillsAlsoOfItsRecovery) {
  // Built once so that the operation ids, which also name the journal files, are the same in each
  // run and in the checks.
  std::vector<PendingBrainRemoval> removals;
  for (const char* item : {"gone-1", "gone-2", "kept"}) {
    PendingBrainRemoval r{BrainOp::make(kMemoryRemove), std::string(kMemoryRemovedSummary)};
    r.op.item_id = item;
    removals.push_back(r);
  }
  test::CrashSweep sweep;
  sweep.setup = [&] {
    reseed();
    // The feed settles the fate of each removal record: gone-1 and gone-2 are missing from it and
    // have to be finished, while kept is still there and has to wait.
    write_feed("c1", {"kept", "other"});
    BrainSyncState s;
    // An id that was in the state before the reconcile, which must be added to and not replaced.
    note_applied(s, "old-op");
    ASSERT_TRUE(save_state_in(root(), "c1", s));
    ASSERT_TRUE(journal_state_mutation_in(root(), "c1", {.applied_op_id = "m-1"}));
    ASSERT_TRUE(journal_state_mutation_in(root(), "c1", {.applied_op_id = "m-2", .tombstone = "t-2"}));
    for (const PendingBrainRemoval& r : removals)
      spit(journal_dir("c1") / (r.op.op_id + ".remove"), json::to_compact(r));
  };
  sweep.operation = [&] {
    std::lock_guard held(state_mutex());
    if (auto r = reconcile_pending_state_in(root(), "c1"); !r) throw r.error();
  };
  sweep.recover = [&](const test::CrashPoint& at) { reconcile_live("c1", at_text(at)); };
  sweep.check = [&](const test::CrashPoint& at) {
    const std::string where = at_text(at);
    const BrainSyncState s = state("c1");
    for (const char* id : {"old-op", "m-1", "m-2"})
      EXPECT_TRUE(already_applied(s, id)) << id << " " << where;
    // Indexes 0 and 1 are the items that left the feed; index 2 is kept, whose operation must stay
    // unapplied.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(already_applied(s, removals[i].op.op_id)) << where;
    EXPECT_FALSE(already_applied(s, removals[2].op.op_id)) << where;
    std::vector<std::string> tombs = s.tombstones;
    // Sorted because only the set of tombstones matters. t-2 comes from the journalled mutation
    // m-2, the other two from the finished removals.
    std::sort(tombs.begin(), tombs.end());
    EXPECT_EQ(tombs, (std::vector<std::string>{"gone-1", "gone-2", "t-2"})) << where;
    std::vector<std::string> published;
    // The journalled marks carry no operation to send, so what is queued here comes from removals,
    // and those have item_id set.
    for (const BrainOp& op : queued_ops()) published.push_back(*op.item_id);
    for (const char* item : {"gone-1", "gone-2"})
      EXPECT_GE(std::count(published.begin(), published.end(), item), 1) << item << " " << where;
    EXPECT_EQ(std::count(published.begin(), published.end(), "kept"), 0) << where;
    std::vector<std::string> left;
    // A kill in the middle of an atomic write can leave its temporary file behind, so such names
    // are left out before the folder is compared.
    for (const std::string& name : journal("c1"))
      if (!fsutil::is_atomic_write_temp(name)) left.push_back(name);
    EXPECT_EQ(left, (std::vector<std::string>{removals[2].op.op_id + ".remove"})) << where;
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 8u);
  // The first sweep kills the reconcile itself; this one reuses the same setup and checks with
  // kills during the recovery, so reconciling has to be repeatable from a half-finished state.
  test::run_recovery_crash_sweep(sweep, 3);
}

}  // namespace
}  // namespace zorv::brain_sync
