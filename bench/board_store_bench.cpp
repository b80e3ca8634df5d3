// The board store on the "Board records" board (5,000 items, about 4 MB), placement at its cell
// budget and the clean-up of 10,000 photos, each beside its yardstick in the same run. Release
// build only:
//   ZORV_JOBS=2 scripts/build release && build/release/board_store_bench
// The ratios:
//   SaveBoard / WriteAtomicPlusCopy               (target <= 2)
//   SaveBoardCommand / ParseDumpWriteAtomic       (target <= 1.5)
//   PlaceFreeFullScan / PlaceFreeGridIndexed      (place_free where every cell is taken up to
//                                                  the budget, against a grid index written
//                                                  here; the answers are checked equal)
//   CleanupDanglingRefs / ListingIntoHashSet      (reported)

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/board_commands.hpp"
#include "app/dispatcher.hpp"
#include "bench_project.hpp"
#include "bench_root.hpp"
#include "board/board.hpp"
#include "board/board_edits.hpp"
#include "board/placement.hpp"
#include "board_fixture.hpp"
#include "json/json.hpp"
#include "json/member_text.hpp"
#include "platform/call.hpp"
#include "platform/runtime.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)
using bench::bench_root;

constexpr const char* kProject = "p-board";

const fs::path& project_dir() {
  static const fs::path dir = bench::make_bench_project(kProject, "Board");
  return dir;
}

const std::string& board_text() {
  static const std::string text = json::to_pretty(bench::bench_board());
  return text;
}

void SaveBoard(benchmark::State& state) {
  project_dir();
  board::Board b = bench::bench_board();
  const board::Board stored = board::peek_board(kProject);
  b.version = stored.version;
  b.updated_at = stored.updated_at;
  for (auto _ : state) board::save_board(kProject, b);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * board_text().size()));
}
BENCHMARK(SaveBoard)->Unit(benchmark::kMillisecond);

void WriteAtomicPlusCopy(benchmark::State& state) {
  const fs::path file = project_dir() / "yardstick.json";
  const std::string& text = board_text();
  (void)fsutil::write_atomic(file, text);
  for (auto _ : state) {
    fs::copy_file(file, project_dir() / "yardstick.json.bak", fs::copy_options::overwrite_existing);
    if (!fsutil::write_atomic(file, text)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(WriteAtomicPlusCopy)->Unit(benchmark::kMillisecond);

// Immediate commands only: nothing is posted.
class InlineExecutor : public runtime::Executor {
 public:
  bool post(runtime::Job job) override {
    job();
    return true;
  }
};

// From the message line on, as the command channel takes one: the line's members checked whole,
// the arguments left as text for the command to read.
void SaveBoardCommand(benchmark::State& state) {
  project_dir();
  InlineExecutor loop, workers, blocking;
  app::Dispatcher d(app::Context{}, app::Executors{loop, workers, blocking});
  app::register_board_commands(d);
  nlohmann::json board = json::to_value(bench::bench_board());
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    const board::Board stored = board::peek_board(kProject);
    board["version"] = stored.version;
    board["updated_at"] = stored.updated_at;
    std::string line = json::dump_compact(nlohmann::json{
        {"id", 1},
        {"cmd", "save_board_cmd"},
        {"args", {{"projectId", kProject}, {"boardData", board}}}});
    state.ResumeTiming();
    auto members = json::member_texts(line, json::Repeated::Refused);
    if (!members) state.SkipWithError("line does not read");
    std::vector<shell::ArgText> args;
    for (const json::MemberText& m : *members) {
      if (m.key == "args") args = *shell::arg_texts_in(line, m.text, /*checked=*/true);
    }
    d.invoke(shell::Call("save_board_cmd",
                         shell::SentText{std::move(line), shell::SentText::Form::Message},
                         std::move(args),
                         shell::Responder([&](bool answered, std::string) { ok = ok && answered; },
                                          "save_board_cmd")));
  }
  if (!ok) state.SkipWithError("save_board_cmd failed");
}
BENCHMARK(SaveBoardCommand)->Unit(benchmark::kMillisecond);

// The yardstick: the board read from its compact text, written pretty and through write_atomic.
void ParseDumpWriteAtomic(benchmark::State& state) {
  const fs::path file = project_dir() / "yardstick.json";
  const std::string text = json::to_compact(bench::bench_board());
  for (auto _ : state) {
    auto b = json::from_text<board::Board>(text);
    if (!b || !fsutil::write_atomic(file, json::to_pretty(*b))) state.SkipWithError("failed");
  }
}
BENCHMARK(ParseDumpWriteAtomic)->Unit(benchmark::kMillisecond);

// 2,000 items away from the grid's anchor, the last one on it, and a gap that folds every cell
// onto the anchor: the scan meets its cell budget, every cell against every item.
struct FullScan {
  std::vector<types::BoardItem> items;
  float w = 100, h = 100, gap = -200;
  FullScan() {
    for (int i = 0; i < 1999; ++i) {
      items.push_back({.id = std::to_string(i), .kind = "photo",
                       .x = static_cast<float>(i % 50) * 40 + 1000,
                       .y = static_cast<float>(i / 50) * 40 + 1000, .w = 200, .h = 200});
    }
    items.push_back({.id = "anchor", .kind = "photo", .x = 0, .y = 0, .w = 200, .h = 200});
  }
};

// The same answer as place_free with the items bucketed in a uniform grid of cells: a candidate
// is tested against the items of the buckets it touches only.
board::Point place_free_grid_indexed(const std::vector<types::BoardItem>& items, float w, float h,
                                     float gap) {
  if (items.empty()) return {60, 60};
  float min_x = items[0].x, min_y = items[0].y, bottom = items[0].y + items[0].h, max_w = w,
        max_h = h;
  for (const auto& i : items) {
    min_x = std::min<float>(min_x, i.x);
    min_y = std::min<float>(min_y, i.y);
    bottom = std::max<float>(bottom, i.y + i.h);
    max_w = std::max<float>(max_w, i.w);
    max_h = std::max<float>(max_h, i.h);
  }
  constexpr float kBucket = 512;
  auto key = [](long bx, long by) { return (static_cast<long long>(bx) << 32) ^ (by & 0xffffffff); };
  std::unordered_map<long long, std::vector<const types::BoardItem*>> buckets;
  for (const auto& i : items) {
    for (long bx = std::lround(std::floor(i.x / kBucket)); bx <= std::lround(std::floor((i.x + i.w) / kBucket)); ++bx)
      for (long by = std::lround(std::floor(i.y / kBucket)); by <= std::lround(std::floor((i.y + i.h) / kBucket)); ++by)
        buckets[key(bx, by)].push_back(&i);
  }
  auto free_at = [&](float x, float y) {
    for (long bx = std::lround(std::floor(x / kBucket)); bx <= std::lround(std::floor((x + w) / kBucket)); ++bx)
      for (long by = std::lround(std::floor(y / kBucket)); by <= std::lround(std::floor((y + h) / kBucket)); ++by) {
        auto it = buckets.find(key(bx, by));
        if (it == buckets.end()) continue;
        for (const auto* i : it->second)
          if (x + w > i->x && i->x + i->w > x && y + h > i->y && i->y + i->h > y) return false;
      }
    return true;
  };
  const float cell_w = max_w + gap, cell_h = max_h + gap;
  const auto cols = std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<float>(items.size() + 1)))));
  std::uint32_t cell = 0;
  for (std::uint32_t row = 0; cell < board::kPlaceFreeCellBudget; ++row) {
    const float dy = static_cast<float>(row) * cell_h;
    const float y = dy + min_y;
    if (y > board::kBoardBound) break;
    if (y < -board::kBoardBound || y + h > board::kBoardBound) {
      cell += std::min(cols, board::kPlaceFreeCellBudget - cell);
      continue;
    }
    for (std::uint32_t col = 0; col < cols && cell < board::kPlaceFreeCellBudget; ++col, ++cell) {
      const float dx = static_cast<float>(col) * cell_w;
      const float x = dx + min_x;
      if (x >= -board::kBoardBound && x + w <= board::kBoardBound && free_at(x, y)) return {x, y};
    }
  }
  return {std::clamp(min_x, -board::kBoardBound, std::max(-board::kBoardBound, board::kBoardBound - w)),
          std::clamp(bottom + gap, -board::kBoardBound,
                     std::max(-board::kBoardBound, board::kBoardBound - h))};
}

