// Listing the chat undo rows of an organisation: 50 rows in the registry file, a consumed
// ledger of 20,000 rows and a project registry of 2,000 projects, beside the reads it cannot do
// without: one registry read (the shared parse) and one parse of the ledger file.
// Target: list_for_org at most 1.5 times the reads.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/chat_undo_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_root.hpp"

#include "json/json.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"
#include "undo/chat_undo.hpp"
#include "undo/internal/chat_undo_files.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
using undo::chat_undo::ChatUndoEntry;
using undo::chat_undo::ConsumedUndoRow;

constexpr int kProjects = 2000;
constexpr int kRows = 50;
constexpr int kConsumed = 20000;
constexpr const char* kCreated = "2026-01-01T00:00:00.000+00:00";

std::string project_id(int i) { return "project-" + std::to_string(i); }

void prepare() {
  static const bool done = [] {
    (void)bench::bench_root();
    types::Registry r;
    r.orgs = {types::Org{"o1", "One", kCreated, std::nullopt}};
    for (int i = 0; i < kProjects; ++i) {
      types::Project p;
      p.id = project_id(i);
      p.title = "Project " + std::to_string(i);
      p.status = "Active";
      p.created_at = kCreated;
      p.updated_at = kCreated;
      p.org_id = "o1";
      r.projects.push_back(std::move(p));
    }
    registry::save_registry_unchecked(r);

    std::vector<ConsumedUndoRow> ledger;
    for (int i = 0; i < kConsumed; ++i)
      ledger.push_back({"consumed-" + std::to_string(i), project_id(i % kProjects), "o1", kCreated});
    if (!fsutil::write_atomic(undo::chat_undo::internal::consumed_path(), json::to_pretty(ledger)))
      std::abort();

    std::vector<ChatUndoEntry> rows;
    for (int i = 0; i < kRows; ++i) {
      ChatUndoEntry e;
      e.row_id = "row-" + std::to_string(i);
      e.project_id = project_id(i * 37 % kProjects);
      e.org_id = "o1";
      e.project_created_at = kCreated;
      e.action = "delete_board_item";
      e.payload = types::FreeJson(nlohmann::json{{"item_id", "item-" + std::to_string(i)}});
      e.undone = "Removed the note";
      e.created_at = kCreated;
      rows.push_back(std::move(e));
    }
    undo::chat_undo::internal::save_in(undo::chat_undo::internal::registry_path(), rows);
    return true;
  }();
  (void)done;
}

void BM_ListForOrg(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    auto rows = undo::chat_undo::list_for_org("o1");
    if (rows.size() != kRows) state.SkipWithError("expected every row");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListForOrg)->Unit(benchmark::kMillisecond);

void BM_RegistryReadPlusLedgerParse(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    auto reg = registry::load_registry_shared();
    auto bytes = fsutil::read_file_bytes(undo::chat_undo::internal::consumed_path());
    if (!bytes) state.SkipWithError("ledger unreadable");
    auto ledger = json::from_text<std::vector<ConsumedUndoRow>>(*bytes);
    if (!ledger || ledger->size() != kConsumed) state.SkipWithError("ledger unparsable");
    benchmark::DoNotOptimize(reg);
    benchmark::DoNotOptimize(ledger);
  }
}
BENCHMARK(BM_RegistryReadPlusLedgerParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
