// list_looks over a project of 1,000 looks against its floor in the same run: the store's own
// listing (directions_store::list_directions) of the same project. The tool adds the project's
// resolution and one row per look. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/look_records_bench
//     --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
// The ratio of the medians: ListLooks / ListDirections <= 1.2.

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "directions/directions_store.hpp"
#include "looks/look_records.hpp"

namespace {

namespace ds = zorv::directions_store;

constexpr const char* kProject = "bench";

void seed() {
  static bool seeded = false;
  if (seeded) return;
  zorv::bench::make_bench_project(kProject, "Bench");
  const nlohmann::json direction = nlohmann::json::parse(
      R"({"lighting":{"quality":"soft","type":"window light"},"texture":{"grain":"fine"}})");
  for (int i = 0; i < 1000; ++i) {
    (void)ds::save_direction_full(kProject, "Look", "Harbour at dusk", direction, std::nullopt);
  }
  seeded = true;
}

void ListDirections(benchmark::State& state) {
  seed();
  for (auto _ : state) {
    auto looks = ds::list_directions(kProject);
    if (looks.size() != 1000) state.SkipWithError("expected 1,000 looks");
    benchmark::DoNotOptimize(looks);
  }
}
BENCHMARK(ListDirections)->Unit(benchmark::kMillisecond);

void ListLooks(benchmark::State& state) {
  seed();
  const nlohmann::json args = {{"fileId", kProject}};
  for (auto _ : state) {
    nlohmann::json out = zorv::looks::h_list_looks(args);
    if (out["count"] != 1000) state.SkipWithError("expected 1,000 looks");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(ListLooks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
