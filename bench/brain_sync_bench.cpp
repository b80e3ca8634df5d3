// The brain operation log beside the work it cannot avoid, each pair measured in one run:
// - a reconcile with no journal of an entity whose feed holds 20,000 rows and whose state holds
//   4096 applied ids, beside load_state_in alone (target: at most 1.2 times);
// - write_feed_in of those 20,000 rows, beside reading the feed, serialising the rows and one
//   save_with_backup of the text (target: at most 1.3 times);
// - 1,000 op_memory_add, beside 1,000 sync::try_enqueue of the same payloads plus 1,000
//   write_atomic of a journal file (target: at most 1.5 times);
// - 1,000 pulled "memory_add" through apply_and_ack_in into that 20,000-row feed, beside 1,000
//   rounds of one read of the feed, one append of the row, one write_atomic of the state file and
//   one reconcile_profile of the row (target: at most 1.3 times);
// - a new device's replay of pulled operations, a realistic mix (seven adds in ten, two pins or
//   unpins of facts, one removal of an older row), into that 20,000-row feed through
//   apply_and_ack_run_in in pages of 1,000, at 1,000 and 10,000 operations (target: at most
//   2 ms per operation, and no more per operation at 10,000 than at 1,000), beside the same
//   1,000 operations through apply_and_ack_in one by one;
// - pulled "memory_add" operations applied one by one through apply_and_ack_in, taking turns
//   between two entities (as a pull whose changes alternate between entities hands them over),
//   into feeds of 1,000 and of 20,000 rows (target: the time per operation at 20,000 rows at
//   most 1.3 times that at 1,000);
// - the same lone adds, 1,000 of them, through the pull's own path (apply_remote_ops over a
//   page whose changes alternate between the two entities: the owner checks, the pending-state
//   read, the apply and the after-apply profile step of each), into feeds of 1,000 and of
//   20,000 rows (target: wall and CPU time per operation at 20,000 rows at most 1.3 times that
//   at 1,000);
// - brain_op_is_still_queued of an operation that is in neither file, over a 20 MiB outbox and a
//   20 MiB file being sent, beside reading both files and splitting their lines (target: at most
//   1.5 times).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp (choose a disk
// folder: a RAM disk measures neither side's flushes).
// Run: build/release/brain_sync_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"
#include "outbox_fixture.hpp"

#include "brain_sync/apply.hpp"
#include "brain_sync/brain_op.hpp"
#include "brain_sync/docs.hpp"
#include "brain_sync/feed_writes.hpp"
#include "brain_sync/ops.hpp"
#include "brain_sync/remote.hpp"
#include "brain_sync/state.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/reconcile.hpp"
#include "net/http.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "sync/outbox.hpp"
#include "sync/wire.hpp"
#include "types/memory_item.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr const char* kEntity = "c1";
constexpr const char* kOtherEntity = "c2";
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

brain_sync::BrainSyncState full_state() {
  static const brain_sync::BrainSyncState state = [] {
    brain_sync::BrainSyncState s;
    for (int i = 0; i < 4096; ++i) brain_sync::note_applied(s, ids::uuid_v4());
    return s;
  }();
  return state;
}

