// export_combined_pdf of every item of a board of notes, beside its yardstick: each page drawn
// alone (the item on a board of its own through board_to_svg, rasterized and encoded as the
// export encodes it), summed. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/combined_pdf_bench
// The figures:
//   CombinedPdf/N / PagesAlone/N     (target <= 1.5)
//   CombinedPdf/20000 per item against CombinedPdf/2000 per item (counter "per_item_ms",
//                                    target within 1.2x: growth linear in the items)
//   CombinedPdf/N                    checks the file with `qpdf --check` after the timing
//   CombinedPdf/N "peak_growth_MB"   the rise of the process's peak resident size over the
//                                    call (the kernel's mark reset first), against
//                                    "largest_page_MB" (target <= 3x that plus 50 MB)
//   ThroughInstance/N "ratio"        the resident size of the running instance (the zorv program
//                                    beside this one, on this data root) after the export of N
//                                    pages sent over `zorv invoke`'s channel ("after_MB"), over
//                                    its size before it ("drawn_once_MB": after an export of one
//                                    page, which maps the drawing libraries and the fonts and
//                                    builds the font maps, once per process; target <= 1.1).
//                                    "idle_MB" is its size before anything was drawn; the
//                                    "_anon_MB" figures count its anonymous memory alone.
//                                    Alone: --benchmark_filter=ThroughInstance

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "bench_project.hpp"
#include "board/board.hpp"
#include "board_render/board_svg.hpp"
#include "board_render/raster.hpp"
#include "board_render/rasterize.hpp"
#include "exports/board_exports.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "spawned_zorv.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr const char* kProject = "p-combined";

types::BoardItem note_at(int i) {
  types::BoardItem it;
  it.id = "n" + std::to_string(i);
  it.kind = "note";
  it.text = "A note of a few words, number " + std::to_string(i);
  it.x = static_cast<float>((i % 100) * 260);
  it.y = static_cast<float>((i / 100) * 200);
  it.w = 220;
  it.h = 160;
  return it;
}

types::Board board_of(int n) {
  types::Board b;
  for (int i = 0; i < n; ++i) b.items.push_back(note_at(i));
  return b;
}

const fs::path& project() {
  static const fs::path dir = bench::make_bench_project(kProject, "Combined");
  return dir;
}

void put_board(int n) {
  static int current = -1;
  if (current == n) return;
  std::ofstream(board::board_path(project()), std::ios::binary | std::ios::trunc) << json::to_pretty(board_of(n));
  current = n;
}

// VmHWM of this process in MB, after the mark was reset with "5" written to clear_refs.
double peak_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_CombinedPdf(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  put_board(n);
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 0; i < n; ++i) ids.push_back("n" + std::to_string(i));
  const nlohmann::json args = {{"projectId", kProject}, {"nodeIds", std::move(ids)}};
  double growth = 0;
  std::string path;
  for (auto _ : state) {
    reset_peak();
    const double before = peak_mb();
    nlohmann::json out = first_party_mcp::h_export_combined_pdf(args);
    growth = std::max(growth, peak_mb() - before);
    path = out["path"].get<std::string>();
    benchmark::DoNotOptimize(out);
  }
  // Outside the timing: the file a reader gets is whole.
  if (std::system(("qpdf --check '" + path + "' >/dev/null").c_str()) != 0) state.SkipWithError("qpdf --check failed");
  state.counters["peak_growth_MB"] = growth;
  state.counters["per_item_ms"] =
      benchmark::Counter(static_cast<double>(n) / 1000.0 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CombinedPdf)->Arg(2000)->Arg(20000)->Unit(benchmark::kSecond)->Iterations(1);

void BM_PagesAlone(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const fs::path images = project() / "images";
  std::size_t largest = 0;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      types::Board alone;
      alone.items.push_back(note_at(i));
      const auto doc = board_render::board_to_svg(alone, &images, board_render::RenderScope::node(alone.items[0].id),
                                                  true, true);
      const board_render::Raster page = board_render::rasterize_svg(doc->svg, board_render::Rgb{244, 244, 245}, 2.0f);
      const std::string jpeg = page.to_jpeg(90, board_render::Rgb{244, 244, 245});
      largest = std::max(largest, jpeg.size());
      benchmark::DoNotOptimize(jpeg.data());
    }
  }
  state.counters["largest_page_MB"] = static_cast<double>(largest) / (1024.0 * 1024.0);
}
BENCHMARK(BM_PagesAlone)->Arg(2000)->Arg(20000)->Unit(benchmark::kSecond)->Iterations(1);

// The `key` line of process `pid`'s status in MB (VmRSS: its resident size).
double resident_mb(pid_t pid, const std::string& key = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return -1;
}

// The resident size of `pid` once it has stopped changing by more than 1 MB over half a second
// (what the instance does at start runs out first), at most 20 s.
double settled_mb(pid_t pid) {
  double last = resident_mb(pid);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = resident_mb(pid);
    if (std::abs(now - last) < 1.0) return now;
    last = now;
  }
  return last;
}

// export_combined_pdf of the first `n` notes as `zorv invoke mcp_call_tool_cmd` sends it.
bool export_through(int n) {
  std::string ids;
  for (int i = 0; i < n; ++i) ids += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  const std::string args = R"({"serverId":"zorv-design","name":"export_combined_pdf","arguments":{"projectId":")" +
                           std::string(kProject) + R"(","nodeIds":[)" + ids +
                           R"(]},"expectedAccountGeneration":1})";
  const app::InvokeResult r = app::invoke(bench::bench_root(), "mcp_call_tool_cmd", args, false);
  return r.status == app::InvokeResult::Status::Answered && r.json.find("offline-svg") != std::string::npos;
}

void BM_ThroughInstance(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  put_board(n);
  const pid_t pid = bench::spawn(bench::bench_root(), {});
  bool ready = false;
  for (int i = 0; i < 3000 && !ready; ++i) {
    try {
      ready = app::invoke(bench::bench_root(), "request_notification_permission_cmd", "{}", false).status ==
              app::InvokeResult::Status::Answered;
    } catch (const AppError&) {
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double idle = 0, drawn_once = 0, after = 0;
  for (auto _ : state) {
    if (!ready) {
      state.SkipWithError("the zorv program beside this one did not start");
      break;
    }
    state.PauseTiming();
    idle = settled_mb(pid);
    if (!export_through(1)) state.SkipWithError("one-page export");
    drawn_once = settled_mb(pid);
    state.counters["drawn_once_anon_MB"] = resident_mb(pid, "RssAnon:");
    state.ResumeTiming();
    if (!export_through(n)) state.SkipWithError("export");
    state.PauseTiming();
    after = settled_mb(pid);
    state.counters["after_anon_MB"] = resident_mb(pid, "RssAnon:");
    state.ResumeTiming();
  }
  try {
    (void)app::invoke(bench::bench_root(), "plugin:process|exit", "{}", false);
  } catch (const AppError&) {
    ::kill(pid, SIGTERM);
  }
  (void)bench::wait_for(pid);
  std::error_code ec;
  fs::remove(channel::endpoint_for(bench::bench_root()).lock, ec);  // left in the shared folder
  state.counters["idle_MB"] = idle;
  state.counters["drawn_once_MB"] = drawn_once;
  state.counters["after_MB"] = after;
  state.counters["ratio"] = after / drawn_once;
}
BENCHMARK(BM_ThroughInstance)->Arg(2000)->Arg(20000)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
