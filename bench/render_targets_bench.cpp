// A saved look's render targets for a cloud engine in a project of 5,000 images, against the
// asset listing alone in the same run: the choice of three references must add little to the
// listing it rests on. Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/render_targets_bench
//     --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
// The ratio of the medians: RenderTargetsCloud / ListProjectAssets <= 1.3.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "directions/direction_artifact.hpp"
#include "imagegen/render_targets.hpp"
#include "registry/assets.hpp"
#include "types/settings.hpp"
#include "workspace/paths.hpp"

namespace {

// "bench": 5,000 images whose names share a word or two with the look (one in five with none).
void seed() {
  static bool seeded = false;
  if (seeded) return;
  zorv::bench::bench_root();
  const std::filesystem::path images = zorv::workspace::project_dir_path("bench") / "images";
  std::filesystem::create_directories(images);
  const char* words[] = {"harbour", "dusk", "boats", "quay", "zebra"};
  for (int i = 0; i < 5000; ++i)
    std::ofstream(images / (std::string(words[i % 5]) + "-" + words[(i / 5) % 5] + "-" +
                            std::to_string(i) + ".png"))
        << "png";
  seeded = true;
}

zorv::directions_store::DirectionArtifact look() {
  zorv::directions_store::DirectionArtifact a;
  a.id = "a1b2c3d4";
  a.name = "Harbour";
  a.base_prompt = "Boats at dusk by the quay";
  a.direction = zorv::types::FreeJson(nlohmann::json::parse(
      R"({"lighting":{"quality":"soft","type":"window light"},"subject":{"focus":"boats"}})"));
  a.compiled_prompt = "Harbour, boats at dusk";
  return a;
}

void RenderTargetsCloud(benchmark::State& state) {
  seed();
  zorv::types::Settings settings;
  settings.render_engine = "fal:fal-ai/flux-pro/v1.1";
  const auto artifact = look();
  for (auto _ : state) {
    auto targets = zorv::imagegen::render_targets(settings, "bench", artifact);
    if (targets.references.size() != 3) state.SkipWithError("expected three references");
    benchmark::DoNotOptimize(targets);
  }
}

void ListProjectAssets(benchmark::State& state) {
  seed();
  for (auto _ : state) {
    auto assets = zorv::registry::list_project_assets("bench");
    benchmark::DoNotOptimize(assets);
  }
}

}  // namespace

BENCHMARK(RenderTargetsCloud)->Unit(benchmark::kMillisecond);
BENCHMARK(ListProjectAssets)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
