// The board renderer on the 5,000-item, 3,000-edge board of board_records_bench (images linked,
// not embedded), against reading that board.json in the same run; and the number text `f` over a
// million floats against std::to_chars of the same values. Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/board_render_bench --benchmark_repetitions=5
// The ratios that matter: BoardToSvg/ReadBoard and BoardToHtml/ReadBoard (target <= 1), and
// NumberText/ToChars (target <= 1.5).

#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "board_fixture.hpp"
#include "board_render/board_html.hpp"
#include "board_render/board_svg.hpp"
#include "board_render/markup.hpp"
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

}  // namespace

BENCHMARK_MAIN();
