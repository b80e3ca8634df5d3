// export_analytics over a client with three projects of 5,000 published posts each, every post
// with metrics, beside read_analytics of the same client and window in the same run. Release
// build only:
//   ZORV_JOBS=2 scripts/build release && build/release/analytics_export_bench
// The ratio:
//   ExportAnalytics / ReadAnalytics    (the same counting plus the file written; target <= 1.2)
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
#include "exports/analytics_export.hpp"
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

const Json& args() {
  static const Json a = {{"clientId", "c1"}, {"window", "90"}};
  return a;
}

void ReadAnalytics(benchmark::State& state) {
  arrange();
  for (auto _ : state) benchmark::DoNotOptimize(first_party_mcp::h_read_analytics(args()));
}
BENCHMARK(ReadAnalytics)->Unit(benchmark::kMillisecond);

void ExportAnalytics(benchmark::State& state) {
  arrange();
  for (auto _ : state) {
    const Json r = first_party_mcp::h_export_analytics(args());
    if (r["posts"].get<int>() == 0) state.SkipWithError("no post in the window");
  }
}
BENCHMARK(ExportAnalytics)->Unit(benchmark::kMillisecond);

using bench::seconds_of;

void PairedExportAnalyticsOverReadAnalytics(benchmark::State& state) {
  arrange();
  bench::run_paired(
      state, [&] { return seconds_of([&] { benchmark::DoNotOptimize(first_party_mcp::h_export_analytics(args())); }); },
      [&] { return seconds_of([&] { benchmark::DoNotOptimize(first_party_mcp::h_read_analytics(args())); }); });
}
BENCHMARK(PairedExportAnalyticsOverReadAnalytics)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
