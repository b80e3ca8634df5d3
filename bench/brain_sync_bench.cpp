// The brain operation log beside the work it cannot avoid, each pair measured in one run:
// - a reconcile with no journal of an entity whose feed holds 20,000 rows and whose state holds
//   4096 applied ids, beside load_state_in alone (target: at most 1.2 times);
// - write_feed_in of those 20,000 rows, beside reading the feed, serialising the rows and one
//   save_with_backup of the text (target: at most 1.3 times);
// - 1,000 op_memory_add, beside 1,000 sync::try_enqueue of the same payloads plus 1,000
//   write_atomic of a journal file (target: at most 1.5 times).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp (choose a disk
// folder: a RAM disk measures neither side's flushes).
// Run: build/release/brain_sync_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"

#include "brain_sync/brain_op.hpp"
#include "brain_sync/feed_writes.hpp"
#include "brain_sync/ops.hpp"
#include "brain_sync/state.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/feed.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "sync/outbox.hpp"
#include "types/memory_item.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr const char* kEntity = "c1";
constexpr int kRows = 20'000;
constexpr int kOps = 1'000;

types::MemoryItem row(int i) {
  return types::MemoryItem{"item-" + std::to_string(i), kEntity, "", "notes",
                           "the client prefers linen textures in summer shoot number " + std::to_string(i),
                           std::nullopt, "2026-01-01T00:00:00+00:00"};
}

const std::vector<types::MemoryItem>& rows() {
  static const std::vector<types::MemoryItem> all = [] {
    std::vector<types::MemoryItem> out;
    for (int i = 0; i < kRows; ++i) out.push_back(row(i));
    return out;
  }();
  return all;
}

std::string feed_text(const std::vector<types::MemoryItem>& items) {
  std::string text;
  for (const types::MemoryItem& item : items) {
    text += json::to_compact(item);
    text += '\n';
  }
  return text;
}

void arrange() {
  static const bool done = [] {
    workspace::install_settings_services();
    if (!bench::sign_in_bench_root()) std::abort();
    types::Registry r;
    r.orgs = {types::Org{.id = "w1", .name = "One", .created_at = "c-w1"}};
    types::Client c;
    c.id = kEntity;
    c.created_at = "c-c1";
    c.org_id = "w1";
    r.clients = {c};
    registry::save_registry_unchecked(r);
    const fs::path feed = memory::memory_feed_path_in(fsutil::data_root(), kEntity);
    fs::create_directories(feed.parent_path());
    if (!fsutil::write_atomic(feed, feed_text(rows()))) std::abort();
    brain_sync::BrainSyncState state;
    for (int i = 0; i < 4096; ++i) brain_sync::note_applied(state, ids::uuid_v4());
    if (!brain_sync::save_state_in(fsutil::data_root(), kEntity, state)) std::abort();
    return true;
  }();
  (void)done;
}

void BM_ReconcileWithoutJournal(benchmark::State& st) {
  arrange();
  const fs::path root = fsutil::data_root();
  for (auto _ : st) {
    std::lock_guard held(brain_sync::state_mutex());
    auto r = brain_sync::reconcile_pending_state_in(root, kEntity);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReconcileWithoutJournal)->Unit(benchmark::kMicrosecond);

void BM_LoadStateAlone(benchmark::State& st) {
  arrange();
  const fs::path root = fsutil::data_root();
  for (auto _ : st) {
    brain_sync::BrainSyncState s = brain_sync::load_state_in(root, kEntity);
    if (s.load_error) std::abort();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LoadStateAlone)->Unit(benchmark::kMicrosecond);

void BM_WriteFeed20k(benchmark::State& st) {
  arrange();
  const fs::path root = fsutil::data_root();
  std::unordered_set<std::string> previous;
  for (const types::MemoryItem& item : rows()) previous.insert(item.id);
  for (auto _ : st) {
    if (!brain_sync::write_feed_in(root, kEntity, previous, rows())) std::abort();
  }
}
BENCHMARK(BM_WriteFeed20k)->Unit(benchmark::kMillisecond);

void BM_ReadSerialiseSave20k(benchmark::State& st) {
  arrange();
  const fs::path feed = memory::memory_feed_path_in(fsutil::data_root(), kEntity);
  for (auto _ : st) {
    auto read = memory::read_memory_feed_at(feed);
    if (!read) std::abort();
    benchmark::DoNotOptimize(read);
    if (!fsutil::save_with_backup(feed, feed_text(rows()))) std::abort();
  }
}
BENCHMARK(BM_ReadSerialiseSave20k)->Unit(benchmark::kMillisecond);

void BM_MemoryAdd1000(benchmark::State& st) {
  arrange();
  for (auto _ : st) {
    for (int i = 0; i < kOps; ++i) brain_sync::op_memory_add(kEntity, row(i));
  }
}
BENCHMARK(BM_MemoryAdd1000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TryEnqueueAndJournal1000(benchmark::State& st) {
  arrange();
  const fs::path dir = fsutil::data_root() / "clients" / kEntity / "bench-journal";
  for (auto _ : st) {
    for (int i = 0; i < kOps; ++i) {
      brain_sync::BrainOp op = brain_sync::BrainOp::make(brain_sync::kMemoryAdd);
      op.item = row(i);
      op.actor = "Bench <u-bench>";
      auto queued = sync::try_enqueue("w1", "brain_op", kEntity, "upsert", json::to_value(op),
                                      brain_sync::kMemoryAddedSummary);
      if (!queued || !*queued) std::abort();
      if (!fsutil::write_atomic(dir / (ids::uuid_v4() + ".json"),
                                R"({"applied_op_id":")" + op.op_id + "\"}"))
        std::abort();
    }
  }
}
BENCHMARK(BM_TryEnqueueAndJournal1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
