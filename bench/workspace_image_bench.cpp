// Image reading and thumbnails on a 24-megapixel camera-sized JPEG (6000x4000, about 10 MB):
// the capped data URL for the chat model (over the byte cap, so shrunk to a 1792-edge JPEG and
// Base64-encoded), the same read when the shrunk copy is already cached, and a 512-edge
// thumbnail. Every miss case empties its cache before each iteration, so the image tool runs
// every time; the tool decodes the JPEG at a reduced scale (1/2 for 1792, 1/8 for 512), never at
// full resolution.
//
// Peak memory: as in image_bench, before each iteration freed heap is returned to the system
// and the kernel's peak-RSS mark is reset (/proc/self/clear_refs, 5); "peak_MB" is the rise of
// VmHWM over the RSS at that point (falls back to ru_maxrss growth where the reset is refused).
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "noise_photo.hpp"
#include "peak_memory.hpp"

#include "workspace/image_read.hpp"
#include "workspace/images.hpp"
#include "workspace/thumbnails.hpp"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path root;
  fs::path src;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "zorv-workspace-image-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    ::setenv("ZORV_DATA_ROOT", root.c_str(), 1);
    src = root / "p1" / "images" / "photo.jpg";
    fs::create_directories(src.parent_path());
    zorv::bench::write_noise_photo(src, "workspace_image_bench", 6000, 4000);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void clear(const fs::path& dir) const {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using zorv::bench::PeakMemory;

// Runs `op` once per iteration after `prepare`, recording the peak memory of `op` alone.
// `op` answers the data URL or the thumbnail path; "result_KB" is the URL's length or the
// thumbnail file's size.
template <class Prepare, class Op>
void measure(benchmark::State& state, Prepare prepare, Op op, bool result_is_path = false) {
  double peak = 0;
  std::size_t out = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    PeakMemory mem;
    state.ResumeTiming();
    auto r = op();
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    out = result_is_path ? static_cast<std::size_t>(fs::file_size(*r)) : r->size();
    peak = std::max(peak, mem.rise_mb());
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = peak;
  state.counters["src_MB"] = static_cast<double>(fs::file_size(fixture().src)) / (1024.0 * 1024.0);
  state.counters["result_KB"] = static_cast<double>(out) / 1024.0;
}

void BM_ReadForModel_Miss(benchmark::State& state) {
  auto& f = fixture();
  measure(
      state, [&] { f.clear(zorv::workspace::conversion_cache_dir()); },
      [&] { return zorv::workspace::read_image_base64_for_ai(f.src.string()); });
}

void BM_ReadForModel_Cached(benchmark::State& state) {
  auto& f = fixture();
  (void)zorv::workspace::read_image_base64_for_ai(f.src.string());
  measure(
      state, [] {}, [&] { return zorv::workspace::read_image_base64_for_ai(f.src.string()); });
}

void BM_Thumbnail512_Miss(benchmark::State& state) {
  auto& f = fixture();
  measure(
      state, [&] { f.clear(zorv::workspace::thumbnail_cache_dir()); },
      [&] { return zorv::workspace::thumbnail_path(f.src.string(), 512); }, true);
}

// libvips works on its own threads: wall time is the figure, not this thread's CPU time.
BENCHMARK(BM_ReadForModel_Miss)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReadForModel_Cached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Thumbnail512_Miss)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
