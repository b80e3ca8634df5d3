// add_shots of 100 shots into a project whose shot lists hold 5,000 shots (two lists, four
// sections each), beside its yardstick in the same run: shotlist::load_document plus
// shotlist::save_inner of the same document. Release build only:
//   ZORV_JOBS=2 scripts/build release && build/release/shot_tools_bench
// The ratio: AddShots / LoadDocumentPlusSaveInner (target <= 1.3), also the counter "ratio" of
// PairedAddShotsOverLoadPlusSave, which times the two back to back in every iteration (on a
// loaded machine separate figures drift apart from one run to the next).
// After every add_shots the document is put back outside the timing, so each call meets 5,000
// shots.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "json/json.hpp"
#include "looks/shot_tools.hpp"
#include "paired.hpp"
#include "registry/project_store.hpp"
#include "shotlist/store.hpp"
#include "types/registry.hpp"
#include "workspace/settings_store.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kProject = "b1";
constexpr int kShots = 5000;
constexpr int kAdded = 100;

types::Shot bench_shot(int i, const std::string& section) {
  types::Shot s;
  s.id = fmt::format("{:08x}", i);
  s.section_id = section;
  s.order = i;
  s.title = fmt::format("Shot {} - product on the table, hands in frame", i);
  s.description = i % 3 ? fmt::format("Slow push in on the product, {} seconds", i % 30) : std::string();
  s.size = i % 2 ? std::optional<std::string>("CU") : std::nullopt;
  s.angle = "eye level";
  s.location = fmt::format("Studio {}", i % 4);
  s.lighting = "soft key, rim";
  s.products = {fmt::format("sku-{}", i % 50)};
  s.channels = {"ig_reel", "tiktok"};
  s.aspects = {"9:16", "4:5"};
  s.est_minutes = 5 + i % 20;
  s.assignees = {{std::nullopt, "Ana", "DP"}, {fmt::format("t{}", i % 7), "Bo", "Talent"}};
  return s;
}

std::vector<types::Shotlist> bench_lists() {
  std::vector<types::Shotlist> lists;
  for (int l = 0; l < 2; ++l) {
    types::Shotlist list;
    list.id = fmt::format("list{}", l);
    list.title = fmt::format("Shoot {}", l + 1);
    for (int s = 0; s < 4; ++s) list.sections.push_back({fmt::format("sec{}{}", l, s), fmt::format("Day {}", s + 1), false});
    for (int i = 0; i < kShots / 2; ++i) {
      list.shots.push_back(bench_shot(l * kShots + i, list.sections[static_cast<std::size_t>(i % 4)].id));
    }
    list.updated_at = "2026-01-01T00:00:00Z";
    lists.push_back(std::move(list));
  }
  return lists;
}

const std::vector<types::Shotlist>& original() {
  static const std::vector<types::Shotlist> lists = bench_lists();
  return lists;
}

void put_back() {
  const shotlist::ShotlistsDocument doc = shotlist::load_document(kProject);
  (void)shotlist::save_inner(kProject, original(), doc.revision);
}

void arrange() {
  static const bool done = [] {
    bench::bench_root();
    types::Registry r;
    r.orgs.push_back(types::Org{"o1", "Org", "2026-01-01T00:00:00Z", {}});
    types::Project p;
    p.id = kProject;
    p.title = "Campaign";
    p.status = "Active";
    p.created_at = p.updated_at = "2026-01-01T00:00:00Z";
    p.org_id = "o1";
    r.projects.push_back(p);
    registry::save_registry_unchecked(r);
    std::ofstream(workspace::settings_file_path()) << R"({"active_org_id":"o1"})";
    fs::create_directories(bench::bench_root() / "projects" / kProject);
    std::ofstream(shotlist::path(kProject), std::ios::binary) << json::to_pretty(original());
    return true;
  }();
  (void)done;
}

Json add_args() {
  Json shots = Json::array();
  for (int i = 0; i < kAdded; ++i) {
    shots.push_back({{"title", fmt::format("New shot {}", i)},
                     {"size", "MS"},
                     {"est_minutes", 10},
                     {"channels", Json::array({"ig_reel"})},
                     {"assignees", Json::array({"Ana", {{"name", "Bo"}, {"role", "Talent"}}})}});
  }
  return {{"fileId", kProject}, {"list_id", "list1"}, {"section", "Day 3"}, {"shots", std::move(shots)}};
}

void LoadDocumentPlusSaveInner(benchmark::State& state) {
  arrange();
  for (auto _ : state) {
    const shotlist::ShotlistsDocument doc = shotlist::load_document(kProject);
    benchmark::DoNotOptimize(shotlist::save_inner(kProject, doc.lists, doc.revision));
  }
}
BENCHMARK(LoadDocumentPlusSaveInner)->Unit(benchmark::kMillisecond);

void AddShots(benchmark::State& state) {
  arrange();
  const Json args = add_args();
  for (auto _ : state) {
    const Json result = looks::h_add_shots(args);
    state.PauseTiming();
    if (result["count"] != kAdded) state.SkipWithError("not every shot was added");
    put_back();
    state.ResumeTiming();
  }
}
BENCHMARK(AddShots)->Unit(benchmark::kMillisecond);

using bench::seconds_of;

void PairedAddShotsOverLoadPlusSave(benchmark::State& state) {
  arrange();
  const Json args = add_args();
  // Each side goes first in turn, so that neither always follows the other's clean-up write.
  bench::run_paired(
      state,
      [&] {
        Json result;
        const double s = seconds_of([&] { result = looks::h_add_shots(args); });
        if (result["count"] != kAdded) state.SkipWithError("not every shot was added");
        put_back();
        return s;
      },
      [] {
        return seconds_of([] {
          const shotlist::ShotlistsDocument doc = shotlist::load_document(kProject);
          benchmark::DoNotOptimize(shotlist::save_inner(kProject, doc.lists, doc.revision));
        });
      });
}
BENCHMARK(PairedAddShotsOverLoadPlusSave)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
