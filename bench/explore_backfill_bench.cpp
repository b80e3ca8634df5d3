// The colour backfill of the explore vault against the measurement it cannot avoid. Release build
// only:
//   ZORV_JOBS=3 scripts/build release && build/release/explore_backfill_bench
// The ratio that matters, in the same run:
//   Backfill70 / ColorEmbed70 <= 1.2: the backfill of 70 items without colour data (three written
//     rounds) against color_embed of the same 70 files.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_root.hpp"
#include "explore_vault/import.hpp"
#include "explore_vault/repairs.hpp"
#include "explore_vault/store.hpp"
#include "noise_photo.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv::explore;  // NOLINT(google-build-using-namespace)

const std::vector<std::string>& photos() {
  static const std::vector<std::string> files = [] {
    const fs::path dir = zorv::bench::bench_root() / "photos";
    fs::create_directories(dir);
    const fs::path base = dir / "base.jpg";
    zorv::bench::write_noise_photo(base, "explore_backfill_bench", 1600, 1200);
    std::ifstream in(base, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> out;
    for (int i = 0; i < 70; ++i) {
      const fs::path p = dir / ("p" + std::to_string(i) + ".jpg");
      std::ofstream(p, std::ios::binary) << bytes << "#" << i;
      out.push_back(p.string());
    }
    return out;
  }();
  return files;
}

ExploreVault unmeasured() {
  ExploreVault v;
  int i = 0;
  for (const std::string& p : photos()) {
    ExploreItem item{.id = "i" + std::to_string(i++), .path = p, .name = "n", .created_at = "t"};
    item.hue = 10.0f;
    v.items.push_back(std::move(item));
  }
  return v;
}

void BM_Backfill70(benchmark::State& state) {
  const ExploreVault v = unmeasured();
  for (auto _ : state) {
    state.PauseTiming();
    if (!save_vault_raw(v)) state.SkipWithError("save failed");
    state.ResumeTiming();
    auto count = migrate_backfill_color_embeds(zorv::bench::bench_root());
    if (!count || *count != 70) state.SkipWithError("backfill failed");
  }
}

void BM_ColorEmbed70(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& p : photos()) {
      auto e = color_embed(p);
      if (!e) state.SkipWithError("no embedding");
      benchmark::DoNotOptimize(e);
    }
  }
}

BENCHMARK(BM_Backfill70)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ColorEmbed70)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
