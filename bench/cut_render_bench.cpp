// render_cut_to_project of two 10-second 720p clips with captions against one ffmpeg run of the
// same argument vector (recorded from the render itself, replayed in a folder that holds the same
// caption script and faces): the render should cost its ffmpeg run and little else.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_project.hpp"
#include "cut/intake.hpp"
#include "cut/render.hpp"
#include "looks_graph/view.hpp"
#include "paired.hpp"
#include "platform/process.hpp"
#include "store/account_boundary.hpp"
#include "video/video.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

// Both timed sides draw on this one record: the render takes the intake, the yardstick takes the
// recorded arguments and the replay folder. The ffmpeg path is the real binary, never the
// recording wrapper.
struct Setup {
  fs::path images;
  cut::CutIntake intake;
  fs::path ffmpeg;
  fs::path replay;  // the folder the yardstick runs in
  std::vector<std::string> args;
};

// Each input string gets its own "-f lavfi -i" group, so the two passed by setup() become one
// picture source and one sine tone in the same file.
void make(const fs::path& out, std::vector<std::string> inputs) {
  process::Options o;
  o.args = {"-v", "error", "-y"};
  for (auto& i : inputs) o.args.insert(o.args.end(), {"-f", "lavfi", "-i", i});
  o.args.insert(o.args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                               out.string()});
  (void)process::run("ffmpeg", o);
}

const Setup& setup() {
  // The lambda runs once, on the first call. The benchmark calls setup() before it starts timing,
  // so making the clips and the recording render cost neither side anything.
  static const Setup s = [] {
    Setup s;
    const fs::path dir = bench::make_bench_project("cut1", "Bench cut");
    s.images = dir / "images";
    make(s.images / "a.mp4", {"testsrc=duration=10:size=1280x720:rate=25", "sine=frequency=440:duration=10"});
    make(s.images / "b.mp4", {"testsrc2=duration=10:size=1280x720:rate=25", "sine=frequency=330:duration=10"});
    // With the two 10-second clips played end to end, the first cue (1 to 4 s) falls in the first
    // clip and the second (12 to 18 s) in the second.
    std::ofstream(s.images / "lines.srt") << "1\n00:00:01,000 --> 00:00:04,000\nFirst line\n\n"
                                             "2\n00:00:12,000 --> 00:00:18,000\nSecond line\n";
    const nlohmann::ordered_json graph = {
        {"nodes",
         {{{"id", "v1"}, {"kind", "video"}, {"data", {{"asset", "a.mp4"}}}},
          {{"id", "v2"}, {"kind", "video"}, {"data", {{"asset", "b.mp4"}}}},
          {{"id", "cc"}, {"kind", "text"}, {"data", {{"asset", "lines.srt"}}}}}}};
    const looks_graph::GraphView view = looks_graph::view(graph);
    s.intake = cut::sources_from_nodes(s.images, view.nodes, {"v1", "v2", "cc"},
                                       [](const fs::path& p) { return video::probe_meta(p); });
    // Looked up before the wrapper is installed below: the wrapper has to exec the real binary,
    // and a later lookup could hand it its own path.
    s.ffmpeg = *video::find_tool("ffmpeg");

    // One render through a recording wrapper: its arguments, and a copy of its working files.
    s.replay = bench::bench_root() / "replay";
    fs::create_directories(s.replay);
    const fs::path wrapper = bench::bench_root() / "ffmpeg-recorder";
    // Writes one argument per line, which the getline loop below relies on, and copies the caption
    // files from the folder the render starts ffmpeg in. The exec lets the render see ffmpeg's own
    // output and exit status. The stream is a temporary, so the script is flushed and closed
    // before it is run.
    std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (s.replay / "args").native() << "'\n"
                           << "cp -r captions.ass fonts '" << s.replay.native() << "/'\n"
                           << "exec '" << s.ffmpeg.native() << "' \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    video::set_found_tool_for_test("ffmpeg", wrapper);
    auto r = cut::render_cut_to_project("cut1", "Bench", s.intake, "h264", account_boundary::generation());
    if (!r) std::abort();
    // The real binary goes back in before any timing; otherwise each timed render would also pay
    // for the copy and would overwrite the recorded arguments.
    video::set_found_tool_for_test("ffmpeg", s.ffmpeg);
    std::ifstream in(s.replay / "args");
    for (std::string line; std::getline(in, line);) s.args.push_back(line);
    // The last argument is the output file. Pointing it into the replay folder keeps the yardstick
    // from writing to the path the render used.
    s.args.back() = (s.replay / "cut.mp4").string();
    return s;
  }();
  return s;
}

void BM_RenderCutVsOneFfmpegRun(benchmark::State& state) {
  const Setup& s = setup();
  const std::uint64_t generation = account_boundary::generation();
  bench::run_paired(
      state,
      [&] {
        return bench::seconds_of([&] {
          auto r = cut::render_cut_to_project("cut1", "Bench", s.intake, "h264", generation);
          if (!r) std::abort();
        });
      },
      [&] {
        return bench::seconds_of([&] {
          process::Options o;
          o.args = s.args;
          // The copied caption script and fonts lie here, so names relative to the working folder
          // resolve as they did in the render.
          o.cwd = s.replay;
          o.max_capture_bytes = 0;
          o.max_stderr_capture_bytes = cut::kMaxFfmpegErrorBytes;
          auto r = process::run(s.ffmpeg.native(), o);
          // A run that fails early would look fast and spoil the ratio, so both sides abort
          // instead of reporting a time.
          if (!r || !r->ok()) std::abort();
        });
      });
}
// Real time is needed because the encoding happens in a child process, whose CPU time is not
// counted for the benchmark thread.
BENCHMARK(BM_RenderCutVsOneFfmpegRun)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
