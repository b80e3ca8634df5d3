// export of one 800 x 600 note at "3x" as PNG against its own work done directly: the board
// render, the raster and the PNG encoding of the same item. The handler adds the project lookup,
// the board read, the path checks and the file write; the ratio of the two is the target
// (at most 1.2).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "board/board.hpp"
#include "board_render/board_svg.hpp"
#include "board_render/rasterize.hpp"
#include "exports/node_export.hpp"

namespace {

using namespace zorv;
namespace fs = std::filesystem;

constexpr const char* kProject = "p1";

const fs::path& project() {
  static const fs::path dir = [] {
    fs::path d = bench::make_bench_project(kProject, "Bench");
    board::Board b;
    b.items.push_back({.id = "hero", .kind = "note", .text = "An 800 by 600 note", .x = 0, .y = 0, .w = 800, .h = 600});
    board::save_board(kProject, b);
    return d;
  }();
  return dir;
}

void BM_ExportTool(benchmark::State& state) {
  (void)project();
  const nlohmann::json args = {{"projectId", kProject}, {"nodes", {{"hero", {{{"scale", "3x"}}}}}}, {"format", "png"}};
  for (auto _ : state) benchmark::DoNotOptimize(first_party_mcp::h_export(args));
}
BENCHMARK(BM_ExportTool)->Unit(benchmark::kMillisecond);

void BM_RenderRasterPngDirect(benchmark::State& state) {
  const fs::path images = project() / "images";
  const board::Board b = board::load_board(kProject);
  for (auto _ : state) {
    const auto doc = board_render::board_to_svg(b, &images, board_render::RenderScope::node("hero"), true, true);
    const board_render::Raster raster = board_render::rasterize_svg(doc->svg, board_render::Rgb{0xF4, 0xF4, 0xF5}, 3.0f);
    benchmark::DoNotOptimize(raster.to_png());
  }
}
BENCHMARK(BM_RenderRasterPngDirect)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
