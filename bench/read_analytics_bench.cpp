// read_analytics over a client with three projects of 5,000 published posts each, every post
// with metrics, beside its yardstick in the same run. Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/read_analytics_bench
// The ratio:
//   ReadAnalytics / ListForProjects    (the three projects' planner files read; target <= 1.5)
// Paired times both back to back in every iteration and reports their ratio as "ratio", which
// holds on a loaded machine where the separate figures drift from run to run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics_fixture.hpp"
#include "bench_root.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "exports/read_analytics.hpp"
#include "paired.hpp"
#include "planner/planner.hpp"
#include "registry/project_store.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;

using bench::analytics::arrange;
using bench::analytics::kProjectIds;

std::size_t list_all() {
  std::size_t n = 0;
  for (const char* id : kProjectIds) n += planner::list_for_project(id).size();
  return n;
}

void ListForProjects(benchmark::State& state) {
  arrange();
  for (auto _ : state) benchmark::DoNotOptimize(list_all());
}
BENCHMARK(ListForProjects)->Unit(benchmark::kMillisecond);

void ReadAnalytics(benchmark::State& state) {
  arrange();
  const Json args = {{"clientId", "c1"}, {"window", "90"}};
  for (auto _ : state) {
    const Json r = first_party_mcp::h_read_analytics(args);
    if (r["posts"].get<int>() == 0) state.SkipWithError("no post in the window");
  }
}
BENCHMARK(ReadAnalytics)->Unit(benchmark::kMillisecond);

using bench::seconds_of;

void PairedReadAnalyticsOverListForProjects(benchmark::State& state) {
  arrange();
  const Json args = {{"clientId", "c1"}, {"window", "90"}};
  bench::run_paired(
      state, [&] { return seconds_of([&] { benchmark::DoNotOptimize(first_party_mcp::h_read_analytics(args)); }); },
      [&] { return seconds_of([] { benchmark::DoNotOptimize(list_all()); }); });
}
BENCHMARK(PairedReadAnalyticsOverListForProjects)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
