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
#include "board/board.hpp"
#include "canvas_tools/node_reads.hpp"
#include "json/json.hpp"
#include "types/board_records.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr const char* kProject = "p-tree";

// 200,000 notes, photos and frames; four in five items in one of 500 groups, half of the groups
// titled.
void fixture() {
  static const bool done = [] {
    const fs::path dir = bench::make_bench_project(kProject, "Tree");
    types::Board b;
    b.updated_at = "2026-05-01T12:00:00.000Z";
    b.version = 3;
    constexpr const char* kKinds[] = {"note", "photo", "frame", "node"};
    for (int i = 0; i < 200000; ++i) {
      types::BoardItem it;
      it.id = "item-" + std::to_string(i);
      it.kind = kKinds[i % 4];
      it.x = static_cast<float>(i % 400) * 120.0f - 24000.0f;
      it.y = static_cast<float>(i / 400) * 90.0f - 24000.0f;
      it.w = 100.0f;
      it.h = 80.0f;
      it.z = i;
      if (i % 4 == 1) it.src = "photo-" + std::to_string(i) + ".jpg";
      else it.text = "Item " + std::to_string(i);
      if (i % 5 != 0) it.group_id = "g" + std::to_string(i % 500);
      b.items.push_back(std::move(it));
    }
    for (int g = 0; g < 500; ++g) {
      b.groups["g" + std::to_string(g)] = g % 2 ? "blue" : "gray";
      if (g % 2 == 0) b.group_meta["g" + std::to_string(g)] = {"Group " + std::to_string(g), "m"};
    }
    std::ofstream(board::board_path(dir), std::ios::binary | std::ios::trunc) << json::to_pretty(b);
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
