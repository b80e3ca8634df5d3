// The planner tools over an organisation of 10,000 planned posts (ten projects of 1,000 each),
// each beside its yardstick in the same run. Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/planner_tools_bench
// The ratios:
//   ExportCaptions / PlannerList                 (one project's whole sheet; target <= 1.3)
//   CreatePlannedPost / PlannerListPlusUpsert     (one new post each; target <= 1.3)
//   (the same two ratios: the counters of PairedExportCaptionsOverList and
//   PairedCreateOverListPlusUpsert)
// Each created post is removed again outside the timing, so every iteration meets 10,000 posts.
// On a loaded machine the separate figures drift apart from one run to the next; the two Paired
// benchmarks time the tool and its yardstick back to back in every iteration and report the
// ratio of their sums as the counter "ratio".

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "exports/captions_export.hpp"
#include "looks/planner_tools.hpp"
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

constexpr int kProjects = 10;
constexpr int kPostsPerProject = 1000;
constexpr const char* kOrg = "o1";
constexpr const char* kProject = "b3";

ordered_json bench_post(int project, int i) {
  ordered_json p = ordered_json::object();
  p["id"] = fmt::format("{:02x}{:06x}", project, i);
  p["date"] = fmt::format("2026-{:02}-{:02}", 1 + i % 12, 1 + i % 28);
  p["time"] = i % 3 ? ordered_json(fmt::format("{:02}:{:02}", i % 24, i % 60)) : ordered_json(nullptr);
  p["project_id"] = fmt::format("b{}", project);
  p["project_title"] = fmt::format("Campaign {}", project);
  p["platform"] = i % 2 ? "ig_reel" : "tiktok";
  p["caption"] = i % 5 ? fmt::format("Caption {} of the autumn drop - with a second line\nand a call to action #{}", i, i)
                       : std::string();
  p["status"] = "scheduled";
  p["asset_filename"] = i % 4 ? ordered_json(fmt::format("frame-{}.jpg", i)) : ordered_json(nullptr);
  p["asset_path"] = nullptr;
  p["composed_path"] = nullptr;
  p["feed_rank"] = nullptr;
  p["created_at"] = "2026-01-01T00:00:00+00:00";
  p["approved_by"] = nullptr;
  p["published_at"] = nullptr;
  p["publish_error"] = nullptr;
  p["external_ids"] = ordered_json::object();
  p["metrics"] = nullptr;
  return p;
}

void arrange() {
  static const bool done = [] {
    bench::bench_root();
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
      ordered_json posts = ordered_json::array();
      for (int i = 0; i < kPostsPerProject; ++i) posts.push_back(bench_post(project, i));
      const fs::path dir = bench::bench_root() / "projects" / p.id;
      fs::create_directories(dir / "images");
      std::ofstream(dir / "planner.json", std::ios::binary) << posts.dump(2);
    }
    registry::save_registry_unchecked(r);
    std::ofstream(workspace::settings_file_path()) << R"({"active_org_id":"o1"})";
    return true;
  }();
  (void)done;
}

void PlannerList(benchmark::State& state) {
  arrange();
  for (auto _ : state) benchmark::DoNotOptimize(planner::list(kOrg).size());
}
BENCHMARK(PlannerList)->Unit(benchmark::kMillisecond);

void ExportCaptions(benchmark::State& state) {
  arrange();
  const Json args = {{"fileId", kProject}};
  for (auto _ : state) {
    const Json result = first_party_mcp::h_export_captions(args);
    if (result["count"] != kPostsPerProject) state.SkipWithError("not every post on the sheet");
  }
}
BENCHMARK(ExportCaptions)->Unit(benchmark::kMillisecond);

ordered_json new_post() {
  ordered_json p = bench_post(3, 0);
  p["id"] = "";
  p["created_at"] = "";
  p["caption"] = "A new post";
  return p;
}

void PlannerListPlusUpsert(benchmark::State& state) {
  arrange();
  for (auto _ : state) {
    benchmark::DoNotOptimize(planner::list(kOrg).size());
    const auto after = planner::upsert(kOrg, new_post());
    state.PauseTiming();
    for (const ordered_json& p : after) {
      if (p["caption"] == "A new post") planner::delete_post(kOrg, p["id"].get<std::string>());
    }
    state.ResumeTiming();
  }
}
BENCHMARK(PlannerListPlusUpsert)->Unit(benchmark::kMillisecond);

void CreatePlannedPost(benchmark::State& state) {
  arrange();
  const Json args = {{"fileId", kProject}, {"date", "2026-09-14"}, {"time", "18:30"},
                     {"platform", "ig_reel"}, {"caption", "A new post"}};
  for (auto _ : state) {
    const Json result = looks::h_create_planned_post(args);
    state.PauseTiming();
    if (!result["postId"].is_string()) state.SkipWithError("the created post was not found");
    else planner::delete_post(kOrg, result["postId"].get<std::string>());
    state.ResumeTiming();
  }
}
BENCHMARK(CreatePlannedPost)->Unit(benchmark::kMillisecond);

using bench::seconds_of;

void PairedExportCaptionsOverList(benchmark::State& state) {
  arrange();
  const Json args = {{"fileId", kProject}};
  double tool = 0, yardstick = 0;
  for (auto _ : state) {
    yardstick += seconds_of([] { benchmark::DoNotOptimize(planner::list(kOrg).size()); });
    tool += seconds_of([&] { benchmark::DoNotOptimize(first_party_mcp::h_export_captions(args)); });
  }
  state.counters["ratio"] = tool / yardstick;
}
BENCHMARK(PairedExportCaptionsOverList)->Unit(benchmark::kMillisecond)->Iterations(40);

void PairedCreateOverListPlusUpsert(benchmark::State& state) {
  arrange();
  const Json args = {{"fileId", kProject}, {"date", "2026-09-14"}, {"time", "18:30"},
                     {"platform", "ig_reel"}, {"caption", "A new post"}};
  // Each side goes first in turn, so that neither always follows the other's clean-up write.
  bench::run_paired(
      state,
      [&] {
        Json result;
        const double s = seconds_of([&] { result = looks::h_create_planned_post(args); });
        if (!result["postId"].is_string()) state.SkipWithError("the created post was not found");
        else planner::delete_post(kOrg, result["postId"].get<std::string>());
        return s;
      },
      [] {
        std::vector<planner::PlannedPost> after;
        const double s = seconds_of([&] {
          benchmark::DoNotOptimize(planner::list(kOrg).size());
          after = planner::upsert(kOrg, new_post());
        });
        for (const ordered_json& p : after) {
          if (p["caption"] == "A new post") planner::delete_post(kOrg, p["id"].get<std::string>());
        }
        return s;
      });
}
BENCHMARK(PairedCreateOverListPlusUpsert)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
