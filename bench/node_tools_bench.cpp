// create_board_node on the "Board records" board (5,000 items, about 4 MB) beside an unchanged
// load_board + save_board of the same board, in the same run. Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/node_tools_bench
// The ratio:
//   CreateBoardNode / LoadSaveBoard   (target <= 1.2)
// Each iteration starts from the fixture board written back outside the timing.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "bench_root.hpp"
#include "board/board.hpp"
#include "board_fixture.hpp"
#include "json/json.hpp"
#include "node_graph/node_tools.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)
using bench::bench_root;

constexpr const char* kProject = "p-nodes";

const fs::path& board_file() {
  static const fs::path file = board::board_path(bench::make_bench_project(kProject, "Nodes"));
  return file;
}

const std::string& board_text() {
  static const std::string text = json::to_pretty(bench::bench_board());
  return text;
}

void reset_board(benchmark::State& state) {
  state.PauseTiming();
  if (!fsutil::write_atomic(board_file(), board_text())) state.SkipWithError("write failed");
  state.ResumeTiming();
}

void LoadSaveBoard(benchmark::State& state) {
  for (auto _ : state) {
    reset_board(state);
    board::Board b = board::load_board(kProject);
    board::save_board(kProject, b);
    benchmark::DoNotOptimize(b.version);
  }
}
BENCHMARK(LoadSaveBoard)->Unit(benchmark::kMillisecond);

void CreateBoardNode(benchmark::State& state) {
  const nlohmann::json args = {{"fileId", kProject}, {"nodeKind", "generation"}, {"prompt", "a cat"}};
  for (auto _ : state) {
    reset_board(state);
    nlohmann::json out = node_graph::h_create_board_node(args);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(CreateBoardNode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
