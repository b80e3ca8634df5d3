// The registry journal, each beside the work it cannot do without:
// - a recovery pass with no journal folder on a 10,000-project data root (the pass runs on every
//   sync tick), beside one load_registry. Target: at most 1.2 times the load.
// - the journal write for a client linked to 2,000 projects, beside write_atomic of the same
//   bytes plus three folder flushes. Target: at most 1.5 times that.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/registry_journal_bench --benchmark_repetitions=5
//      --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_root.hpp"
#include "large_root.hpp"

#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/registry_journal.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;

constexpr int kLinkedProjects = 2000;

void prepare_large_root() {
  static const bool done = [] {
    bench::write_large_root(bench::bench_root());
    return true;
  }();
  (void)done;
}

void BM_RecoveryPassWithoutJournals(benchmark::State& state) {
  prepare_large_root();
  for (auto _ : state) {
    auto resolved = sync::reconcile_pending_registry_deletes_at(account_boundary::generation());
    if (!resolved) state.SkipWithError(resolved.error().what());
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_RecoveryPassWithoutJournals)->Unit(benchmark::kMillisecond);

void BM_LoadRegistry(benchmark::State& state) {
  prepare_large_root();
  for (auto _ : state) {
    types::Registry r = registry::load_registry();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadRegistry)->Unit(benchmark::kMillisecond);

const std::vector<types::Project>& linked_projects() {
  static const std::vector<types::Project> rows = [] {
    std::vector<types::Project> out;
    for (int i = 0; i < kLinkedProjects; ++i) {
      types::Project p;
      p.id = "p" + std::to_string(i);
      p.title = "Campaign " + std::to_string(i);
      p.status = "Active";
      p.client_id = "c1";
      p.created_at = "2026-01-03T00:00:00.123+00:00";
      p.org_id = "o-journal";
      out.push_back(std::move(p));
    }
    return out;
  }();
  return rows;
}

fs::path journal_root() { return bench::bench_root() / "journal-root"; }

void BM_JournalWrite(benchmark::State& state) {
  const std::vector<types::Project>& projects = linked_projects();
  const fs::path root = journal_root();
  for (auto _ : state) {
    auto pending = sync::journal_registry_mutation_in(root, "o-journal", "client", "c1",
                                                      "2026-01-02T00:00:00+00:00", "delete",
                                                      projects, {}, {}, "Deleted client Acme");
    benchmark::DoNotOptimize(pending);
  }
  fs::remove_all(sync::pending_registry_delete_dir_in(root));
}
BENCHMARK(BM_JournalWrite)->Unit(benchmark::kMicrosecond);

void BM_WriteAtomicAndThreeFlushes(benchmark::State& state) {
  const fs::path root = journal_root();
  const fs::path dir = sync::pending_registry_delete_dir_in(root);
  fs::create_directories(dir);
  // The bytes the journal write produces for the same rows.
  const auto pending = sync::journal_registry_mutation_in(
      root, "o-journal", "client", "c1", "2026-01-02T00:00:00+00:00", "delete", linked_projects(),
      {}, {}, "Deleted client Acme");
  const std::string bytes = fsutil::read_file_bytes(pending.journal_path).value();
  fs::remove(pending.journal_path);
  const fs::path file = dir / "baseline.json";
  for (auto _ : state) {
    auto written = fsutil::write_atomic(file, bytes);
    auto a = fsutil::sync_parent_directory(file);
    auto b = fsutil::sync_parent_directory(dir);
    auto c = fsutil::sync_parent_directory(dir.parent_path());
    if (!written || !a || !b || !c) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteAtomicAndThreeFlushes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
