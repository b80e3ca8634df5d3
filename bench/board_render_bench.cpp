// The board renderer on the 5,000-item, 3,000-edge board of board_records_bench (images linked,
// not embedded), against reading that board.json in the same run; and the number text `f` over a
// million floats against std::to_chars of the same values. Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/board_render_bench --benchmark_repetitions=5
// The ratios that matter: BoardToSvg/ReadBoard and BoardToHtml/ReadBoard (target <= 1),
// NumberText/ToChars (target <= 1.5), and RasterizeExact/RasterizeScaled (target <= 1.1): an
// 810 x 810 page with shapes, a gradient and text drawn to exactly 4096 x 4096, against the
// scaled rasteriser at the scale that gives the same raster.

#include <benchmark/benchmark.h>

#include <charconv>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board_fixture.hpp"
#include "board_render/board_html.hpp"
#include "board_render/board_svg.hpp"
#include "board_render/markup.hpp"
#include "board_render/rasterize.hpp"
#include "fonts/fontdb.hpp"
#include "json/json.hpp"
#include "types/board_records.hpp"

namespace {

using zorv::types::Board;

const std::string& board_text() {
  static const std::string text = zorv::json::to_pretty(zorv::bench::bench_board());
  return text;
}

const Board& board() {
  static const Board b = *zorv::json::from_text<Board>(board_text());
  return b;
}

void ReadBoard(benchmark::State& state) {
  const std::string& text = board_text();
  for (auto _ : state) {
    auto b = zorv::json::from_text<Board>(text);
    if (!b) state.SkipWithError("board does not read");
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(ReadBoard)->Unit(benchmark::kMillisecond);

void BoardToSvg(benchmark::State& state) {
  const Board& b = board();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = zorv::board_render::board_to_svg(b, nullptr, {}, false, true);
    bytes = doc->svg.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BoardToSvg)->Unit(benchmark::kMillisecond);

void BoardToHtml(benchmark::State& state) {
  const Board& b = board();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page = zorv::board_render::board_to_html(b, nullptr, {}, false, "Bench board");
    bytes = page->size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BoardToHtml)->Unit(benchmark::kMillisecond);

// Coordinates as boards hold them: board positions and sizes with a few decimals.
const std::vector<float>& numbers() {
  static const std::vector<float> values = [] {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-5000.0f, 5000.0f);
    std::vector<float> v(1'000'000);
    for (auto& x : v) x = d(rng);
    return v;
  }();
  return values;
}

void NumberText(benchmark::State& state) {
  const auto& values = numbers();
  std::string out;
  out.reserve(values.size() * 12);
  for (auto _ : state) {
    out.clear();
    for (float x : values) {
      zorv::board_render::f_into(out, x);
      out += ' ';
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(NumberText)->Unit(benchmark::kMillisecond);

void ToChars(benchmark::State& state) {
  const auto& values = numbers();
  std::string out;
  out.reserve(values.size() * 16);
  for (auto _ : state) {
    out.clear();
    char buf[32];
    for (float x : values) {
      const auto r = std::to_chars(buf, buf + sizeof buf, x);
      out.append(buf, r.ptr);
      out += ' ';
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(ToChars)->Unit(benchmark::kMillisecond);

// A template-like page: a gradient ground, shapes, strokes and six lines of text in the carried
// Inter faces.
const std::string& page_svg() {
  static const std::string svg = [] {
    std::string s =
        "<svg xmlns='http://www.w3.org/2000/svg' width='810' height='810' viewBox='0 0 810 810'>"
        "<defs><linearGradient id='g' x1='0' y1='0' x2='1' y2='1'><stop offset='0' stop-color='#0ea5e9'/>"
        "<stop offset='1' stop-color='#c026d3'/></linearGradient></defs>"
        "<rect width='810' height='810' fill='url(#g)'/>"
        "<circle cx='640' cy='170' r='120' fill='#fde047' fill-opacity='0.8'/>"
        "<path d='M40 760 C 200 600, 400 820, 770 640' fill='none' stroke='#111827' stroke-width='14'/>"
        "<rect x='60' y='420' width='690' height='300' rx='28' fill='#ffffff' fill-opacity='0.85'/>";
    for (int i = 0; i < 6; ++i) {
      s += "<text x='90' y='" + std::to_string(480 + i * 42) + "' font-family='Inter 18pt' font-size='" +
           std::to_string(i == 0 ? 40 : 28) + "' font-weight='" + std::string(i == 0 ? "700" : "400") +
           "' fill='#111827'>Line " + std::to_string(i + 1) + " of the page, set in the carried face</text>";
    }
    return s + "</svg>";
  }();
  return svg;
}

void RasterizeScaled(benchmark::State& state) {
  const auto fonts = zorv::fontdb::shared_fontdb();
  const float scale = 4096.0f / 810.0f;
  for (auto _ : state) {
    auto r = zorv::board_render::rasterize_svg_with_fontdb(page_svg(), std::nullopt, fonts, scale);
    if (r.width != 4096 || r.height != 4096) state.SkipWithError("not 4096 x 4096");
    benchmark::DoNotOptimize(r.pixels.data());
  }
}
BENCHMARK(RasterizeScaled)->Unit(benchmark::kMillisecond);

void RasterizeExact(benchmark::State& state) {
  const auto fonts = zorv::fontdb::shared_fontdb();
  for (auto _ : state) {
    auto r = zorv::board_render::rasterize_svg_exact(page_svg(), fonts, 4096, 4096);
    if (!r) state.SkipWithError(r.error().error.message().c_str());
    benchmark::DoNotOptimize(r->pixels.data());
  }
}
BENCHMARK(RasterizeExact)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
