// What a sub-agent's tool loop computes around one call, beside its yardstick in the same run:
//   ResultTextAndWalk     tool_result_text and walk_ids_from_tool_payload of an 8 MB result;
//                         goal: at most 1.5x DumpCompact
//   ResultText/ResultWalk its two halves
//   DumpCompact           one json::dump_compact of the same result
//   StyleRects            resulting_rects of update_styles with 1,000 updates on a 5,000-item
//                         board; goal: at most 2x CurrentRects
//   CurrentRects          current_rects of that board
// Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/subagents_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "subagents/classify.hpp"
#include "subagents/geometry.hpp"
#include "subagents/tool_text.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
using Json = nlohmann::json;

// A built-in tool's result of about 8 MB, nearly all of it listed items in "structuredContent",
// beside a short text part.
const Json& large_result() {
  static const Json result = [] {
    Json items = Json::array();
    for (int i = 0; i < 55'000; ++i) {
      items.push_back(Json{{"id", "item-" + std::to_string(i)},
                           {"filename", "photo-" + std::to_string(i) + ".jpg"},
                           {"caption", std::string(60, static_cast<char>('a' + i % 26))},
                           {"tags", Json::array({"warm", "street", "late"})},
                           {"w", 1200},
                           {"h", 800}});
    }
    Json structured = {{"items", std::move(items)}, {"total", 55'000}};
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", "55000 items listed."}}})},
                {"structuredContent", std::move(structured)}};
  }();
  return result;
}

void ResultTextAndWalk(benchmark::State& state) {
  const Json& result = large_result();
  for (auto _ : state) {
    benchmark::DoNotOptimize(subagents::tool_result_text(result));
    benchmark::DoNotOptimize(subagents::walk_ids_from_tool_payload(result));
  }
}
BENCHMARK(ResultTextAndWalk)->Unit(benchmark::kMillisecond);

// The two halves of ResultTextAndWalk, to see which one a change moves.
void ResultText(benchmark::State& state) {
  const Json& result = large_result();
  for (auto _ : state) benchmark::DoNotOptimize(subagents::tool_result_text(result));
}
BENCHMARK(ResultText)->Unit(benchmark::kMillisecond);

void ResultWalk(benchmark::State& state) {
  const Json& result = large_result();
  for (auto _ : state) benchmark::DoNotOptimize(subagents::walk_ids_from_tool_payload(result));
}
BENCHMARK(ResultWalk)->Unit(benchmark::kMillisecond);

void DumpCompact(benchmark::State& state) {
  const Json& result = large_result();
  state.counters["bytes"] = static_cast<double>(json::dump_compact(result).size());
  for (auto _ : state) benchmark::DoNotOptimize(json::dump_compact(result));
}
BENCHMARK(DumpCompact)->Unit(benchmark::kMillisecond);

const board::Board& large_board() {
  static const board::Board board = [] {
    board::Board b;
    for (int i = 0; i < 5'000; ++i) {
      types::BoardItem item;
      item.id = "node-" + std::to_string(i) + "-0f1e2d3c4b5a";
      item.kind = "note";
      item.x = static_cast<float>(i % 100) * 320.0F;
      item.y = static_cast<float>(i / 100) * 240.0F;
      item.w = 300;
      item.h = 200;
      b.items.push_back(std::move(item));
    }
    return b;
  }();
  return board;
}

const Json& style_args() {
  static const Json args = [] {
    Json updates = Json::array();
    for (int i = 0; i < 1'000; ++i) {
      Json styles = {{"left", std::to_string(i) + "px"}, {"top", i * 2}, {"width", " 320 px"},
                     {"color", "#112233"}};
      updates.push_back(Json{{"nodeIds", Json::array({"node-" + std::to_string(i * 5) + "-0f1e2d3c4b5a"})},
                             {"styles", std::move(styles)}});
    }
    return Json{{"updates", std::move(updates)}};
  }();
  return args;
}

void StyleRects(benchmark::State& state) {
  const subagents::CurrentRects current = subagents::current_rects(large_board());
  const Json& args = style_args();
  for (auto _ : state) benchmark::DoNotOptimize(subagents::resulting_rects(current, "update_styles", args));
}
BENCHMARK(StyleRects)->Unit(benchmark::kMicrosecond);

void CurrentRects(benchmark::State& state) {
  const board::Board& board = large_board();
  for (auto _ : state) benchmark::DoNotOptimize(subagents::current_rects(board));
}
BENCHMARK(CurrentRects)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
