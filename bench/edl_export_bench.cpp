// export_edl of 200 events over 20 distinct clips against 20 ffprobe runs of the same clips: the
// handler probes each clip file once, so the export should cost the probes and little else.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "exports/edl_export.hpp"
#include "looks_graph/looks_graph.hpp"
#include "platform/process.hpp"
#include "video/video.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

// Times an edit list export whose events reuse a few clips, beside probing each of those clips
// once. project() makes the clips with ffmpeg and saves the video nodes, a single time and before
// either timed loop. The export finds its events by node id, and the floor probes the same files
// directly.
constexpr int kClips = 20;
constexpr int kEvents = 200;

const fs::path& project() {
  static const fs::path dir = [] {
    const fs::path d = bench::make_bench_project("edl1", "Bench cut");
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (int i = 0; i < kClips; ++i) {
      const std::string name = "clip" + std::to_string(i) + ".mp4";
      process::Options o;
      // Twelve seconds outlast the latest out point used below, which is 10.
      o.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=12:size=64x36:rate=25",
                (d / "images" / name).string()};
      (void)process::run("ffmpeg", o);
    }
    // Event 27 uses clip7.mp4 from 1.0 s to 8 s. As 20 is a multiple of 5, the ten events of one
    // clip all have the same range.
    for (int i = 0; i < kEvents; ++i) {
      nodes.push_back({{"id", "b" + std::to_string(i)},
                       {"kind", "video"},
                       {"data", {{"asset", "clip" + std::to_string(i % kClips) + ".mp4"},
                                 {"in_s", (i % 5) * 0.5},
                                 {"out_s", 6 + (i % 5)}}}});
    }
    looks_graph::save("edl1", {{"nodes", nodes}, {"selections", nlohmann::ordered_json::array()}});
    return d;
  }();
  return dir;
}

void BM_ExportEdl200Events20Clips(benchmark::State& state) {
  project();
  nlohmann::json ids = nlohmann::json::array();
  // These ids must match the ones project() saved, b0 to b199.
  for (int i = 0; i < kEvents; ++i) ids.push_back("b" + std::to_string(i));
  const nlohmann::json args = {{"projectId", "edl1"}, {"nodeIds", ids}};
  for (auto _ : state) benchmark::DoNotOptimize(first_party_mcp::h_export_edl(args, {}));
}
// Wall time is needed because the probes run in child processes, whose CPU time is not counted as
// this process's own.
BENCHMARK(BM_ExportEdl200Events20Clips)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProbeFloor20Clips(benchmark::State& state) {
  // Calling project() here keeps the clip creation out of the loop, whichever benchmark runs
  // first.
  const fs::path images = project() / "images";
  for (auto _ : state) {
    for (int i = 0; i < kClips; ++i)
      benchmark::DoNotOptimize(video::probe_meta(images / ("clip" + std::to_string(i) + ".mp4")));
  }
}
BENCHMARK(BM_ProbeFloor20Clips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
