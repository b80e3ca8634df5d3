// update_styles with 1,000 updates on a 200,000-item board, and add_note on a packed
// 20,000-item board, each beside its yardstick (one load_board and one save_board of the same
// board) in the same run. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/board_styles_bench
// The ratios:
//   UpdateStyles1kOn200k / LoadAndSave200k   (target <= 1.3)
//   AddNoteOnPacked20k / LoadAndSave20k      (target <= 3)
// Every add_note round keeps its note, so the packed board grows by one item per round (a few
// dozen on 20,000).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "big_board_fixture.hpp"
#include "board/board.hpp"
#include "canvas_tools/notes.hpp"
#include "canvas_tools/style_tools.hpp"
#include "json/json.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

// One bench project (the bench registry holds one); its board is the one the running benchmark
// needs, rewritten when the next benchmark needs the other.
constexpr const char* kStyles = "p-board";
constexpr const char* kNotes = "p-board";

void use_board(int items) {
  static const fs::path dir = bench::make_bench_project(kStyles, "Board");
  static int current = 0;
  if (current == items) return;
  std::ofstream(board::board_path(dir), std::ios::binary | std::ios::trunc)
      << json::to_pretty(bench::big_board(items));
  current = items;
}

void styles_fixture() { use_board(200000); }
// The fixture's grid leaves 20 and 10 units between items: no free cell for a note's gap.
void notes_fixture() { use_board(20000); }

// 1,000 updates spread over the board, each with a position, a size, a stacking value and a
// colour; every round changes them, so that every call saves.
nlohmann::json updates(int round) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 1000; ++i) {
    list.push_back({{"nodeIds", {"item-" + std::to_string(i * 200)}},
                    {"styles",
                     {{"left", std::to_string(100 + round % 2) + "px"},
                      {"top", -200},
                      {"width", 120 + round % 2},
                      {"zIndex", i + round % 2},
                      {"backgroundColor", round % 2 ? "#fff" : "#000"},
                      {"fontSize", "12px"}}}});
  }
  return {{"fileId", kStyles}, {"updates", std::move(list)}};
}

void BM_UpdateStyles1kOn200k(benchmark::State& state) {
  styles_fixture();
  const nlohmann::json rounds[] = {updates(0), updates(1)};
  int round = 0;
  for (auto _ : state) {
    nlohmann::json out = canvas_tools::h_update_styles(rounds[round++ % 2]);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_UpdateStyles1kOn200k)->Unit(benchmark::kMillisecond);

void BM_LoadAndSave200k(benchmark::State& state) {
  styles_fixture();
  for (auto _ : state) {
    board::Board b = board::load_board(kStyles);
    benchmark::DoNotOptimize(board::save_board(kStyles, b));
  }
}
BENCHMARK(BM_LoadAndSave200k)->Unit(benchmark::kMillisecond);

void BM_AddNoteOnPacked20k(benchmark::State& state) {
  notes_fixture();
  const nlohmann::json args = {{"fileId", kNotes}, {"text", "Shortlist for the client call"}};
  for (auto _ : state) {
    nlohmann::json out = canvas_tools::h_add_note(args);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AddNoteOnPacked20k)->Unit(benchmark::kMillisecond);

void BM_LoadAndSave20k(benchmark::State& state) {
  notes_fixture();
  for (auto _ : state) {
    board::Board b = board::load_board(kNotes);
    benchmark::DoNotOptimize(board::save_board(kNotes, b));
  }
}
BENCHMARK(BM_LoadAndSave20k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
