// export_deck of a board group of 50 JPEG photos of 4000 x 3000 against its unavoidable work done
// directly: decoding and fitting the same 50 images and JPEG-encoding 51 blank 1920 x 1080 pages
// (the handler adds the page SVGs, the cover, the checks before decoding and the file write;
// target: at most 1.3 times the direct work). Peak resident memory of one export against that of
// building one page with one decoded image (target: at most 1.5 times): the pages are streamed,
// so the deck holds one page raster and one decoded image at a time, plus the encoded pages.
// Run: build/release/deck_export_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "board/board.hpp"
#include "board_render/raster.hpp"
#include "exports/deck_export.hpp"
#include "noise_photo.hpp"
#include "peak_memory.hpp"
#include "store/fsutil.hpp"

namespace {

using namespace zorv;

// The least of the repetitions: on a shared machine the other loads only ever add time.
double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
namespace fs = std::filesystem;
using board_render::Raster;

constexpr const char* kProject = "p1";
constexpr int kImages = 50;

std::string name_of(int k) { return "photo-" + std::to_string(k) + ".jpg"; }

const fs::path& images() {
  static const fs::path dir = [] {
    const fs::path project = bench::make_bench_project(kProject, "Bench deck");
    const fs::path first = project / "images" / name_of(0);
    bench::write_noise_photo(first, "deck_export_bench", 4000, 3000);
    for (int k = 1; k < kImages; ++k) fs::copy_file(first, project / "images" / name_of(k));
    board::Board b;
    for (int k = 0; k < kImages; ++k) {
      board::BoardItem item{.id = "n" + std::to_string(k), .kind = "photo", .src = name_of(k),
                            .text = "Reference " + std::to_string(k), .x = 0, .y = static_cast<float>(k), .w = 400,
                            .h = 300};
      item.group_id = "refs";
      b.items.push_back(std::move(item));
    }
    board::save_board(kProject, b);
    return project / "images";
  }();
  return dir;
}

const nlohmann::json& deck_args() {
  static const nlohmann::json args = {{"projectId", kProject}, {"groupId", "refs"}, {"title", "Bench deck"},
                                      {"date", "September 2026"}};
  return args;
}

Raster decode(const fs::path& file) {
  const std::string bytes = fsutil::read_file_bytes(file).value();
  return board_render::raster_from_image_bytes({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                               first_party_mcp::deck::kBackground);
}

void BM_ExportDeck(benchmark::State& state) {
  (void)images();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const nlohmann::json result = first_party_mcp::h_export_deck(deck_args());
    bytes = result["bytes"].get<std::size_t>();
  }
  state.counters["pdf_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExportDeck)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", least);

void BM_DecodeFitAndEncodeBlankPagesDirect(benchmark::State& state) {
  const fs::path& dir = images();
  Raster blank;
  blank.width = first_party_mcp::deck::kPageWidth;
  blank.height = first_party_mcp::deck::kPageHeight;
  blank.pixels.assign(std::size_t{blank.width} * blank.height * 4, 10);
  for (std::size_t i = 3; i < blank.pixels.size(); i += 4) blank.pixels[i] = 255;
  for (auto _ : state) {
    for (int k = 0; k < kImages; ++k) {
      Raster image = decode(dir / name_of(k));
      const auto fit = first_party_mcp::deck::fit_into(image.width, image.height, 1728, 776);
      benchmark::DoNotOptimize(board_render::cover_raster(std::move(image), fit.width, fit.height).pixels.data());
    }
    for (int k = 0; k <= kImages; ++k) benchmark::DoNotOptimize(blank.to_jpeg(90, {244, 244, 245}).data());
  }
}
BENCHMARK(BM_DecodeFitAndEncodeBlankPagesDirect)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", least);

// Apart from the timed runs: resetting the peak mark trims the heap.
void BM_ExportDeckPeakMemory(benchmark::State& state) {
  (void)images();
  double peak = 0;
  for (auto _ : state) {
    bench::PeakMemory mem;
    benchmark::DoNotOptimize(first_party_mcp::h_export_deck(deck_args()));
    peak = std::max(peak, mem.rise_mb());
  }
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_ExportDeckPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OnePagePeakMemory(benchmark::State& state) {
  const fs::path& dir = images();
  double peak = 0;
  for (auto _ : state) {
    bench::PeakMemory mem;
    const Raster page = first_party_mcp::deck::image_page(decode(dir / name_of(0)), "Reference 0", "1 / 50");
    benchmark::DoNotOptimize(page.pixels.data());
    peak = std::max(peak, mem.rise_mb());
  }
  state.counters["peak_MB"] = peak;
}
BENCHMARK(BM_OnePagePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
