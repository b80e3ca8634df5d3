// Classifying a 1 MiB change frame of the live socket (a board upsert by a teammate) through the
// four frame recognisers in their order, against one json::parse_value of the same text (goal:
// at most 1.3x), both in the same run: the recognisers share one parse.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "sync_engine/live_frames.hpp"

namespace {

using namespace zorv;
using Json = nlohmann::json;

// The text is built once, on the first call, which both benchmarks make before their timed loop,
// so building it is not measured and both read the same bytes.
const std::string& frame_text() {
  static const std::string text = [] {
    Json items = Json::array();
    Json frame;
    for (int i = 0;; ++i) {
      items.push_back({{"id", "item-" + std::to_string(i)},
                       {"kind", i % 3 == 0 ? "image" : "note"},
                       {"x", i * 13.5},
                       {"y", i * 7.25},
                       {"w", 320},
                       {"h", 240},
                       {"text", "A caption of some length for board item " + std::to_string(i)},
                       {"tags", Json::array({"mood", "light", "street"})},
                       {"locked", i % 5 == 0}});
      // Each size check copies all items into a new frame and serialises it, so it runs only when
      // i is a multiple of 256: at 1 item, then 257, then 513. The frame that ends the loop holds
      // every item added so far and may pass 1 MiB by up to 256 items.
      if (i % 256 != 0) continue;
      frame = {{"type", "change"},
               {"change",
                {{"seq", 4711},
                 {"workspace_id", "w1"},
                 {"entity_type", "board"},
                 {"entity_id", "p1"},
                 {"op", "upsert"},
                 {"actor_id", "u-teammate"},
                 {"payload", {{"project_id", "p1"}, {"items", items}}}}}};
      if (json::dump_compact(frame).size() >= (std::size_t{1} << 20)) break;
    }
    return json::dump_compact(frame);
  }();
  return text;
}

void BM_ClassifyChangeFrame1MiB(benchmark::State& state) {
  const std::string& text = frame_text();
  for (auto _ : state) {
    // The workspace matches the frame's "w1" and the user differs from its actor "u-teammate". Any
    // result but Pull ends the run with an error, so an early rejection cannot pass for a fast
    // time.
    const ws_client::FrameAction action = ws_client::classify_frame(text, "w1", "u-me");
    if (action.kind != ws_client::FrameAction::Kind::Pull) {
      state.SkipWithError("the frame was not taken as a relevant change");
      // SkipWithError does not leave a range-for loop by itself, hence the break.
      break;
    }
    benchmark::DoNotOptimize(action.kind);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClassifyChangeFrame1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ParseValueFloor1MiB(benchmark::State& state) {
  const std::string& text = frame_text();
  for (auto _ : state) {
    // The parsed value is destroyed at the end of each iteration, so the floor includes freeing it
    // as well as parsing.
    auto value = json::parse_value(text);
    if (!value) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(value->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValueFloor1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
