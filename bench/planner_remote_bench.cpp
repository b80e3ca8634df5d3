// A pulled change of one planned post applied in an organisation of 10,000 posts (ten projects
// of 1,000 each), beside its yardstick in the same run. Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/planner_remote_bench
// The ratio (counter "ratio" of PairedRemoteUpsertOverListAndSaveAll; target <= 1.3):
//   apply_remote_upsert_checked of one changed post / list of the organisation plus save_all of
//   the same list
// Each side goes first in turn (bench/paired.hpp).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "paired.hpp"
#include "planner_fixture.hpp"
#include "planner/buckets.hpp"
#include "planner/remote_apply.hpp"
#include "registry/project_store.hpp"
#include "types/registry.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using bench::seconds_of;

constexpr int kProjects = 10;
constexpr int kPostsPerProject = 1000;
constexpr const char* kOrg = "o1";

ordered_json bench_post(int project, int i) { return bench::planned_post_value(project, i); }

void arrange() {
  static const bool done = [] {
    (void)bench::bench_root();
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
      const fs::path dir = bench::bench_root() / "projects" / p.id;
      fs::create_directories(dir);
      std::ofstream(dir / "planner.json", std::ios::binary) << planner::to_pretty(posts);
    }
    registry::save_registry_unchecked(r);
    return true;
  }();
  (void)done;
}

void PairedRemoteUpsertOverListAndSaveAll(benchmark::State& state) {
  arrange();
  const nlohmann::json base = bench_post(4, 500);
  const planner::PayloadHas has = planner::PayloadHas::of(base);
  int round = 0;
  bench::run_paired(
      state,
      [&] {
        nlohmann::json payload = base;
        payload["caption"] = fmt::format("Changed by a teammate, round {}", ++round);
        planner::PlannedPost post = planner::read_post(payload);
        return seconds_of([&] {
          if (!planner::apply_remote_upsert_checked(kOrg, std::move(post), has, [] {}))
            state.SkipWithError("the changed post was not written");
        });
      },
      [&] {
        return seconds_of([&] {
          const std::vector<planner::PlannedPost> posts = planner::list(kOrg);
          planner::save_all(kOrg, posts);
        });
      });
}
BENCHMARK(PairedRemoteUpsertOverListAndSaveAll)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
