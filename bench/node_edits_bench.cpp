// move_nodes with 5,000 moves on a 200,000-item board beside its yardstick, one load_board and
// one save_board of the same board, in the same run. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/node_edits_bench
// The ratio:
//   MoveNodes5kOn200k / LoadAndSave200k   (target <= 1.3)

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "big_board_fixture.hpp"
#include "board/board.hpp"
#include "canvas_tools/node_edits.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr const char* kProject = "p-moves";

void fixture() {
  static const bool done = [] {
    const fs::path dir = bench::make_bench_project(kProject, "Moves");
    std::ofstream(board::board_path(dir), std::ios::binary | std::ios::trunc)
        << json::to_pretty(bench::big_board());
    return true;
  }();
  (void)done;
}

// 5,000 moves spread over the board; every round moves the items to another place, so that
// every call saves.
nlohmann::json moves(int round) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) {
    list.push_back({{"nodeId", "item-" + std::to_string(i * 40)}, {"x", 100 + round % 2}, {"y", -200}});
  }
  return {{"fileId", kProject}, {"moves", std::move(list)}};
}

void BM_MoveNodes5kOn200k(benchmark::State& state) {
  fixture();
  const nlohmann::json rounds[] = {moves(0), moves(1)};
  int round = 0;
  for (auto _ : state) {
    nlohmann::json out = canvas_tools::h_move_nodes(rounds[round++ % 2]);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MoveNodes5kOn200k)->Unit(benchmark::kMillisecond);

void BM_LoadAndSave200k(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    board::Board b = board::load_board(kProject);
    benchmark::DoNotOptimize(board::save_board(kProject, b));
  }
}
BENCHMARK(BM_LoadAndSave200k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
