// read_analytics over a client with three projects of 5,000 published posts each, every post
// with metrics, beside its yardstick in the same run. Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/read_analytics_bench
// The ratio:
//   ReadAnalytics / ListForProjects    (the three projects' planner files read; target <= 1.5)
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
#include "core/clock.hpp"
#include "core/time.hpp"
#include "exports/read_analytics.hpp"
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

constexpr int kProjects = 3;
constexpr int kPosts = 5000;
const char* const kProjectIds[kProjects] = {"a0", "a1", "a2"};

ordered_json published_post(int project, int i) {
  // Spread over the last 120 days before the real clock's today, at varied hours.
  const SystemTime day = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) -
                         std::chrono::days(i % 120);
  const std::string stamp = fmt::format("{}T{:02}:{:02}:00Z", timefmt::date_ymd(day), i % 24, i % 60);
  ordered_json p = ordered_json::object();
  p["id"] = fmt::format("{}-{}", project, i);
  p["date"] = stamp.substr(0, 10);
  p["time"] = nullptr;
  p["project_id"] = kProjectIds[project];
  p["project_title"] = "Campaign";
  p["platform"] = i % 3 ? "ig_reel" : "tiktok";
  p["caption"] = fmt::format("Caption {} of the spring drop, a hook and a call to action", i);
  p["status"] = "published";
  p["created_at"] = stamp;
  p["published_at"] = stamp;
  p["external_ids"] = {{"ig", fmt::format("https://example.invalid/p/{}", i)}};
  ordered_json snapshot = {{"views", 1000 + i}, {"likes", i % 97}, {"comments", i % 13}, {"shares", i % 7},
                           {"saves", i % 11},   {"reach", 800 + i}, {"followers", 5000 + i}, {"followers_delta", i % 5}};
  p["metrics"] = {{"at", stamp}, {"per_platform", {{p["platform"].get<std::string>(), snapshot}, {"aggregator", {{"views", 3}}}}}};
  return p;
}

void arrange() {
  static const bool done = [] {
    bench::bench_root();
    types::Registry r;
    r.orgs.push_back(types::Org{"o1", "Org", "2026-01-01T00:00:00Z", {}});
    types::Client c;
    c.id = "c1";
    c.name = "Client";
    c.org_id = "o1";
    r.clients.push_back(c);
    for (int project = 0; project < kProjects; ++project) {
      types::Project p;
      p.id = kProjectIds[project];
      p.title = "Campaign";
      p.status = "Active";
      p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
      p.org_id = "o1";
      p.client_id = "c1";
      r.projects.push_back(p);
      ordered_json posts = ordered_json::array();
      for (int i = 0; i < kPosts; ++i) posts.push_back(published_post(project, i));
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

std::size_t list_all() {
  std::size_t n = 0;
  for (const char* id : kProjectIds) n += planner::list_for_project(id).size();
  return n;
}

void ListForProjects(benchmark::State& state) {
  arrange();
  for (auto _ : state) benchmark::DoNotOptimize(list_all());
}
BENCHMARK(ListForProjects)->Unit(benchmark::kMillisecond);

void ReadAnalytics(benchmark::State& state) {
  arrange();
  const Json args = {{"clientId", "c1"}, {"window", "90"}};
  for (auto _ : state) {
    const Json r = first_party_mcp::h_read_analytics(args);
    if (r["posts"].get<int>() == 0) state.SkipWithError("no post in the window");
  }
}
BENCHMARK(ReadAnalytics)->Unit(benchmark::kMillisecond);

using bench::seconds_of;

void PairedReadAnalyticsOverListForProjects(benchmark::State& state) {
  arrange();
  const Json args = {{"clientId", "c1"}, {"window", "90"}};
  bench::run_paired(
      state, [&] { return seconds_of([&] { benchmark::DoNotOptimize(first_party_mcp::h_read_analytics(args)); }); },
      [&] { return seconds_of([] { benchmark::DoNotOptimize(list_all()); }); });
}
BENCHMARK(PairedReadAnalyticsOverListForProjects)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
