// get_tree_summary on a 200,000-item board beside its yardstick, the board load alone, in the same
// run. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/tree_summary_bench
// The ratio:
//   TreeSummary200k / LoadBoard200k   (target <= 1.2)

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "big_board_fixture.hpp"
#include "board/board.hpp"
#include "canvas_tools/node_reads.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr const char* kProject = "p-tree";

void fixture() {
  static const bool done = [] {
    const fs::path dir = bench::make_bench_project(kProject, "Tree");
    std::ofstream(board::board_path(dir), std::ios::binary | std::ios::trunc)
        << json::to_pretty(bench::big_board());
    return true;
  }();
  (void)done;
}

void BM_TreeSummary200k(benchmark::State& state) {
  fixture();
  const nlohmann::json args = {{"fileId", kProject}};
  for (auto _ : state) {
    nlohmann::json out = canvas_tools::h_get_tree_summary(args);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TreeSummary200k)->Unit(benchmark::kMillisecond);

void BM_LoadBoard200k(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    board::Board b = board::load_board(kProject);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_LoadBoard200k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
