// A begin of a new execution key on a full action journal (1,000 acknowledged entries with
// outcomes of about 200 bytes: each begin evicts the first and appends one), beside the floor
// it cannot go under: one parse of the same file into its entries plus save_current_with_backup
// of the same bytes. Target: at most 1.3 times the floor.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/action_journal_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"

#include "actions/action_journal.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
namespace aj = actions::action_journal;

const aj::ActionScope kScope{"8f14e45f-ceea-467f-a9f5-3c4e2d1b0a99", "org-5a1c",
                             "2026-01-01T10:00:00.123+00:00"};
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// 1,000 acknowledged entries; outcomes of about 200 bytes in compact JSON.
void prepare() {
  static const bool done = [] {
    (void)bench::bench_root();
    std::vector<aj::ActionExecutionEntry> entries;
    for (int i = 0; i < 1000; ++i) {
      aj::ActionExecutionEntry e;
      e.execution_key = "turn-3c7a:message-" + std::to_string(i) + ":action-0";
      e.project_id = kScope.project_id;
      e.org_id = kScope.org_id;
      e.project_created_at = kScope.project_created_at;
      e.action = "add_board_note";
      e.action_digest = kDigest;
      e.phase = aj::ActionExecutionPhase::Acknowledged;
      e.outcome = aj::ActionExecutionOutcome{
          true, "Added the note \"Warm key light from the left\" to the board.", std::nullopt,
          types::ActionUndoSpec{"delete_board_item",
                                types::FreeJson(nlohmann::json{{"item_id", "note-" + std::to_string(i)},
                                                               {"board", "main"}}),
                                "Removed the note from the board."}};
      e.created_at = e.updated_at = "2026-03-14T09:30:00.123456+00:00";
      entries.push_back(std::move(e));
    }
    std::lock_guard lock(aj::journal_lock());
    aj::save_in(aj::journal_path(), entries);
    return true;
  }();
  (void)done;
}

void BM_BeginNewKeyOnFullJournal(benchmark::State& state) {
  prepare();
  static std::size_t n = 0;  // across runs: every begin is of a key the journal has not seen
  for (auto _ : state) {
    const auto began = aj::begin(kScope, "bench-key-" + std::to_string(n++), "add_board_note", kDigest);
    if (began.kind != aj::ActionExecutionBegin::Kind::Execute) {
      state.SkipWithError("not executed");
      break;
    }
    // Acknowledged at once outside the timing, so that the next begin can evict again.
    state.PauseTiming();
    std::lock_guard lock(aj::journal_lock());
    std::vector<aj::ActionExecutionEntry> entries = aj::load_in(aj::journal_path());
    entries.back().phase = aj::ActionExecutionPhase::Acknowledged;
    entries.back().outcome = entries.front().outcome;
    aj::save_in(aj::journal_path(), entries);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BeginNewKeyOnFullJournal)->Unit(benchmark::kMicrosecond);

void BM_ParseAndSaveSameBytes(benchmark::State& state) {
  prepare();
  const auto path = aj::journal_path();
  for (auto _ : state) {
    auto bytes = fsutil::read_file_bytes(path);
    if (!bytes) state.SkipWithError("read failed");
    auto entries = json::from_text<std::vector<aj::ActionExecutionEntry>>(*bytes);
    if (!entries || entries->size() != 1000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(entries);
    if (!fsutil::save_current_with_backup(path, *bytes)) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_ParseAndSaveSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
