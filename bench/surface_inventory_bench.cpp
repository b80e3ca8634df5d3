// The project surface inventory of a large project: 10,000 board items (half of them photos of
// the project's assets), 5,000 assets (one in ten tagged) and 2,000 planned posts, with the
// directions, shot-list and vault readers of this build. Target: median under 30 ms.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "board/board.hpp"
#include "json/json.hpp"
#include "planner/planner.hpp"
#include "prompt/surface_inventory.hpp"
#include "registry/assets.hpp"
#include "registry/sidecars.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;
using zorv::bench::bench_root;

constexpr int kBoardItems = 10000;
constexpr int kAssets = 5000;
constexpr int kPosts = 2000;
constexpr const char* kProject = "p-inventory";

std::string asset_name(int i) { return "shot-" + std::to_string(i) + ".jpg"; }

void prepare() {
  static bool done = false;
  if (done) return;
  const fs::path dir = bench_root() / "projects" / kProject;
  fs::create_directories(dir / "images");
  for (int i = 0; i < kAssets; ++i) {
    std::ofstream(dir / "images" / asset_name(i), std::ios::binary) << "jpeg";
    if (i % 10 == 0) registry::save_asset_tags(kProject, asset_name(i), {"hero", "final"}, {}, "");
  }
  board::Board board;
  for (int i = 0; i < kBoardItems; ++i) {
    board::BoardItem item;
    item.id = "item-" + std::to_string(i);
    item.kind = i % 2 ? "note" : "photo";
    if (i % 2 == 0) item.src = asset_name(i / 2);
    item.x = static_cast<float>(i % 100) * 12.5f;
    item.y = static_cast<float>(i / 100) * -8.25f;
    board.items.push_back(std::move(item));
  }
  // Written as stored, past the store's item checks: the fixture's items have no size.
  board.version = 1;
  board.updated_at = "2026-05-01T12:00:00+00:00";
  std::ofstream(board::board_path(dir), std::ios::binary) << zorv::json::to_pretty(board);
  nlohmann::json posts = nlohmann::json::array();
  for (int i = 0; i < kPosts; ++i) {
    posts.push_back({{"id", "post-" + std::to_string(i)}, {"date", "2026-05-01"},
                     {"platform", "ig_post"}, {"status", "draft"}, {"caption", "Caption text"}});
  }
  std::ofstream(dir / "planner.json", std::ios::binary) << posts.dump(2);
  done = true;
}

void BM_SurfaceInventoryBlock(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    std::string block = prompt::surface_inventory_block(kProject);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_SurfaceInventoryBlock)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// The three reads that dominate the block, each on its own.
void BM_ListProjectAssets(benchmark::State& state) {
  prepare();
  for (auto _ : state) benchmark::DoNotOptimize(registry::list_project_assets(kProject).size());
}
BENCHMARK(BM_ListProjectAssets)->Unit(benchmark::kMillisecond);

void BM_ListProjectAssetTags(benchmark::State& state) {
  prepare();
  for (auto _ : state) benchmark::DoNotOptimize(registry::list_project_asset_tags(kProject).size());
}
BENCHMARK(BM_ListProjectAssetTags)->Unit(benchmark::kMillisecond);

void BM_LoadBoard(benchmark::State& state) {
  prepare();
  for (auto _ : state) benchmark::DoNotOptimize(board::load_board(kProject).items.size());
}
BENCHMARK(BM_LoadBoard)->Unit(benchmark::kMillisecond);

void BM_ListPlannedPosts(benchmark::State& state) {
  prepare();
  for (auto _ : state) benchmark::DoNotOptimize(planner::list_for_project(kProject).size());
}
BENCHMARK(BM_ListPlannedPosts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
