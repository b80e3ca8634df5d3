// Brain changes recorded as change intents before their writes, each against the work it cannot
// avoid, measured in the same run:
// - a note add signed in (the intent, the feed append, the applied mark, the outbox line and
//   the intent's removal), beside the same add in the order of a change announced after its
//   write (the feed append, then op_memory_add) (goal: at most 1.3 times);
// - a pass with 1,000 pending note intents (publish_pending, then the drain that pushes their
//   lines to a loopback server) beside pushing the same 1,000 lines from the outbox (goal: at
//   most 1.5 times);
// - 1,000 local memory adds (memory::append_memory_item, the intent included) into a feed of
//   2,000 rows, beside the enqueue and journal floor: 1,000 feed appends, 1,000 write_atomic of
//   a journal file and 1,000 sync::try_enqueue of the same operations (goal: at most 2 times).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp (choose a disk
// folder: a RAM disk measures neither side's flushes).
// Run: build/release/change_intents_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"
#include "loopback_http.hpp"

#include "brain_sync/brain_op.hpp"
#include "brain_sync/ops.hpp"
#include "brain_sync/seam.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/brain_ops.hpp"
#include "memory/feed.hpp"
#include "net/http.hpp"
#include "registry/project_store.hpp"
#include "store/change_intents.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "sync/outbox.hpp"
#include "sync/push.hpp"
#include "types/memory_item.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr const char* kEntity = "c1";
constexpr int kIntents = 1'000;
constexpr int kFeedRows = 2'000;

types::MemoryItem note(std::string id) {
  return types::MemoryItem{std::move(id), kEntity, "", "note",
                           "the client prefers linen textures in summer shoots", std::nullopt,
                           "2026-01-01T00:00:00+00:00"};
}

// A /push that acknowledges every change in order.
bench::LoopbackHttp& server() {
  static bench::LoopbackHttp* http = [] {
    auto* h = new bench::LoopbackHttp();
    h->server.Post("/push", [](const httplib::Request& req, httplib::Response& res) {
      static std::int64_t seq = 0;
      const nlohmann::json body = nlohmann::json::parse(req.body);
      nlohmann::json applied = nlohmann::json::array();
      for (nlohmann::json change : body.at("changes")) {
        change["seq"] = ++seq;
        applied.push_back(std::move(change));
      }
      res.set_content(nlohmann::json{{"applied", applied}, {"cursor", seq}}.dump(),
                      "application/json");
    });
    h->start();
    return h;
  }();
  return *http;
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
    memory::install_brain_ops(brain_sync::make_brain_ops());
    return true;
  }();
  (void)done;
}

fs::path activity() { return fsutil::data_root() / "activity"; }

// A feed of `rows` notes, no sync state, an empty outbox and no intents.
void reset(int rows) {
  const fs::path root = fsutil::data_root();
  std::string text;
  for (int i = 0; i < rows; ++i) text += json::to_compact(note("row-" + std::to_string(i))) + "\n";
  if (!fsutil::write_atomic(memory::memory_feed_path_in(root, kEntity), text)) std::abort();
  std::error_code ec;
  fs::remove(root / "clients" / kEntity / ".brain-sync.json", ec);
  fs::remove_all(root / "clients" / kEntity / ".brain-sync-pending", ec);
  fs::remove(change_intents::journal_path_in(root), ec);
  for (const char* name : {"w1.outbox.jsonl", "w1.outbox.sending"}) fs::remove(activity() / name, ec);
}

void BM_NoteAddAnnouncedAfterItsWrite(benchmark::State& st) {
  arrange();
  reset(kFeedRows);
  for (auto _ : st) {
    const types::MemoryItem item = note(ids::uuid_v4());
    if (!memory::append_memory_item_silent(kEntity, item)) std::abort();
    brain_sync::op_memory_add(kEntity, item);
  }
}
BENCHMARK(BM_NoteAddAnnouncedAfterItsWrite)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_NoteAddIntentFirst(benchmark::State& st) {
  arrange();
  reset(kFeedRows);
  for (auto _ : st) {
    if (!memory::append_memory_item(kEntity, note(ids::uuid_v4()))) std::abort();
  }
  if (auto left = change_intents::pending(); !left || !left->empty()) std::abort();
}
BENCHMARK(BM_NoteAddIntentFirst)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The operations of the pass benchmarks: notes that are in the feed.
std::vector<brain_sync::BrainOp> pass_ops() {
  std::vector<brain_sync::BrainOp> ops;
  for (int i = 0; i < kIntents; ++i) {
    brain_sync::BrainOp op = brain_sync::BrainOp::make(brain_sync::kMemoryAdd);
    op.item = note("row-" + std::to_string(i));
    op.actor = "bench";
    ops.push_back(std::move(op));
  }
  return ops;
}

