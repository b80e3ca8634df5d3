// export_combined_pdf of every item of a board of notes, beside its yardstick: each page drawn
// alone (the item on a board of its own through board_to_svg, rasterized and encoded as the
// export encodes it), summed. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/combined_pdf_bench
// The figures:
//   CombinedPdf/N / PagesAlone/N     (target <= 1.5)
//   CombinedPdf/20000 per item against CombinedPdf/2000 per item (counter "per_item_ms",
//                                    target within 1.2x: growth linear in the items)
//   CombinedPdf/N                    checks the file with `qpdf --check` after the timing
//   CombinedPdf/N "peak_growth_MB"   the rise of the process's peak resident size over the
//                                    call (the kernel's mark reset first), against
//                                    "largest_page_MB" (target <= 3x that plus 50 MB)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "board/board.hpp"
#include "board_render/board_svg.hpp"
#include "board_render/raster.hpp"
#include "board_render/rasterize.hpp"
#include "exports/board_exports.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr const char* kProject = "p-combined";

types::BoardItem note_at(int i) {
  types::BoardItem it;
  it.id = "n" + std::to_string(i);
  it.kind = "note";
  it.text = "A note of a few words, number " + std::to_string(i);
  it.x = static_cast<float>((i % 100) * 260);
  it.y = static_cast<float>((i / 100) * 200);
  it.w = 220;
  it.h = 160;
  return it;
}

types::Board board_of(int n) {
  types::Board b;
  for (int i = 0; i < n; ++i) b.items.push_back(note_at(i));
  return b;
}

const fs::path& project() {
  static const fs::path dir = bench::make_bench_project(kProject, "Combined");
  return dir;
}

void put_board(int n) {
  static int current = -1;
  if (current == n) return;
  std::ofstream(board::board_path(project()), std::ios::binary | std::ios::trunc) << json::to_pretty(board_of(n));
  current = n;
}

// VmHWM of this process in MB, after the mark was reset with "5" written to clear_refs.
double peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_CombinedPdf(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  put_board(n);
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 0; i < n; ++i) ids.push_back("n" + std::to_string(i));
  const nlohmann::json args = {{"projectId", kProject}, {"nodeIds", std::move(ids)}};
  double growth = 0;
  std::string path;
  for (auto _ : state) {
    reset_peak();
    const double before = peak_mb();
    nlohmann::json out = first_party_mcp::h_export_combined_pdf(args);
    growth = std::max(growth, peak_mb() - before);
    path = out["path"].get<std::string>();
    benchmark::DoNotOptimize(out);
  }
  // Outside the timing: the file a reader gets is whole.
  if (std::system(("qpdf --check '" + path + "' >/dev/null").c_str()) != 0) state.SkipWithError("qpdf --check failed");
  state.counters["peak_growth_MB"] = growth;
  state.counters["per_item_ms"] =
      benchmark::Counter(static_cast<double>(n) / 1000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CombinedPdf)->Arg(2000)->Arg(20000)->Unit(benchmark::kSecond)->Iterations(1);

void BM_PagesAlone(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path images = project() / "images";
  std::size_t largest = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      types::Board alone;
      alone.items.push_back(note_at(i));
      const auto doc = board_render::board_to_svg(alone, &images, board_render::RenderScope::node(alone.items[0].id),
                                                  true, true);
      const board_render::Raster page = board_render::rasterize_svg(doc->svg, board_render::Rgb{244, 244, 245}, 2.0f);
      const std::string jpeg = page.to_jpeg(90, board_render::Rgb{244, 244, 245});
      largest = std::max(largest, jpeg.size());
      benchmark::DoNotOptimize(jpeg.data());
    }
  }
  state.counters["largest_page_MB"] = static_cast<double>(largest) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PagesAlone)->Arg(2000)->Arg(20000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
