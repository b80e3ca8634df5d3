// The board document against plain nlohmann::json on the same bytes: a board.json of 5,000 items
// and 3,000 edges (a third of the items nodes with params, a third with a presentation, every
// tenth with notes; about 4 MB). Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/board_records_bench
// The ratios that matter: ReadBoard/NlohmannParse (target <= 1.5) and
// WriteBoardPretty/NlohmannDumpPretty (target <= 1.5).

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "types/board_records.hpp"

namespace {

using zorv::types::Board;
using zorv::types::BoardItem;

Board bench_board() {
  Board b;
  b.updated_at = "2026-05-01T12:00:00.000Z";
  b.version = 812;
  for (int i = 0; i < 5000; ++i) {
    BoardItem it;
    it.id = "item-" + std::to_string(i);
    it.x = static_cast<float>(i % 97) * 13.37f - 400.5f;
    it.y = static_cast<float>(i / 97) * 21.1f;
    it.w = 180.0f + static_cast<float>(i % 7);
    it.h = 120.25f;
    it.z = i;
    it.group_id = "g" + std::to_string(i % 40);
    if (i % 3 == 0) {
      it.kind = "node";
      nlohmann::json params = {{"count", 2},
                               {"guidance", 3.5},
                               {"seed", 1234567 + i},
                               {"size", {{"w", 1024}, {"h", 768}}},
                               {"negative", "blurry, low quality, watermark"}};
      it.node = zorv::types::BoardNodeData{
          .nodeKind = i % 2 ? "generation" : "transform",
          .label = "Node " + std::to_string(i),
          .state = "idle",
          .model = "flux-dev",
          .prompt = "a wooden chair in soft morning light, product photo, studio backdrop",
          .params = zorv::types::FreeJson(std::move(params))};
    } else if (i % 3 == 1) {
      it.kind = "note";
      it.text = "A note about the shot, with some words in it: " + std::to_string(i);
      it.color = "yellow";
      it.presentation = zorv::types::BoardPresentation{
          .role = zorv::types::BoardPresentationRole::Body,
          .fontSize = 18,
          .fontWeight = 400,
          .textAlign = zorv::types::BoardTextAlign::Left,
          .color = "#1a1a1a",
          .background = "transparent",
          .padding = 8,
          .templateId = "tpl.grid",
          .slotId = "slot-" + std::to_string(i % 9)};
    } else {
      it.kind = "photo";
      it.src = "photo-" + std::to_string(i) + ".jpg";
      it.status = "approved";
      it.version_group_id = "0b6f4c1e-7d1a-4c6e-9a9e-" + std::to_string(100000000000 + i);
      it.version_no = i % 5 + 1;
      it.client_pick = i % 2 == 0;
    }
    if (i % 10 == 0) {
      it.notes.push_back({"n" + std::to_string(i), "warmer light please", "2026-05-01T10:00:00Z",
                          "user-1", "Ann"});
      it.agentActivity = zorv::types::AgentActivity{"2026-05-01T10:00:00Z", std::nullopt, "designer"};
    }
    b.items.push_back(std::move(it));
  }
  for (int i = 0; i < 3000; ++i) {
    b.edges.push_back({"e" + std::to_string(i), "item-" + std::to_string((i * 3) % 5000),
                       "out:image", "item-" + std::to_string((i * 3 + 3) % 5000), "in:image"});
  }
  for (int g = 0; g < 40; ++g) {
    b.groups["g" + std::to_string(g)] = g % 2 ? "blue" : "gray";
    b.group_meta["g" + std::to_string(g)] = {"Group " + std::to_string(g), "m"};
  }
  return b;
}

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