void PlaceFreeFullScan(benchmark::State& state) {
  const FullScan s;
  for (auto _ : state) benchmark::DoNotOptimize(board::place_free(s.items, s.w, s.h, s.gap));
}
BENCHMARK(PlaceFreeFullScan)->Unit(benchmark::kMillisecond);

void PlaceFreeGridIndexed(benchmark::State& state) {
  const FullScan s;
  if (!(place_free_grid_indexed(s.items, s.w, s.h, s.gap) ==
        board::place_free(s.items, s.w, s.h, s.gap))) {
    state.SkipWithError("the indexed variant answers differently");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(place_free_grid_indexed(s.items, s.w, s.h, s.gap));
  }
}
BENCHMARK(PlaceFreeGridIndexed)->Unit(benchmark::kMillisecond);

// 10,000 photos, every second one with its file; the clean-up removes none (the others are
// pending), so every run reads the same board.
constexpr const char* kCleanupProject = "p-cleanup";

const board::Board& cleanup_board() {
  static const board::Board b = [] {
    bench_root();
    const fs::path dir = bench_root() / "projects" / kCleanupProject;
    fs::create_directories(dir / "images");
    board::Board out;
    out.version = 1;
    out.updated_at = "2026-05-01T12:00:00+00:00";
    for (int i = 0; i < 10000; ++i) {
      const std::string name = "photo-" + std::to_string(i) + ".jpg";
      if (i % 2 == 0) std::ofstream(dir / "images" / name) << "x";
      out.items.push_back({.id = std::to_string(i), .kind = "photo", .src = name, .w = 100,
                           .h = 100});
    }
    std::ofstream(board::board_path(dir), std::ios::binary) << json::to_pretty(out);
    return out;
  }();
  return b;
}

bool odd_pending(std::string_view name) {
  const std::size_t dash = name.find('-');
  return dash != std::string_view::npos && (std::atoi(std::string(name.substr(dash + 1)).c_str()) % 2);
}

void CleanupDanglingRefs(benchmark::State& state) {
  cleanup_board();
  for (auto _ : state) {
    if (board::cleanup_dangling_refs(kCleanupProject, odd_pending) != 0) state.SkipWithError("removed");
  }
}
BENCHMARK(CleanupDanglingRefs)->Unit(benchmark::kMillisecond);

// The yardstick: the same board read, one listing of "images" into a hash set, then the check.
void ListingIntoHashSet(benchmark::State& state) {
  cleanup_board();
  const fs::path images = bench_root() / "projects" / kCleanupProject / "images";
  for (auto _ : state) {
    const board::Board b = board::load_board(kCleanupProject);
    std::unordered_set<std::string> present;
    for (const auto& e : fs::directory_iterator(images)) present.insert(e.path().filename().string());
    std::size_t gone = 0;
    for (const auto& i : b.items) {
      if (i.kind == "photo" && (!i.src || (!present.contains(*i.src) && !odd_pending(*i.src)))) ++gone;
    }
    if (gone != 0) state.SkipWithError("removed");
  }
}
BENCHMARK(ListingIntoHashSet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
