// export_media_plan for a client with 10,000 planned posts (a quarter of them published with
// metrics), beside planner::list_for_client of the same client in the same run. Release build
// only:
//   ZORV_JOBS=2 scripts/build release && build/release/media_plan_bench
// The ratio:
//   ExportMediaPlan / ListForClient    (the client's planner files read; target <= 1.3)
// Paired times both back to back in every iteration and reports their ratio as "ratio", which
// holds on a loaded machine where the separate figures drift from run to run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "exports/media_plan.hpp"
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

constexpr int kPosts = 10'000;
const char* const kPlatforms[] = {"ig_reel", "tiktok", "youtube_short", "ig_post", "linkedin"};

// Builds post i from remainders alone, so each run gets the same data. Post 12 is dated 2026-01-13
// at 12:12, goes to youtube_short, and is published with 1012 views.
ordered_json planned_post(int i) {
  // The ordered type keeps keys in insertion order, where plain json would sort them.
  ordered_json p = ordered_json::object();
  p["id"] = fmt::format("p{}", i);
  // Days stop at 28, so the date is valid in each month, February included.
  p["date"] = fmt::format("2026-{:02}-{:02}", 1 + i % 12, 1 + i % 28);
  p["time"] = fmt::format("{:02}:{:02}", i % 24, i % 60);
  // Must equal the project id and folder that arrange() creates, and the fileId in args().
  p["project_id"] = "a0";
  p["project_title"] = "Campaign | main";
  p["platform"] = kPlatforms[i % 5];
  p["caption"] = fmt::format("Caption {} of the spring drop, a hook and a call to action", i);
  p["status"] = i % 4 == 0 ? "published" : "scheduled";
  p["created_at"] = "2026-01-01T00:00:00Z";
  // Same test as for the status, so exactly the published posts, 2,500 of 10,000, carry metrics,
  // keyed by their own platform.
  if (i % 4 == 0)
    p["metrics"] = {{"at", "2026-06-01T00:00:00Z"},
                    {"per_platform",
                     {{p["platform"].get<std::string>(),
                       {{"views", 1000 + i}, {"likes", i % 97}, {"comments", i % 13}, {"reach", 800 + i}}}}}};
  return p;
}

// Lays down the registry, planner file and settings once per process; each benchmark calls it
// first, so any of them can run alone through a filter.
void arrange() {
  static const bool done = [] {
    bench::bench_root();
    types::Registry r;
    r.orgs.push_back(types::Org{"o1", "Org", "2026-01-01T00:00:00Z", {}});
    types::Client c;
    c.id = "c1";
    c.name = "Client & Co";
    c.org_id = "o1";
    c.instagram = "@client";
    r.clients.push_back(c);
    types::Project p;
    p.id = "a0";
    p.title = "Campaign";
    p.status = "Active";
    p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
    p.org_id = "o1";
    // Ties the project, and so its planner file, to the client that both sides ask for.
    p.client_id = "c1";
    r.projects.push_back(p);
    ordered_json posts = ordered_json::array();
    for (int i = 0; i < kPosts; ++i) posts.push_back(planned_post(i));
    const fs::path dir = bench::bench_root() / "projects" / p.id;
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(dir / "planner.json", std::ios::binary) << posts.dump(2);
    registry::save_registry_unchecked(r);
    std::ofstream(workspace::settings_file_path()) << R"({"active_org_id":"o1"})";
    return true;
  }();
  (void)done;
}

// The window covers months 4 to 9, that is i % 12 from 3 to 8: 4,999 posts. Published ones fall
// only in months 1, 5 and 9, so 1,666 of them lie inside; moving the dates changes the work
// measured.
const Json& args() {
  static const Json a = {{"fileId", "a0"},
                         {"clientId", "c1"},
                         {"from", "2026-04-01"},
                         {"to", "2026-09-30"},
                         {"flights", Json::array({{{"channel", "TikTok"}, {"start", "2026-05-01"}, {"budget", "4000"}}})}};
  return a;
}

// The yardstick: listing the same client's posts without building a plan.
void ListForClient(benchmark::State& state) {
  arrange();
  for (auto _ : state) benchmark::DoNotOptimize(planner::list_for_client("c1"));
}
BENCHMARK(ListForClient)->Unit(benchmark::kMillisecond);

void ExportMediaPlan(benchmark::State& state) {
  arrange();
  for (auto _ : state) {
    const Json r = first_party_mcp::media_plan::h_export_media_plan(args());
    // Guards against a meaningless figure, as a plan that measured no posts would look fast.
    if (r["measured"]["posts"].get<int>() == 0) state.SkipWithError("no post in the window");
  }
}
BENCHMARK(ExportMediaPlan)->Unit(benchmark::kMillisecond);

using bench::seconds_of;

// Times the export first and the listing second within each iteration, so a slow spell of the
// machine tends to touch both.
void PairedExportMediaPlanOverListForClient(benchmark::State& state) {
  arrange();
  bench::run_paired(
      state,
      [&] { return seconds_of([&] { benchmark::DoNotOptimize(first_party_mcp::media_plan::h_export_media_plan(args())); }); },
      [&] { return seconds_of([] { benchmark::DoNotOptimize(planner::list_for_client("c1")); }); });
}
// The count is fixed, so the ratio rests on 30 pairs however long one takes.
BENCHMARK(PairedExportMediaPlanOverListForClient)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
