// Revision snapshots of a 5 MiB memory feed (about 15,000 items), each beside the reads it
// cannot do without:
// - list_revisions over 50 revisions of the feed, beside reading and parsing the same 50 files
//   whole. Target: at most 0.1 times the whole reads.
// - snapshot_before_write_in of the unchanged feed (no revision written), beside reading the
//   feed and the newest revision file. Target: at most 1.2 times the reads.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp (about 260 MB).
// Run: build/release/memory_revisions_bench

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_root.hpp"

#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/revisions.hpp"
#include "store/fsutil.hpp"
#include "types/memory_item.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr std::string_view kEntity = "c1";
constexpr std::size_t kFeedBytes = 5 * 1024 * 1024;

// A feed of plausible items up to 5 MiB; `variant` makes each text differ.
std::string feed_text(int variant) {
  std::string text;
  for (int i = 0; text.size() < kFeedBytes; ++i) {
    const types::MemoryItem item{ids::uuid_v4(), std::string(kEntity), "p1", "lighting",
                                 "Soft \"window\" light from the left, warm key at 3200K, item " +
                                     std::to_string(i) + " of version " + std::to_string(variant),
                                 std::nullopt, "2026-01-01T00:00:00.000+00:00"};
    text += json::to_compact(item);
    text += '\n';
  }
  return text;
}

fs::path feed_path() { return memory::store_path_in(bench::bench_root(), kEntity, memory::kFeedStore).value(); }

// 50 revisions of changing feeds, the feed as the newest one holds it. Made once.
void prepare() {
  static const bool done = [] {
    for (int v = 0; v < 50; ++v) {
      if (!fsutil::write_atomic(feed_path(), feed_text(v))) std::abort();
      auto taken = memory::snapshot_before_write_in(bench::bench_root(), kEntity, memory::kFeedStore, "bench");
      if (!taken || !*taken) std::abort();
    }
    return true;
  }();
  (void)done;
}

std::vector<fs::path> revision_files() {
  return memory::list_revision_files_in(bench::bench_root(), kEntity, memory::kFeedStore).value();
}

void BM_ListRevisions(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    auto rows = memory::list_revisions(kEntity, memory::kFeedStore);
    if (rows.size() != 50) state.SkipWithError("expected 50 rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListRevisions)->Unit(benchmark::kMillisecond);

void BM_ReadAndParseRevisionsWhole(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    std::vector<memory::MemoryRevisionMeta> rows;
    for (const fs::path& file : revision_files()) {
      if (auto revision = memory::read_revision_file(file)) rows.push_back(revision->meta());
    }
    if (rows.size() != 50) state.SkipWithError("expected 50 revisions");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReadAndParseRevisionsWhole)->Unit(benchmark::kMillisecond);

void BM_SnapshotOfUnchangedFeed(benchmark::State& state) {
  prepare();
  for (auto _ : state) {
    auto taken = memory::snapshot_before_write_in(bench::bench_root(), kEntity, memory::kFeedStore, "bench");
    if (!taken || *taken) state.SkipWithError("expected no revision");
    benchmark::DoNotOptimize(taken);
  }
}
BENCHMARK(BM_SnapshotOfUnchangedFeed)->Unit(benchmark::kMillisecond);

void BM_ReadFeedAndNewestRevision(benchmark::State& state) {
  prepare();
  const fs::path newest = revision_files().back();
  for (auto _ : state) {
    auto feed = fsutil::read_file_bytes(feed_path());
    auto revision = fsutil::read_file_bytes(newest);
    if (!feed || !revision) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(feed);
    benchmark::DoNotOptimize(revision);
  }
}
BENCHMARK(BM_ReadFeedAndNewestRevision)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
