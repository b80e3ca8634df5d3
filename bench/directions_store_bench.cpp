// Saving a look into a project of 1,000 looks that share one base name, against its floor in the
// same run: one listing of that folder plus one durable write of a file of the same size. Each
// saved look is deleted again, so every iteration sees the same 1,000. Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/directions_store_bench
//     --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
// The ratio of the medians: SaveDirectionFull / ListPlusWriteFloor <= 1.5.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "directions/directions_store.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"
#include "workspace/paths.hpp"

namespace {

namespace ds = zorv::directions_store;

const nlohmann::json& direction() {
  static const nlohmann::json d = nlohmann::json::parse(
      R"({"lighting":{"quality":"soft","type":"window light"},"texture":{"grain":"fine"}})");
  return d;
}

// The project "bench" with 1,000 looks named "Look", "Look 2" ... "Look 1000".
void seed() {
  static bool seeded = false;
  if (seeded) return;
  zorv::bench::bench_root();
  std::filesystem::create_directories(zorv::workspace::project_dir_path("bench"));
  for (int i = 0; i < 1000; ++i)
    (void)ds::save_direction_full("bench", "Look", "Harbour at dusk", direction(), std::nullopt);
  seeded = true;
}

void SaveDirectionFull(benchmark::State& state) {
  seed();
  for (auto _ : state) {
    const ds::DirectionArtifact look =
        ds::save_direction_full("bench", "Look", "Harbour at dusk", direction(), std::nullopt);
    state.PauseTiming();
    ds::delete_direction("bench", look.id);
    state.ResumeTiming();
  }
}

void ListPlusWriteFloor(benchmark::State& state) {
  seed();
  const std::string text = zorv::json::to_pretty(ds::list_directions("bench").front());
  const std::filesystem::path target = ds::artifact_path("bench", "floor000");
  for (auto _ : state) {
    auto looks = ds::list_directions("bench");
    benchmark::DoNotOptimize(looks.data());
    if (!zorv::fsutil::write_atomic(target, text)) state.SkipWithError("write failed");
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(SaveDirectionFull)->Unit(benchmark::kMillisecond);
BENCHMARK(ListPlusWriteFloor)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
