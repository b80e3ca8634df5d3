// Stamping agent writes and the worker's board snapshot, each beside its yardstick in the same
// run. Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/agent_writes_bench
// The ratios:
//   SnapshotAgentWrites / LoadBoardAndLedgerAndSave   (5,000-item board, 5,000 stamps, 10 ids;
//                                                      target <= 1.5)
//   WorkerBoardSnapshot / LoadBoard10k                (10,000-item board; target <= 1.2)

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_project.hpp"
#include "board/board.hpp"
#include "board_fixture.hpp"
#include "json/json.hpp"
#include "subagents/agent_writes.hpp"
#include "subagents/board_events.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr const char* kStampProject = "p-stamps";
constexpr const char* kSnapshotProject = "p-snapshot";

void write_board(const fs::path& dir, const types::Board& board) {
  std::ofstream(board::board_path(dir), std::ios::binary | std::ios::trunc)
      << json::to_pretty(board);
}

// The 5,000-item board with a stamp for every item, and the ten ids a tool call wrote.
const std::vector<std::string>& stamp_fixture() {
  static const std::vector<std::string> ids = [] {
    const fs::path dir = bench::make_bench_project(kStampProject, "Stamps");
    const types::Board board = bench::bench_board();
    write_board(dir, board);
    subagents::AgentWrites ledger;
    for (const types::BoardItem& item : board.items)
      ledger[item.id] = {"agent text of " + item.id + " with a few more words",
                         "2026-05-01T12:00:00.123+00:00", "Layout agent"};
    subagents::save_agent_writes(kStampProject, ledger);
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) out.push_back(board.items[static_cast<std::size_t>(i * 499)].id);
    return out;
  }();
  return ids;
}

void BM_SnapshotAgentWrites(benchmark::State& state) {
  const auto& ids = stamp_fixture();
  for (auto _ : state) subagents::snapshot_agent_writes(kStampProject, ids, "Layout agent");
}
BENCHMARK(BM_SnapshotAgentWrites)->Unit(benchmark::kMillisecond);

void BM_LoadBoardAndLedgerAndSave(benchmark::State& state) {
  stamp_fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(board::load_board(kStampProject));
    const subagents::AgentWrites ledger = subagents::load_agent_writes(kStampProject);
    subagents::save_agent_writes(kStampProject, ledger);
  }
}
BENCHMARK(BM_LoadBoardAndLedgerAndSave)->Unit(benchmark::kMillisecond);

void snapshot_fixture() {
  static const bool ready = [] {
    stamp_fixture();  // the data root and its registry
    const fs::path dir = bench::bench_root() / "projects" / kSnapshotProject;
    fs::create_directories(dir);
    types::Board board = bench::bench_board();
    const std::size_t n = board.items.size();
    for (std::size_t i = 0; i < n; ++i) {
      types::BoardItem copy = board.items[i];
      copy.id += "-b";
      copy.y = copy.y + 3000.0F;
      board.items.push_back(std::move(copy));
    }
    write_board(dir, board);
    return true;
  }();
  (void)ready;
}

void BM_WorkerBoardSnapshot(benchmark::State& state) {
  snapshot_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(subagents::worker_board_snapshot(kSnapshotProject));
}
BENCHMARK(BM_WorkerBoardSnapshot)->Unit(benchmark::kMillisecond);

void BM_LoadBoard10k(benchmark::State& state) {
  snapshot_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(board::load_board(kSnapshotProject));
}
BENCHMARK(BM_LoadBoard10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
