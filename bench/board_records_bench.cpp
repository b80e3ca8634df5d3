// The board document against plain nlohmann::json on the same bytes: a board.json of 5,000 items
// and 3,000 edges (a third of the items nodes with params, a third with a presentation, every
// tenth with notes; about 4 MB). Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/board_records_bench
// The ratios that matter: ReadBoard/NlohmannParse (target <= 1.5) and
// WriteBoardPretty/NlohmannDumpPretty (target <= 1.5).

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "board_fixture.hpp"
#include "json/json.hpp"
#include "types/board_records.hpp"

namespace {

using zorv::types::Board;
using zorv::bench::bench_board;

const std::string& board_text() {
  static const std::string text = zorv::json::to_pretty(bench_board());
  return text;
}

void ReadBoard(benchmark::State& state) {
  const std::string& text = board_text();
  for (auto _ : state) {
    auto b = zorv::json::from_text<Board>(text);
    if (!b) state.SkipWithError("board does not read");
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadBoard)->Unit(benchmark::kMillisecond);

void NlohmannParse(benchmark::State& state) {
  const std::string& text = board_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);

void WriteBoardPretty(benchmark::State& state) {
  const Board b = *zorv::json::from_text<Board>(board_text());
  for (auto _ : state) {
    std::string out = zorv::json::to_pretty(b);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(WriteBoardPretty)->Unit(benchmark::kMillisecond);

void NlohmannDumpPretty(benchmark::State& state) {
  const nlohmann::json v = nlohmann::json::parse(board_text());
  for (auto _ : state) {
    std::string out = v.dump(2);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(NlohmannDumpPretty)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
