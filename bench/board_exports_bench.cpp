// export_nodes with 5,000 ids on a 200,000-item board beside its yardstick (load_board_items and
// 5,000 fsutil::write_atomic_beneath of the same bytes), and list_comment_threads over 50,000
// comments (10,000 roots) beside comments::load of the same file, in the same run. Release
// build only:
//   ZORV_JOBS=4 scripts/build release && build/release/board_exports_bench
// The ratios:
//   ExportNodes5kOn200k / LoadItemsAndWrite5k   (target <= 1.5)
//   ListThreads50k / LoadComments50k             (target <= 1.5)

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "big_board_fixture.hpp"
#include "board/board.hpp"
#include "canvas_tools/comment_threads.hpp"
#include "canvas_tools/exports.hpp"
#include "json/json.hpp"
#include "node_graph/node_graph.hpp"
#include "registry/comments.hpp"
#include "store/fsutil_beneath.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr const char* kProject = "p-exports";

// Makes the project and both files on the first call and returns the same folder afterwards, so
// the benchmarks can run alone or in any order. make_bench_project may be called once per program,
// which the static guarantees, and it comes first because it sets up the data root and the folder
// that the files go into.
const fs::path& fixture() {
  static const fs::path dir = [] {
    const fs::path d = bench::make_bench_project(kProject, "Exports");
    std::ofstream(board::board_path(d), std::ios::binary | std::ios::trunc) << json::to_pretty(bench::big_board());
    std::string doc = "{\"comments\":[";
    for (int i = 0; i < 50000; ++i) {
      registry::comments::Comment c;
      c.id = "c" + std::to_string(i);
      c.user_id = "u" + std::to_string(i % 40);
      c.user_name = "Person " + std::to_string(i % 40);
      c.target_type = "asset";
      c.target_id = "a" + std::to_string(i % 500) + ".png";
      c.text = "A remark of some length about the picture, number " + std::to_string(i);
      // Comments come in blocks of five: a multiple of 5 is a root and the next four answer it, so
      // c7 gets the parent c5. No reply answers another reply.
      if (i % 5 != 0) c.parent_id = "c" + std::to_string(i - i % 5);
      // The day runs from 10 to 27, so it has two digits without padding.
      c.timestamp = "2026-01-" + std::to_string(10 + i % 18) + "T10:00:00.000Z";
      if (i > 0) doc += ",";
      doc += registry::comments::to_json_text(c);
    }
    doc += "]}";
    std::ofstream(registry::comments::path(kProject), std::ios::binary | std::ios::trunc) << doc;
    return d;
  }();
  return dir;
}

nlohmann::json export_args() {
  nlohmann::json ids = nlohmann::json::array();
  // Spreads the ids over the board, from item-0 to item-199960. As 40 is a multiple of both 4 and
  // 5, each chosen item is a note without a group.
  for (int i = 0; i < 5000; ++i) ids.push_back("item-" + std::to_string(i * 40));
  return {{"fileId", kProject}, {"nodeIds", std::move(ids)}};
}

void BM_ExportNodes5kOn200k(benchmark::State& state) {
  // Called before the loop, so that building the files is not timed when this benchmark is the
  // first to need them.
  fixture();
  const nlohmann::json args = export_args();
  for (auto _ : state) {
    nlohmann::json out = canvas_tools::h_export_nodes(args);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExportNodes5kOn200k)->Unit(benchmark::kMillisecond);

void BM_LoadItemsAndWrite5k(benchmark::State& state) {
  const fs::path& dir = fixture();
  for (auto _ : state) {
    const std::vector<types::BoardItem> items = node_graph::load_board_items(kProject);
    for (int i = 0; i < 5000; ++i) {
      // Picks by position the items that export_args names by id, which relies on the loaded items
      // being in board order. The step of 40 and the count of 5,000 have to match there, or the
      // two benchmarks write different items.
      const types::BoardItem& item = items[static_cast<std::size_t>(i) * 40];
      // The names are the same in each iteration, so from the second one on the target files
      // already exist.
      const auto written = fsutil::write_atomic_beneath(dir, fs::path("exports/yardstick") / (item.id + ".json"),
                                                        json::to_pretty(item));
      benchmark::DoNotOptimize(written);
    }
  }
}
BENCHMARK(BM_LoadItemsAndWrite5k)->Unit(benchmark::kMillisecond);

void BM_ListThreads50k(benchmark::State& state) {
  fixture();
  // Only the project is given, so the call asks for no narrower selection of the comments.
  const nlohmann::json args = {{"fileId", kProject}};
  for (auto _ : state) {
    nlohmann::json out = canvas_tools::h_list_comment_threads(args);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ListThreads50k)->Unit(benchmark::kMillisecond);

void BM_LoadComments50k(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto data = registry::comments::load(kProject);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_LoadComments50k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
