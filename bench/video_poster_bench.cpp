// poster_path of a poster that is already cached, in a poster folder of 1,000 entries, against
// cache_dir_and_key alone (the metadata read, the key, the folder made and pruned): a cached
// poster should cost little beyond finding its key, at most twice that.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_root.hpp"
#include "video/derivatives.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

constexpr int kEntries = 1000;

const fs::path& clip() {
  static const fs::path source = [] {
    const fs::path root = bench::bench_root();
    const fs::path p = root / "clip.mov";
    std::ofstream(p) << "not decoded: the poster is cached";
    const auto slot = video::cache_dir_and_key(p, video::kPosterKind, video::kPosterFolder);
    if (!slot) std::abort();
    std::ofstream(slot->dir / (slot->key + ".jpg")) << "jpeg";
    for (int i = 1; i < kEntries; ++i)
      std::ofstream(slot->dir / ("other-" + std::to_string(i) + ".jpg")) << "jpeg";
    return p;
  }();
  return source;
}

void BM_CachedPoster1000Entries(benchmark::State& state) {
  const fs::path& p = clip();
  for (auto _ : state) {
    auto poster = video::poster_path(p);
    if (!poster) state.SkipWithError("no cached poster");
    benchmark::DoNotOptimize(poster);
  }
}
BENCHMARK(BM_CachedPoster1000Entries)->Unit(benchmark::kMicrosecond);

void BM_CacheDirAndKey1000Entries(benchmark::State& state) {
  const fs::path& p = clip();
  for (auto _ : state) {
    auto slot = video::cache_dir_and_key(p, video::kPosterKind, video::kPosterFolder);
    benchmark::DoNotOptimize(slot);
  }
}
BENCHMARK(BM_CacheDirAndKey1000Entries)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
