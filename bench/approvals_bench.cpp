// pending_approvals for a client with 50 linked projects of 1,000 planned posts each, beside its
// yardstick in the same run: registry::load_registry plus planner::list_for_project of the 50
// projects. Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/approvals_bench
// The ratio: PendingApprovals / RegistryPlusProjectLists (target <= 1.3), also the counter "ratio"
// of PairedPendingOverYardstick, which times the two back to back in every iteration.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "looks/approvals.hpp"
#include "paired.hpp"
#include "planner/planner.hpp"
#include "registry/project_store.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using nlohmann::ordered_json;

constexpr int kProjects = 50;
constexpr int kPostsPerProject = 1000;

ordered_json bench_post(int project, int i) {
  static const char* const kStatuses[] = {"idea", "draft", "scheduled", "approved", "posted", ""};
  ordered_json p = ordered_json::object();
  p["id"] = fmt::format("{:02x}{:06x}", project, i);
  p["date"] = fmt::format("20{:02}-{:02}-{:02}", 25 + i % 3, 1 + i % 12, 1 + i % 28);
  p["time"] = i % 3 ? ordered_json(fmt::format("{:02}:{:02}", i % 24, i % 60)) : ordered_json(nullptr);
  p["project_id"] = fmt::format("b{}", project);
  p["project_title"] = fmt::format("Campaign {}", project);
  p["platform"] = i % 2 ? "ig_reel" : "tiktok";
  p["caption"] = i % 5 ? fmt::format("Caption {} of the autumn drop  - with a second line\nand a call to action #{}", i, i)
                       : std::string();
  p["status"] = kStatuses[i % 6];
  p["asset_filename"] = i % 4 ? ordered_json(fmt::format("frame-{}.jpg", i)) : ordered_json(nullptr);
  p["asset_path"] = nullptr;
  p["created_at"] = fmt::format("2026-01-{:02}T00:00:00+00:00", 1 + i % 28);
  p["external_ids"] = ordered_json::object();
  return p;
}

void arrange() {
  static const bool done = [] {
    bench::bench_root();
    types::Registry r;
    r.orgs.push_back(types::Org{"o1", "Org", "2026-01-01T00:00:00Z", {}});
    types::Client c;
    c.id = "c1";
    c.name = "Acme";
    c.org_id = "o1";
    r.clients.push_back(c);
    for (int project = 0; project < kProjects; ++project) {
      types::Project p;
      p.id = fmt::format("b{}", project);
      p.title = fmt::format("Campaign {}", project);
      p.status = "Active";
      p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
      p.org_id = "o1";
      p.client_id = "c1";
      r.projects.push_back(p);
      ordered_json posts = ordered_json::array();
      for (int i = 0; i < kPostsPerProject; ++i) posts.push_back(bench_post(project, i));
      const fs::path dir = bench::bench_root() / "projects" / p.id;
      fs::create_directories(dir);
      std::ofstream(dir / "planner.json", std::ios::binary) << posts.dump(2);
    }
    registry::save_registry_unchecked(r);
    std::ofstream(workspace::settings_file_path()) << R"({"active_org_id":"o1"})";
    return true;
  }();
  (void)done;
}

void yardstick() {
  const types::Registry r = registry::load_registry();
  std::size_t n = 0;
  for (const types::Project& p : r.projects) n += planner::list_for_project(p.id).size();
  benchmark::DoNotOptimize(n);
}

void RegistryPlusProjectLists(benchmark::State& state) {
  arrange();
  for (auto _ : state) yardstick();
}
BENCHMARK(RegistryPlusProjectLists)->Unit(benchmark::kMillisecond);

void PendingApprovals(benchmark::State& state) {
  arrange();
  const Json args = {{"clientId", "c1"}, {"before", "2026-07-01"}};
  for (auto _ : state) {
    const Json result = looks::h_pending_approvals(args);
    if (result["counts"]["planned"] != kProjects * kPostsPerProject) state.SkipWithError("posts missing");
  }
}
BENCHMARK(PendingApprovals)->Unit(benchmark::kMillisecond);

using bench::seconds_of;

void PairedPendingOverYardstick(benchmark::State& state) {
  arrange();
  const Json args = {{"clientId", "c1"}, {"before", "2026-07-01"}};
  bench::run_paired(
      state, [&] { return seconds_of([&] { benchmark::DoNotOptimize(looks::h_pending_approvals(args)); }); },
      [&] { return seconds_of(yardstick); });
}
BENCHMARK(PairedPendingOverYardstick)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