// 1,000 intents as a killed process leaves them.
void write_intents(const std::vector<brain_sync::BrainOp>& ops) {
  nlohmann::json all = nlohmann::json::array();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    all.push_back({{"id", fmt::format("{:020}-{}", i + 1, ids::uuid_v4())},
                   {"kind", "brain_op"},
                   {"workspace_id", "w1"},
                   {"entity_id", kEntity},
                   {"body",
                    {{"op", json::to_value(ops[i])},
                     {"summary", brain_sync::kMemoryAddedSummary}}}});
  }
  if (!fsutil::write_atomic(change_intents::journal_path_in(fsutil::data_root()), all.dump()))
    std::abort();
}

void push_w1() {
  static const http::Client client(sync::sync_client_options());
  // The release build fixes the server address; the push goes to the loopback server.
  sync::SyncConfig config = sync::config().value();
  config.base_url = server().url();
  if (auto drained = sync::drain_outbox(config, client, "w1"); !drained) {
    std::fprintf(stderr, "push failed: %s\n", drained.error().message().c_str());
    std::abort();
  }
}

void BM_PassOf1000PendingIntents(benchmark::State& st) {
  arrange();
  const std::vector<brain_sync::BrainOp> ops = pass_ops();
  for (auto _ : st) {
    st.PauseTiming();
    reset(kIntents);
    write_intents(ops);
    st.ResumeTiming();
    auto published = change_intents::publish_pending();
    if (!published || *published != static_cast<std::size_t>(kIntents)) {
      std::fprintf(stderr, "published %zu: %s\n", published.value_or(0),
                   published ? "" : published.error().message().c_str());
      std::abort();
    }
    push_w1();
  }
}
BENCHMARK(BM_PassOf1000PendingIntents)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Push1000LinesFloor(benchmark::State& st) {
  arrange();
  const std::vector<brain_sync::BrainOp> ops = pass_ops();
  std::string lines;
  for (const brain_sync::BrainOp& op : ops)
    lines += sync::outbox_line({"w1", "brain_op", kEntity, "upsert", json::to_value(op), "u-bench",
                                "Bench", std::string(brain_sync::kMemoryAddedSummary)}) +
             "\n";
  for (auto _ : st) {
    st.PauseTiming();
    reset(kIntents);
    if (!fsutil::write_atomic(activity() / "w1.outbox.jsonl", lines)) std::abort();
    st.ResumeTiming();
    push_w1();
  }
}
BENCHMARK(BM_Push1000LinesFloor)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LocalMemoryAdd1000(benchmark::State& st) {
  arrange();
  for (auto _ : st) {
    st.PauseTiming();
    reset(kFeedRows);
    st.ResumeTiming();
    for (int i = 0; i < kIntents; ++i)
      if (!memory::append_memory_item(kEntity, note(ids::uuid_v4()))) std::abort();
  }
}
BENCHMARK(BM_LocalMemoryAdd1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EnqueueAndJournalFloor1000(benchmark::State& st) {
  arrange();
  const fs::path journal = fsutil::data_root() / "clients" / kEntity / "floor-journal.json";
  for (auto _ : st) {
    st.PauseTiming();
    reset(kFeedRows);
    st.ResumeTiming();
    for (int i = 0; i < kIntents; ++i) {
      const types::MemoryItem item = note(ids::uuid_v4());
      if (!memory::append_memory_item_silent(kEntity, item)) std::abort();
      brain_sync::BrainOp op = brain_sync::BrainOp::make(brain_sync::kMemoryAdd);
      op.item = item;
      if (!fsutil::write_atomic(journal, op.op_id)) std::abort();
      if (!sync::try_enqueue("w1", "brain_op", kEntity, "upsert", json::to_value(op),
                             brain_sync::kMemoryAddedSummary))
        std::abort();
    }
  }
}
BENCHMARK(BM_EnqueueAndJournalFloor1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
