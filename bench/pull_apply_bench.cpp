// The pull side of sync, each against its floor measured in the same run:
// - 200 pending-change questions of one page (one replay origin) against a 20 MiB outbox, against
//   reading that outbox and decoding each of its lines once (goal: at most 1.3x);
// - already_local for 200 pulled changes over receipts of 100,000 sequences, against one load of
//   those receipts (goal: at most 1.2x);
// - apply_batch_owned of 5,000 project upserts into a registry of 10,000 projects, against one
//   load_registry plus the commit of the batch's result (goal: at most 3x).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"
#include "big_registry.hpp"
#include "outbox_fixture.hpp"

#include "json/json.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "sync/batch_apply.hpp"
#include "sync/field_stamps.hpp"
#include "sync/outbox.hpp"
#include "sync/pending_changes.hpp"
#include "sync/receipts.hpp"
#include "sync/registry_merge.hpp"
#include "sync/services.hpp"
#include "sync/session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using Json = nlohmann::json;

// Runs its setup once per process through the static initialiser, whichever benchmark gets here
// first. The outbox, receipts and batch fixtures below call it before they touch the data root, so
// a filtered run of a single benchmark still starts signed in and with the registry's neighbours
// set.
void prepare() {
  static const bool ready = [] {
    if (!bench::sign_in_bench_root()) std::abort();
    registry::set_neighbours(sync::registry_services());
    return true;
  }();
  (void)ready;
}

// Reads the configuration and the current user on each call, so prepare() must have run. Server
// address, user id and workspace together pick the scope; write_receipts() uses the same three for
// w2, which is how the benchmark finds the receipts written there.
sync_receipts::Scope scope_of(std::string_view ws) {
  return sync_receipts::Scope::create(sync::config().value().base_url, identity::current_user().id,
                                      ws)
      .value();
}

// ---- pending-change questions ----------------------------------------------------------------

// w1's live outbox: 20 MiB of board-like changes of about 1 KiB.
const fs::path& outbox_file() {
  // The file is written by the first caller only. Both outbox benchmarks then read the same 20 *
  // 1,048,576 = 20,971,520 bytes requested here, which keeps their ratio meaningful.
  static const fs::path path = [] {
    prepare();
    const fs::path p = sync::sync_dir().value() / "w1.outbox.jsonl";
    const std::string text = bench::board_outbox_text(std::size_t{20} << 20);
    if (!fsutil::write_atomic(p, text)) std::abort();
    return p;
  }();
  return path;
}

void BM_PendingQuestions200OfOnePage(benchmark::State& state) {
  (void)outbox_file();
  const sync::PendingPaths paths = sync::PendingPaths::for_workspace("w1").value();
  for (auto _ : state) {
    // Built inside the timed loop, so nothing an origin keeps from its questions carries over to
    // the next iteration. The 200 questions below share this one origin, as those of one page do.
    const sync::ReplayOrigin origin(scope_of("w1"), 0);
    std::size_t pending = 0;
    for (int i = 0; i < 200; ++i) {
      // Registry rows: what a page of registry changes asks.
      pending += origin.has_pending_change_at(paths, "w1", "client", "c" + std::to_string(i),
                                              false);
    }
    benchmark::DoNotOptimize(pending);
  }
}
BENCHMARK(BM_PendingQuestions200OfOnePage)->UseRealTime()->Unit(benchmark::kMillisecond);

