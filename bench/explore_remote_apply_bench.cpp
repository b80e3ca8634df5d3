// A pulled shared collection that changes nothing, against the work its change test cannot avoid.
// Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/explore_remote_apply_bench
// The ratio, in the same run:
//   UnchangedUpsert / LoadAndTwoValues <= 2.5: the upsert of a 200-item received collection
//     into a 10,000-item vault that already holds it, against one load_vault_raw of that vault
//     and two conversions of it to a JSON value.

#include <benchmark/benchmark.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "explore_items.hpp"
#include "explore_vault/remote_apply.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "json/json.hpp"

namespace {

using namespace zorv::explore;  // NOLINT(google-build-using-namespace)

constexpr const char* kOrg = "org-bench";
constexpr const char* kWire = "team-board";
constexpr const char* kLocal = "shared-collection-bench";


struct Fixture {
  ExploreVault vault;
  nlohmann::json payload;
};

// 9,800 local items in 49 collections and the 200 items of the received collection, which the
// payload carries unchanged.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    ExploreCollection received{.id = kLocal, .name = "Team board", .created_at = "t",
                               .shared_with_org = true};
    out.vault.collections.push_back(received);
    nlohmann::json items = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) {
      const std::string media = "explorevault--w" + std::to_string(i) + ".jpg";
      ExploreItem item = zorv::bench::explore_item(i, shared_blob_path(kOrg, media)->string(), kLocal);
      nlohmann::json wire = zorv::json::to_value(item);
      wire["sync_wire_id"] = "w" + std::to_string(i);
      wire["media_name"] = media;
      items.push_back(std::move(wire));
      out.vault.items.push_back(std::move(item));
    }
    for (int c = 0; c < 49; ++c) {
      const std::string id = "col-" + std::to_string(c);
      out.vault.collections.push_back(ExploreCollection{.id = id, .name = "Local", .created_at = "t"});
      for (int i = 0; i < 200; ++i) {
        const int n = 1000 + c * 200 + i;
        out.vault.items.push_back(
            zorv::bench::explore_item(n, "/home/u/.zorv/explore/originals/" + std::to_string(n) + ".jpg", id));
      }
    }
    out.payload = {{"collection", zorv::json::to_value(received)}, {"items", std::move(items)}};
    return out;
  }();
  return f;
}

void reset() {
  std::lock_guard lock(write_lock());
  (void)save_sync_state(SyncState{});
  (void)save_vault_raw(fixture().vault);
}

void UnchangedUpsert(benchmark::State& state) {
  reset();
  const std::function<void()> check = [] {};
  const std::optional<nlohmann::json> payload = fixture().payload;
  for (auto _ : state) {
    if (apply_change_checked(kOrg, kWire, "upsert", kLocal, payload, check)) {
      state.SkipWithError("the unchanged upsert rewrote the vault");
      return;
    }
  }
}
BENCHMARK(UnchangedUpsert)->Unit(benchmark::kMillisecond);

void LoadAndTwoValues(benchmark::State& state) {
  reset();
  for (auto _ : state) {
    auto vault = load_vault_raw();
    if (!vault) {
      state.SkipWithError("load failed");
      return;
    }
    nlohmann::json before = zorv::json::to_value(*vault);
    nlohmann::json after = zorv::json::to_value(*vault);
    benchmark::DoNotOptimize(before);
    benchmark::DoNotOptimize(after);
  }
}
BENCHMARK(LoadAndTwoValues)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  (void)zorv::bench::bench_root();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
