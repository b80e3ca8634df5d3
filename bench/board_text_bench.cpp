// Text on board pictures and font facts, each as the tools do it (board_to_svg, rasterize_svg,
// the JPEG at quality 85; get_font_family_info through its handler):
//   NoteScreenshot/N          a 240 by 120 note whose text is one word of N characters; linear
//                             in N when NoteScreenshot/100000 is at most 5x NoteScreenshot/20000
//                             (the word alone, as wrap_text keeps it, over the note's edge)
//   NoteScreenshot/0          a note of a few words, the cost of any text screenshot
//   FontFamilyInfo            get_font_family_info of three families, the installed fonts asked
// Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/board_text_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "board_render/board_svg.hpp"
#include "board_render/rasterize.hpp"
#include "board_render/raster.hpp"
#include "node_graph/design_tools.hpp"
#include "types/board_records.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)

// Letters in a changing order, so that shaping and the glyph caches see ordinary text.
std::string word_of(std::int64_t chars) {
  std::string out;
  out.reserve(static_cast<std::size_t>(chars));
  for (std::int64_t i = 0; i < chars; ++i) out += static_cast<char>('a' + (i * 7) % 26);
  return out;
}

types::Board note_board(std::int64_t chars) {
  types::Board board;
  board.version = 1;
  board.items.push_back({.id = "note-1", .kind = "note",
                         .text = chars == 0 ? std::string("Warm light, a quiet street, late.") : word_of(chars),
                         .x = 0, .y = 0, .w = 240, .h = 120});
  return board;
}

void NoteScreenshot(benchmark::State& state) {
  const types::Board board = note_board(state.range(0));
  const std::filesystem::path images = "/nonexistent";
  for (auto _ : state) {
    const auto doc = board_render::board_to_svg(board, &images, board_render::RenderScope::node("note-1"), true, true);
    if (!doc) state.SkipWithError("renders empty");
    const board_render::Raster raster = board_render::rasterize_svg(doc->svg, board_render::Rgb{244, 244, 245}, 1.0f);
    benchmark::DoNotOptimize(raster.to_jpeg(85, {244, 244, 245}));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(NoteScreenshot)->Arg(0)->Arg(20'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void FontFamilyInfo(benchmark::State& state) {
  const nlohmann::json args = {{"familyNames", {"Inter", "DejaVu Sans", "No Such Family"}}};
  for (auto _ : state) benchmark::DoNotOptimize(node_graph::h_get_font_family_info(args));
}
BENCHMARK(FontFamilyInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
