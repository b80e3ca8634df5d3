// Enqueues, admissions, reconciles and feed rewrites from several threads at once.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "brain_sync/feed_writes.hpp"
#include "brain_sync/ops.hpp"
#include "brain_sync/removals.hpp"
#include "brain_sync/state.hpp"
#include "brain_sync_fixture.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"

namespace zorv::brain_sync {
namespace {

namespace fs = std::filesystem;

using test_support::BrainSyncTest;
using test_support::spit;

class BrainSyncConcurrencyTest : public BrainSyncTest {};

// Eight threads enqueue twelve operations each, 96 in all, while two threads keep reconciling the
// same entities. Thread t sends its operation i to entity (t + i) % 4, so it reaches each entity
// three times and each entity ends with 24 applied ids.
TEST_F(BrainSyncConcurrencyTest, EnqueuesOfManyThreadsLoseNoAppliedIdWhileReconcilesRun) {
  // The client "fall" has no organisation while the talent of that id belongs to w2, which is why
  // the last check adds up the queues of both workspaces.
  const std::vector<std::string> entities = {"c1", "c2", "t1", "fall"};
  constexpr int kThreads = 8;
  constexpr int kPerThread = 12;
  // Made before any thread starts, so the writers never resize the vectors and the checks can look
  // up each id afterwards.
  std::vector<std::vector<BrainOp>> ops(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) ops[t].push_back(BrainOp::make(kFactPin));

  std::atomic<bool> stop{false};
  std::vector<std::thread> reconcilers;
  for (int r = 0; r < 2; ++r) {
    reconcilers.emplace_back([&, r] {
      while (!stop.load()) {
        for (const std::string& e : entities) {
          if (r == 0) {
            // The caller holds the state mutex for this call, and the guard lets go after each
            // entity so that writers get their turn. The other thread calls finish_memory_removals
            // without holding it.
            std::lock_guard held(state_mutex());
            (void)reconcile_pending_state_in(root(), e);
          } else {
            (void)finish_memory_removals(e);
          }
        }
      }
    });
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        enqueue_op(entities[(t + i) % entities.size()], ops[t][i], kFactPinSummary);
    });
  }
  // Writers are joined before the flag is set, so the reconcilers keep running for as long as
  // anything is being enqueued. The checks start once no thread is left.
  for (std::thread& w : writers) w.join();
  stop = true;
  for (std::thread& r : reconcilers) r.join();

  std::map<std::string, std::size_t> per_entity;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string& e = entities[(t + i) % entities.size()];
      EXPECT_TRUE(already_applied(state(e), ops[t][i].op_id)) << e << " " << t << "/" << i;
      ++per_entity[e];
    }
  }
  for (const std::string& e : entities) {
    // Equal counts rule out ids noted twice, which the lookup above would not notice.
    EXPECT_EQ(state(e).applied_ops.size(), per_entity[e]) << e;
    EXPECT_FALSE(fs::exists(journal_dir(e))) << e;
  }
  EXPECT_EQ(outbox("w1").size() + outbox("w2").size(),
            static_cast<std::size_t>(kThreads * kPerThread));
}

// Twenty admissions of the same id, five from each of four threads, must end in a single record,
// so a repeated admission has to succeed without adding another.
TEST_F(BrainSyncConcurrencyTest, AdmissionsOfOneIdRacingAReconcileWriteOneRecord) {
  spit(memory::memory_feed_path_in(root(), "c1"),
       json::to_compact(types::MemoryItem{"i1", "c1", "", "notes", "t", std::nullopt, "c"}) + "\n");
  std::atomic<bool> stop{false};
  std::thread reconciler([&] {
    while (!stop.load()) (void)finish_memory_removals("c1");
  });
  std::vector<std::thread> admitters;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    admitters.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (!admit_memory_removals("c1", {"i1"})) ++failures;
    });
  }
  for (std::thread& a : admitters) a.join();
  stop = true;
  reconciler.join();
  EXPECT_EQ(failures.load(), 0);
  auto records = pending_removals_in(root(), "c1");
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 1u);
  EXPECT_TRUE(state("c1").tombstones.empty()) << "the item is still in the feed";
}

TEST_F(BrainSyncConcurrencyTest, ARewriteRacingLocalAppendsKeepsEachAppendedRowOnce) {
  constexpr int kAppends = 60;
  spit(memory::memory_feed_path_in(root(), "c1"), "");  // the entity's folder, as its store made it
  std::atomic<bool> stop{false};
  std::atomic<int> rewrites{0};
  std::atomic<bool> failed{false};
  std::thread rewriter([&] {
    while (!stop.load()) {
      // As the apply does: read without the lock, decide, write with it.
      auto rows = memory::read_memory_feed_at(memory::memory_feed_path_in(root(), "c1"));
      if (!rows) continue;
      // The ids seen by this pass go in beside the rows to write. If a-5 is appended after a read
      // that ended at a-4, it is in neither, and the write must still leave it in the feed.
      std::unordered_set<std::string> previous;
      for (const types::MemoryItem& r : *rows) previous.insert(r.id);
      if (auto written = write_feed_in(root(), "c1", previous, *rows); !written) {
        ADD_FAILURE() << written.error().message();
        // Set before leaving, because the main thread waits for two rewrites and would otherwise
        // wait forever.
        failed = true;
        return;
      }
      ++rewrites;
    }
  });
  std::vector<std::string> appended;
  for (int i = 0; i < kAppends; ++i) {
    types::MemoryItem item{"a-" + std::to_string(i), "c1", "", "notes", "t", std::nullopt, "c"};
    if (auto added = memory::append_memory_item_silent("c1", item); !added) {
      // Records the failure without returning: leaving the test while the rewriter is still
      // joinable would end the process through the std::thread destructor.
      ADD_FAILURE() << added.error().message();
      break;
    }
    appended.push_back(item.id);
  }
  while (rewrites.load() < 2 && !failed.load()) std::this_thread::yield();
  stop = true;
  rewriter.join();
  auto final_rows = memory::read_memory_feed_at(memory::memory_feed_path_in(root(), "c1"));
  ASSERT_TRUE(final_rows);
  std::vector<std::string> ids;
  for (const types::MemoryItem& r : *final_rows) ids.push_back(r.id);
  for (const std::string& id : appended)
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), 1) << id;
  // Together with the count of one for each id, this shows that the rewrites added no rows of
  // their own.
  EXPECT_EQ(ids.size(), appended.size());
}

}  // namespace
}  // namespace zorv::brain_sync
