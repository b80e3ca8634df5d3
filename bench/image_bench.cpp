// The image tool on a 24-megapixel camera-sized JPEG (6000x4000): a 2048-edge JPEG for a
// model and a 256-edge thumbnail, with the peak memory each one needs. The "FullDecode" case
// does the 2048 resize without a reduced decode, to show what shrink-on-load saves.
//
// Peak memory: before each iteration freed heap is returned to the system and the kernel's
// peak-RSS mark is reset (/proc/self/clear_refs, 5); "peak_MB" is the rise of VmHWM over the
// RSS at that point. Where the reset is not allowed it falls back to the growth of
// getrusage()'s ru_maxrss, which only shows the first case's peak (run one case per process
// with --benchmark_filter then).
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "noise_photo.hpp"
#include "peak_memory.hpp"

#include "platform/image_tool.hpp"

namespace {

namespace fs = std::filesystem;
using zorv::image_tool::OutputFormat;

struct Fixture {
  fs::path dir;
  fs::path src;
  std::unique_ptr<zorv::image_tool::ImageTool> tool = zorv::image_tool::make_vips_image_tool();

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "zorv-image-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    src = dir / "photo.jpg";
    // About 10 MB at quality 90.
    zorv::bench::write_noise_photo(src, "image_bench", 6000, 4000);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using zorv::bench::PeakMemory;

void run_resize(benchmark::State& state, std::uint32_t side, std::uint8_t quality) {
  auto& f = fixture();
  fs::path out = f.dir / ("out" + std::to_string(side) + ".jpg");
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PeakMemory mem;
    state.ResumeTiming();
    auto r = f.tool->resize(f.src, out, {side, OutputFormat::Jpeg, quality});
    state.PauseTiming();
    if (!r) state.SkipWithError(r.error().message().c_str());
    peak = std::max(peak, mem.rise_mb());
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
  state.counters["src_MB"] = static_cast<double>(fs::file_size(f.src)) / (1024.0 * 1024.0);
  state.counters["out_KB"] = static_cast<double>(fs::file_size(out)) / 1024.0;
}

void BM_Resize2048Jpeg(benchmark::State& state) { run_resize(state, 2048, 85); }
void BM_Thumbnail256(benchmark::State& state) { run_resize(state, 256, 82); }

// The same 2048 result from a full-size decode: what the first case would cost without
// shrink-on-load.
void BM_Resize2048Jpeg_FullDecode(benchmark::State& state) {
  auto& f = fixture();
  fs::path out = f.dir / "full2048.jpg";
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PeakMemory mem;
    state.ResumeTiming();
    VipsImage* raw = nullptr;
    int rc = vips_thumbnail(f.src.c_str(), &raw, 2048, "height", 2048, "size", VIPS_SIZE_DOWN, nullptr);
    if (rc == 0) rc = vips_jpegsave(raw, out.c_str(), "Q", 85, nullptr);
    if (raw) g_object_unref(raw);
    state.PauseTiming();
    if (rc != 0) state.SkipWithError("libvips failed");
    peak = std::max(peak, mem.rise_mb());
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
}

// libvips works on its own threads: wall time is the figure, not this thread's CPU time.
BENCHMARK(BM_Resize2048Jpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Resize2048Jpeg_FullDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Thumbnail256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
