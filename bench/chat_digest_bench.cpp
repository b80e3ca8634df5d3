// The project section digest of a large project (10,000 board items, 5,000 assets, 2,000 planned
// posts, 200 looks; its client with 500 facts and 5,000 memories) beside the reads it cannot
// avoid on the same project: load_board, list_project_assets, planner::list, load_profile and
// read_memory_feed. Target: the digest takes at most 1.3 times the reads.
//
// The project is the one of large_project.hpp. The data root is a fresh folder under
// $ZORV_BENCH_DIR, else $TMPDIR, else /tmp. Run: build/release/chat_digest_bench

#include <benchmark/benchmark.h>

#include "bench_root.hpp"
#include "large_project.hpp"

#include "app/chat_context.hpp"
#include "board/board.hpp"
#include "memory/entity_files.hpp"
#include "memory/profile.hpp"
#include "memory/feed.hpp"
#include "planner/planner.hpp"
#include "registry/assets.hpp"
#include "registry/projects.hpp"

namespace {

using zorv::bench::bench_root;
using zorv::bench::kLargeClient;
using zorv::bench::kLargeOrg;
using zorv::bench::kLargeProject;
using zorv::bench::prepare_large_project;

void BM_ProjectSectionDigest(benchmark::State& state) {
  bench_root();
  prepare_large_project();
  for (auto _ : state) benchmark::DoNotOptimize(zorv::app::project_section_digest(kLargeProject));
}
BENCHMARK(BM_ProjectSectionDigest)->Unit(benchmark::kMillisecond);

void BM_ReadsTheDigestCannotAvoid(benchmark::State& state) {
  bench_root();
  prepare_large_project();
  using namespace zorv;  // NOLINT(google-build-using-namespace)
  for (auto _ : state) {
    benchmark::DoNotOptimize(board::peek_board(kLargeProject));
    benchmark::DoNotOptimize(registry::list_project_assets(kLargeProject));
    benchmark::DoNotOptimize(planner::list(kLargeOrg));
    benchmark::DoNotOptimize(memory::load_profile(kLargeClient));
    benchmark::DoNotOptimize(memory::read_memory_feed(kLargeClient));
  }
}
BENCHMARK(BM_ReadsTheDigestCannotAvoid)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
