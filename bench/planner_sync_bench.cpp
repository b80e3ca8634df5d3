// A planned post moved between two projects of an organisation of 50 projects of 200 posts each,
// signed in (the change is queued in the outbox), beside its yardstick in the same run. Release
// build only:
//   ZORV_JOBS=2 scripts/build release && build/release/planner_sync_bench
// The ratio (counter "ratio" of PairedMoveOverFileWork; target <= 1.3):
//   upsert moving the post / three list reads, two save_with_backup of the two buckets, one
//   write_atomic of the intent file, one outbox append and one remove_file_durable
// Each side goes first in turn (bench/paired.hpp).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "bench_signed_in.hpp"
#include "paired.hpp"
#include "planner_fixture.hpp"
#include "planner/planner.hpp"
#include "planner/sync_intents.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using bench::seconds_of;

constexpr int kProjects = 50;
constexpr int kPostsPerProject = 200;
constexpr const char* kOrg = "o1";

ordered_json bench_post(int project, int i) { return bench::planned_post_value(project, i); }

fs::path bucket_of_project(int project) {
  return bench::bench_root() / "projects" / fmt::format("b{}", project) / "planner.json";
}

void arrange() {
  static const bool done = [] {
    if (!bench::sign_in_bench_root()) throw std::runtime_error("sync is not configured");
    types::Registry r;
    r.orgs.push_back(types::Org{kOrg, "Org", "2026-01-01T00:00:00Z", {}});
    for (int project = 0; project < kProjects; ++project) {
      types::Project p;
      p.id = fmt::format("b{}", project);
      p.title = fmt::format("Campaign {}", project);
      p.status = "Active";
      p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
      p.org_id = kOrg;
      r.projects.push_back(p);
      std::vector<planner::PlannedPost> posts;
      for (int i = 0; i < kPostsPerProject; ++i) posts.push_back(planner::read_post(bench_post(project, i)));
      fs::create_directories(bucket_of_project(project).parent_path());
      std::ofstream(bucket_of_project(project), std::ios::binary) << planner::to_pretty(posts);
    }
    registry::save_registry_unchecked(r);
    return true;
  }();
  (void)done;
}

void check(const fsutil::Status& s) {
  if (!s) throw std::runtime_error(s.error().message());
}

void PairedMoveOverFileWork(benchmark::State& state) {
  arrange();
  // The moved post goes back and forth between b10 and b20.
  planner::PlannedPost moved = planner::read_post(bench_post(10, 7));
  int hops = 0;
  const std::string bucket_a = planner::to_pretty(planner::list_for_project("b10"));
  const std::string bucket_b = planner::to_pretty(planner::list_for_project("b20"));
  const std::string intent =
      planner::intent_text(planner::SyncIntent{kOrg, moved["id"], moved, "b20", {"b10"}});
  const fs::path scratch = bench::bench_root() / "scratch";
  fs::create_directories(scratch);
  bench::run_paired(
      state,
      [&] {
        moved["project_id"] = ++hops % 2 ? "b20" : "b10";
        return seconds_of([&] { benchmark::DoNotOptimize(planner::upsert(kOrg, moved).size()); });
      },
      [&] {
        const fs::path doomed = scratch / "intent.json";
        return seconds_of([&] {
          for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(planner::list(kOrg).size());
          check(fsutil::save_with_backup(scratch / "a.json", bucket_a));
          check(fsutil::save_with_backup(scratch / "b.json", bucket_b));
          check(fsutil::write_atomic(doomed, intent));
          check(fsutil::append_jsonl(scratch / "outbox.jsonl", intent));
          check(fsutil::remove_file_durable(doomed));
        });
      });
  if (planner::has_pending_sync_intent(kOrg, moved["id"].get<std::string>()))
    state.SkipWithError("the move's intent was left behind");
}
BENCHMARK(PairedMoveOverFileWork)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