// The 20,000-row feed and the state of 4096 applied ids, and no profile, as every benchmark
// expects to find them.
void reset_entity() {
  const fs::path root = fsutil::data_root();
  const fs::path feed = memory::memory_feed_path_in(root, kEntity);
  fs::create_directories(feed.parent_path());
  if (!fsutil::write_atomic(feed, feed_text(rows()))) std::abort();
  if (!brain_sync::save_state_in(root, kEntity, full_state())) std::abort();
  std::error_code ec;
  fs::remove(brain_sync::profile_path_in(root, kEntity), ec);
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
    types::Client other = c;
    other.id = kOtherEntity;
    other.created_at = "c-c2";
    r.clients = {c, other};
    registry::save_registry_unchecked(r);
    reset_entity();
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

types::MemoryItem pulled_row(int i) {
  types::MemoryItem item = row(kRows + i);
  item.kind = "tone";
  return item;
}

void BM_PulledMemoryAdd1000(benchmark::State& st) {
  arrange();
  const fs::path root = fsutil::data_root();
  std::vector<brain_sync::BrainOp> ops;
  for (int i = 0; i < kOps; ++i) {
    brain_sync::BrainOp op = brain_sync::BrainOp::make(brain_sync::kMemoryAdd);
    op.item = pulled_row(i);
    ops.push_back(std::move(op));
  }
  for (auto _ : st) {
    st.PauseTiming();
    reset_entity();
    st.ResumeTiming();
    for (const brain_sync::BrainOp& op : ops) {
      auto applied = brain_sync::apply_and_ack_in(root, kEntity, op);
      if (!applied || !*applied) std::abort();
    }
  }
  reset_entity();
}
BENCHMARK(BM_PulledMemoryAdd1000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReadAppendStateReconcile1000(benchmark::State& st) {
  arrange();
  const fs::path root = fsutil::data_root();
  const fs::path feed = memory::memory_feed_path_in(root, kEntity);
  const fs::path state_file = brain_sync::state_path_in(root, kEntity);
  for (auto _ : st) {
    st.PauseTiming();
    reset_entity();
    brain_sync::BrainSyncState state = full_state();
    st.ResumeTiming();
    for (int i = 0; i < kOps; ++i) {
      const types::MemoryItem item = pulled_row(i);
      auto read = memory::read_memory_feed_at(feed);
      if (!read) std::abort();
      benchmark::DoNotOptimize(read);
      if (!memory::append_memory_item_silent(kEntity, item)) std::abort();
      brain_sync::note_applied(state, ids::uuid_v4());
      if (!fsutil::write_atomic(state_file, json::to_compact(state))) std::abort();
      if (!memory::reconcile_profile(kEntity, {item})) std::abort();
    }
  }
  reset_entity();
}
BENCHMARK(BM_ReadAppendStateReconcile1000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The mix of a team's history: seven adds in ten (kinds from a small set, so that they fold
// into a handful of facts), two pins or unpins, and one removal of a row of the seeded feed.
std::vector<brain_sync::BrainOp> history(int count) {
  static const char* const kinds[] = {"tone", "palette", "notes", "audience", "deadline"};
  std::vector<brain_sync::BrainOp> ops;
  ops.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int slot = i % 10;
    if (slot < 7) {
      brain_sync::BrainOp op = brain_sync::BrainOp::make(brain_sync::kMemoryAdd);
      types::MemoryItem item = row(kRows + i);
      item.kind = kinds[i % 5];
      op.item = std::move(item);
      ops.push_back(std::move(op));
    } else if (slot < 9) {
      brain_sync::BrainOp op =
          brain_sync::BrainOp::make(slot == 7 ? brain_sync::kFactPin : brain_sync::kFactUnpin);
      op.fact_key = kinds[(i / 10) % 5];
      ops.push_back(std::move(op));
    } else {
      brain_sync::BrainOp op = brain_sync::BrainOp::make(brain_sync::kMemoryRemove);
      op.item_id = "item-" + std::to_string((i * 7) % kRows);
      ops.push_back(std::move(op));
    }
  }
  return ops;
}

constexpr std::size_t kPage = 1'000;

void BM_PulledMixRuns(benchmark::State& st) {
  arrange();
  const fs::path root = fsutil::data_root();
  const std::vector<brain_sync::BrainOp> ops = history(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    st.PauseTiming();
    reset_entity();
    st.ResumeTiming();
    for (std::size_t first = 0; first < ops.size(); first += kPage) {
      const std::span<const brain_sync::BrainOp> page =
          std::span(ops).subspan(first, std::min(kPage, ops.size() - first));
      auto applied = brain_sync::apply_and_ack_run_in(root, kEntity, page);
      if (!applied) std::abort();
    }
  }
  st.counters["ms_per_op"] = benchmark::Counter(
      static_cast<double>(ops.size()), benchmark::Counter::kIsIterationInvariantRate |
                                           benchmark::Counter::kInvert);
  reset_entity();
}
BENCHMARK(BM_PulledMixRuns)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PulledMixOneByOne(benchmark::State& st) {
  arrange();
  const fs::path root = fsutil::data_root();
  const std::vector<brain_sync::BrainOp> ops = history(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    st.PauseTiming();
    reset_entity();
    st.ResumeTiming();
    for (const brain_sync::BrainOp& op : ops)
      if (!brain_sync::apply_and_ack_in(root, kEntity, op)) std::abort();
  }
  st.counters["ms_per_op"] = benchmark::Counter(
      static_cast<double>(ops.size()), benchmark::Counter::kIsIterationInvariantRate |
                                           benchmark::Counter::kInvert);
  reset_entity();
}
BENCHMARK(BM_PulledMixOneByOne)->Arg(1'000)->Unit(benchmark::kMillisecond)->Iterations(1);

// Feeds of `count` rows for both entities, each with the state of 4096 applied ids, and no
// profile.
void reset_lone_entities(int count) {
  const fs::path root = fsutil::data_root();
  const std::vector<types::MemoryItem> seeded(rows().begin(), rows().begin() + count);
  for (const char* entity : {kEntity, kOtherEntity}) {
    const fs::path feed = memory::memory_feed_path_in(root, entity);
    fs::create_directories(feed.parent_path());
    if (!fsutil::write_atomic(feed, feed_text(seeded))) std::abort();
    if (!brain_sync::save_state_in(root, entity, full_state())) std::abort();
    std::error_code ec;
    fs::remove(brain_sync::profile_path_in(root, entity), ec);
  }
}

constexpr int kLoneOps = 400;

void BM_PulledLoneAdds(benchmark::State& st) {
  arrange();
  const fs::path root = fsutil::data_root();
  const int feed_rows = static_cast<int>(st.range(0));
  std::vector<brain_sync::BrainOp> ops;
  for (int i = 0; i < kLoneOps; ++i) {
    brain_sync::BrainOp op = brain_sync::BrainOp::make(brain_sync::kMemoryAdd);
    op.item = pulled_row(i);
    ops.push_back(std::move(op));
  }
  for (auto _ : st) {
    st.PauseTiming();
    reset_lone_entities(feed_rows);
    st.ResumeTiming();
    for (int i = 0; i < kLoneOps; ++i) {
      auto applied =
          brain_sync::apply_and_ack_in(root, i % 2 == 0 ? kEntity : kOtherEntity, ops[i]);
      if (!applied || !*applied) std::abort();
    }
  }
  st.counters["ms_per_op"] = benchmark::Counter(
      kLoneOps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  reset_entity();
}
BENCHMARK(BM_PulledLoneAdds)->Arg(1'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PullLoneAddsThroughThePull(benchmark::State& st) {
  arrange();
  const int feed_rows = static_cast<int>(st.range(0));
  const auto config = sync::config();
  if (!config) std::abort();
  const http::Client client{http::ClientOptions{}};
  std::vector<sync::RemoteChange> changes;
  for (int i = 0; i < kOps; ++i) {
    brain_sync::BrainOp op = brain_sync::BrainOp::make(brain_sync::kMemoryAdd);
    op.item = pulled_row(i);
    sync::RemoteChange change;
    change.seq = i + 1;
    change.workspace_id = "w1";
    change.entity_type = std::string(brain_sync::kBrainOpEntity);
    change.entity_id = i % 2 == 0 ? kEntity : kOtherEntity;
    change.op = "upsert";
    change.payload = json::to_value(op);
    changes.push_back(std::move(change));
  }
  for (auto _ : st) {
    st.PauseTiming();
    reset_lone_entities(feed_rows);
    st.ResumeTiming();
    auto applied = brain_sync::apply_remote_ops(*config, client, "w1", changes);
    if (!applied || std::ranges::count(*applied, true) != kOps) std::abort();
  }
  st.counters["ms_per_op"] = benchmark::Counter(
      kOps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  reset_entity();
}
BENCHMARK(BM_PullLoneAddsThroughThePull)
    ->Arg(1'000)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

constexpr std::size_t kOutboxBytes = 20u << 20;

// Written again by each benchmark that reads them: the enqueue benchmarks append to the outbox.
void arrange_outbox() {
  arrange();
  static const std::string text = bench::board_outbox_text(kOutboxBytes);
  const fs::path dir = fsutil::data_root() / "activity";
  if (!fsutil::write_atomic(dir / "w1.outbox.jsonl", text)) std::abort();
  if (!fsutil::write_atomic(dir / "w1.outbox.sending", text)) std::abort();
}

void BM_StillQueuedOver20MiB(benchmark::State& st) {
  arrange_outbox();
  brain_sync::BrainOp op = brain_sync::BrainOp::make(brain_sync::kDocAdd);
  op.doc_name = "brief.pdf";
  op.media_id = "m-1";
  for (auto _ : st) {
    auto queued = brain_sync::brain_op_is_still_queued(fsutil::data_root(), "w1", kEntity, op);
    if (!queued || *queued) std::abort();
  }
}
BENCHMARK(BM_StillQueuedOver20MiB)->Unit(benchmark::kMillisecond);

void BM_ReadAndSplitBothOutboxFiles(benchmark::State& st) {
  arrange_outbox();
  const fs::path dir = fsutil::data_root() / "activity";
  for (auto _ : st) {
    std::size_t lines = 0;
    for (const char* name : {"w1.outbox.jsonl", "w1.outbox.sending"}) {
      auto text = fsutil::read_file_bytes(dir / name);
      if (!text) std::abort();
      memory::for_each_jsonl_line(*text, [&](std::string_view) { ++lines; });
    }
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_ReadAndSplitBothOutboxFiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
