// The explore vault's commit against the file work it cannot avoid. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/explore_vault_bench
// The ratios that matter, in the same run:
//   CommitNoShared / RawFloor <= 1.3: a commit of 10,000 items that touches no shared collection
//     against reading the vault, writing it and writing the journal twice with the same bytes.
//   CommitOneSharedChanged / (CommitNoShared50x200 + EnqueueOnePayload) <= 1.5: 50 shared
//     collections of 200 items with one changed, against the same vault committed with nothing
//     shared plus one outbox change of the changed collection's payload.

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "explore_items.hpp"
#include "bench_signed_in.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "sync/outbox.hpp"
#include "workspace/settings_store.hpp"

namespace {

using namespace zorv::explore;  // NOLINT(google-build-using-namespace)

ExploreItem bench_item(int i, std::string collection) {
  return zorv::bench::explore_item(
      i, "/home/u/.zorv/explore/originals/" + std::to_string(100000 + i) + ".jpg", std::move(collection));
}

ExploreVault bench_vault(int collections, int per_collection, bool shared) {
  ExploreVault v;
  for (int c = 0; c < collections; ++c) {
    ExploreCollection col{.id = "col-" + std::to_string(c), .name = "Collection", .created_at = "t"};
    col.shared_with_org = shared;
    v.collections.push_back(col);
    for (int i = 0; i < per_collection; ++i) {
      v.items.push_back(bench_item(c * per_collection + i, col.id));
    }
  }
  return v;
}

void reset(const ExploreVault& v) {
  std::lock_guard lock(write_lock());
  (void)save_sync_state(SyncState{});
  (void)save_vault_raw(v);
}

void CommitNoShared(benchmark::State& state) {
  const ExploreVault v = bench_vault(10, 1000, false);
  reset(v);
  for (auto _ : state) {
    std::lock_guard lock(write_lock());
    if (!commit_vault_locked(v)) state.SkipWithError("commit failed");
  }
}
BENCHMARK(CommitNoShared)->Unit(benchmark::kMillisecond);

void RawFloor(benchmark::State& state) {
  const ExploreVault v = bench_vault(10, 1000, false);
  reset(v);
  SyncState with;
  with.vault = v;
  const SyncState without;
  for (auto _ : state) {
    std::lock_guard lock(write_lock());
    auto read = load_vault_raw();
    benchmark::DoNotOptimize(read);
    (void)save_sync_state(with);
    (void)save_vault_raw(v);
    (void)save_sync_state(without);
  }
}
BENCHMARK(RawFloor)->Unit(benchmark::kMillisecond);

void CommitNoShared50x200(benchmark::State& state) {
  const ExploreVault v = bench_vault(50, 200, false);
  reset(v);
  for (auto _ : state) {
    std::lock_guard lock(write_lock());
    if (!commit_vault_locked(v)) state.SkipWithError("commit failed");
  }
}
BENCHMARK(CommitNoShared50x200)->Unit(benchmark::kMillisecond);

void CommitOneSharedChanged(benchmark::State& state) {
  ExploreVault v = bench_vault(50, 200, true);
  reset(bench_vault(50, 200, false));
  {
    // Sharing them once records their owners, as after the first publication.
    std::lock_guard lock(write_lock());
    if (auto shared = commit_vault_locked(v); !shared) {
      state.SkipWithError(shared.error().message().c_str());
      return;
    }
  }
  int n = 0;
  for (auto _ : state) {
    v.collections[7].name = "Collection " + std::to_string(++n);
    std::lock_guard lock(write_lock());
    if (!commit_vault_locked(v)) state.SkipWithError("commit failed");
  }
}
BENCHMARK(CommitOneSharedChanged)->Unit(benchmark::kMillisecond);

void EnqueueOnePayload(benchmark::State& state) {
  const ExploreVault v = bench_vault(50, 200, true);
  const nlohmann::json payload = collection_value(v, "col-7").value();
  for (auto _ : state) {
    auto queued = zorv::sync::try_enqueue("org-bench", "explore_collection", "col-7", "upsert",
                                          payload, "Updated shared collection");
    if (!queued || !*queued) state.SkipWithError("enqueue declined");
  }
}
BENCHMARK(EnqueueOnePayload)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!zorv::bench::sign_in_bench_root()) return 1;
  if (!zorv::workspace::update_settings(
          [](zorv::types::Settings& s) { s.active_org_id = "org-bench"; })) {
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