// Counts the lines that decode, which gives the loop a result that depends on the decoding. The
// file is read again in each iteration, because the questions it is compared with also start from
// a fresh origin.
void BM_ReadAndDecodeOutboxOnceFloor(benchmark::State& state) {
  (void)outbox_file();
  for (auto _ : state) {
    auto bytes = fsutil::read_file_bytes(outbox_file());
    if (!bytes) {
      state.SkipWithError("read failed");
      break;
    }
    std::size_t n = 0;
    std::string_view all(*bytes);
    // Walks the lines without copying them; the views point into the bytes read above. For
    // "a\n\nb" the starts are 0, 2 and 3: "a" is decoded, the empty line at 2 is skipped because
    // stop equals start, and "b" has no newline, so stop becomes the size 4 and the next start, 5,
    // ends the loop.
    for (std::size_t start = 0; start < all.size();) {
      const std::size_t cut = all.find('\n', start);
      const std::size_t stop = cut == std::string_view::npos ? all.size() : cut;
      if (stop > start) n += sync::read_outbox_change(all.substr(start, stop - start)).has_value();
      start = stop + 1;
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReadAndDecodeOutboxOnceFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- already_local ---------------------------------------------------------------------------

constexpr std::int64_t kSequences = 100'000;

// Writes the receipts file straight to its scope path instead of recording 100,000 sequences one
// at a time. It runs once, and both receipts benchmarks call it before they build a scope.
void write_receipts() {
  static const bool done = [] {
    prepare();
    const auto where =
        sync_receipts::scope_path(sync::config()->base_url, identity::current_user().id, "w2")
            .value();
    sync_receipts::Record record;
    // The record carries the digest of the scope whose path it is stored under, so both come from
    // the same scope_path result.
    record.scope_sha256 = where.digest;
    for (std::int64_t s = 1; s <= kSequences; ++s) record.sequences.push_back(s);
    // The newest 5,000 sequences get an entity: e = 0 gives sequence 95,001 for p100000, and e =
    // 4,999 gives 100,000 for p104999.
    for (std::int64_t e = 0; e < 5000; ++e)
      record.latest.push_back({kSequences - 5000 + 1 + e, "board",
                               "p" + std::to_string(100'000 + e), "upsert"});
    if (!fsutil::write_atomic(where.path, json::to_compact(record))) std::abort();
    return true;
  }();
  (void)done;
}

void BM_AlreadyLocal200(benchmark::State& state) {
  write_receipts();
  std::vector<sync::RemoteChange> page;
  // The pulled sequences run from 100,001 to 100,200, just past those in the receipts, while the
  // ids p100000 to p100199 are among the latest entries. The questions therefore name known
  // entities under unrecorded sequences.
  for (int i = 0; i < 200; ++i)
    page.push_back({kSequences + 1 + i, "w2", "board", "p" + std::to_string(100'000 + i),
                    "upsert", Json::object(), "u2", "Other"});
  for (auto _ : state) {
    const sync::ReplayOrigin origin(scope_of("w2"), 0);
    std::size_t local = 0;
    for (const auto& c : page) local += origin.already_local("w2", c);
    benchmark::DoNotOptimize(local);
  }
}
BENCHMARK(BM_AlreadyLocal200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LoadReceiptsOnceFloor(benchmark::State& state) {
  write_receipts();
  // The scope is made once here, outside the timing, so that the floor holds the load alone;
  // BM_AlreadyLocal200 makes its scope inside the loop.
  const sync_receipts::Scope scope = scope_of("w2");
  for (auto _ : state) {
    auto receipts = scope.load("w2");
    if (!receipts) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(receipts->sequences().size());
  }
}
BENCHMARK(BM_LoadReceiptsOnceFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- apply_batch_owned ----------------------------------------------------------------------

struct BatchData {
  // The state each iteration is put back to. The batch is derived from its projects, so the ids in
  // the two always match.
  types::Registry start;
  std::vector<sync::RemoteChange> batch;
};

const BatchData& batch_data() {
  static const BatchData data = [] {
    prepare();
    BatchData d;
    bench::RegistrySize size;
    size.projects = 10000;
    size.clients = 100;
    size.talent = 100;
    size.orgs = 1;
    d.start = bench::big_registry(size);
    const std::string ws = d.start.orgs[0].id;
    for (int i = 0; i < 5000; ++i) {
      // Takes the even positions 0, 2, ... 9,998, so the 5,000 upserts hit existing projects
      // spread over the whole registry, each of them once.
      types::Project p = d.start.projects[static_cast<std::size_t>(i * 2)];
      p.title = "Pulled " + std::to_string(i);
      Json payload = json::to_value(p);
      // Only the title differs from the starting project, and only the title carries a stamp.
      payload["_stamps"] = {{"title", "2027-01-01T00:00:00+00:00"}};
      d.batch.push_back({20'000 + i, ws, "project", p.id, "upsert", payload, "u2", "Other"});
    }
    return d;
  }();
  return data;
}

// Puts back the registry and drops the stamp store. Without this, a second iteration would meet
// titles and stamps that the first had already applied and would measure different work. The error
// code overload lets a stamp file that does not exist yet pass quietly.
void reset_registry(const BatchData& d) {
  registry::save_registry_unchecked(d.start);
  std::error_code ec;
  fs::remove(sync::field_stamps::store_path(), ec);
}

void BM_ApplyBatch5000UpsertsInto10000Projects(benchmark::State& state) {
  const BatchData& d = batch_data();
  const std::string ws = d.start.orgs[0].id;
  for (auto _ : state) {
    state.PauseTiming();
    reset_registry(d);
    state.ResumeTiming();
    // Ownership is taken before the account write begins, and the locals are destroyed in reverse
    // order, so the write ends before ownership is released. Taking and releasing both count as
    // timed work.
    const registry::RegistryOwnership owned = registry::lock_registry_ownership();
    auto write = account_boundary::begin_current_write();
    const sync::ReplayOrigin origin(scope_of(ws), 0);
    const sync::Applied applied = sync::apply_batch_owned(ws, d.batch, origin);
    // Stops the run if the batch was applied only in part, since its time could not be compared
    // with the floor.
    if (applied.total != 5000) {
      state.SkipWithError("batch not applied");
      break;
    }
  }
}
BENCHMARK(BM_ApplyBatch5000UpsertsInto10000Projects)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LoadRegistryAndCommitResultFloor(benchmark::State& state) {
  const BatchData& d = batch_data();
  // The batch's result, made once outside the timing.
  reset_registry(d);
  types::Registry result = registry::load_registry();
  sync::RegistryMergeState merge;
  // One merge state runs through the whole batch, so merge.stamps ends up holding what the commit
  // below needs for all of its changes.
  for (const auto& c : d.batch) (void)sync::apply_one(result, c, merge);
  for (auto _ : state) {
    state.PauseTiming();
    // Resets here too, so that the floor loads and commits over the same files as the batch does.
    reset_registry(d);
    state.ResumeTiming();
    // Loaded for its cost alone. What gets committed is the result prepared above, so no merging
    // falls inside the timing.
    types::Registry loaded = registry::load_registry();
    benchmark::DoNotOptimize(loaded.projects.size());
    const sync::field_stamps::StampStore base = sync::field_stamps::try_load_global();
    // The mutation revision is read right at the commit, not once before the loop, so it is the
    // current one in each iteration.
    sync::field_stamps::commit_registry_and_stamps(result, base, merge.stamps,
                                                   registry::local_mutation_revision().load());
  }
}
BENCHMARK(BM_LoadRegistryAndCommitResultFloor)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
