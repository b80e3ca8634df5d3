// How long the registry ownership lock is held while a cached 1 GiB medium without owner is
// mirrored into the three projects of its workspace that refer to it and keep originals
// locally (three full copies), beside three copy_atomic calls of the same file: the floor of
// that hold. No target; the figure says how long a pull keeps project ownership changes (and
// every other pulled change) waiting. The copies are removed between iterations, untimed.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp (choose a disk
// folder: a RAM disk measures neither side's flushes).
// Run: build/release/media_mirror_bench --benchmark_repetitions=3 \
//        --benchmark_enable_random_interleaving=true

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "bench_root.hpp"
#include "media_workspace.hpp"

#include "media_sync/download.hpp"
#include "media_sync/placement.hpp"
#include "registry/media_policy.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
namespace fs = std::filesystem;

constexpr std::size_t kMediumBytes = std::size_t{1} << 30;
constexpr std::array<const char*, 3> kProjects = {"p1", "p2", "p3"};

struct Fixture {
  fs::path cached;
  std::array<fs::path, 3> destinations;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    bench::make_media_workspace("http://127.0.0.1:9", {kProjects.begin(), kProjects.end()});
    for (std::size_t i = 0; i < kProjects.size(); ++i) {
      const fs::path dir = registry::project_dir_path(kProjects[i]);
      fs::create_directories(dir / "images");
      std::ofstream(dir / "board.json") << R"({"items":[{"id":"a","src":"big.bin"}]})";
      (void)registry::set_media_policy(kProjects[i], true);
      out.destinations[i] = dir / "images" / "big.bin";
    }
    const fs::path cache = fsutil::media_cache_dir("w1");
    fs::create_directories(cache);
    out.cached = cache / "big.bin";
    bench::write_patterned_file(out.cached, kMediumBytes);
    (void)media_sync::record_cache_media_id(out.cached, "m1");
    return out;
  }();
  return f;
}

void remove_copies(const Fixture& f) {
  for (const auto& d : f.destinations) {
    std::error_code ec;
    fs::remove(d, ec);
  }
}

void BM_MirrorLockHold(benchmark::State& state) {
  const Fixture& f = fixture();
  remove_copies(f);
  for (auto _ : state) {
    {
      auto owned = registry::lock_registry_ownership();
      auto ok = media_sync::mirror_into_projects_with_id_already_locked("w1", f.cached, "big.bin",
                                                                        "m1", std::nullopt);
      if (!ok) state.SkipWithError(ok.error().message().c_str());
    }
    state.PauseTiming();
    for (const auto& d : f.destinations) {
      if (fs::file_size(d) != kMediumBytes) state.SkipWithError("copy missing");
    }
    remove_copies(f);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * kMediumBytes));
}

void BM_ThreeCopyAtomic(benchmark::State& state) {
  const Fixture& f = fixture();
  remove_copies(f);
  for (auto _ : state) {
    for (const auto& d : f.destinations) {
      if (!fsutil::copy_atomic(f.cached, d)) state.SkipWithError("copy failed");
    }
    state.PauseTiming();
    remove_copies(f);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3 * kMediumBytes));
}

}  // namespace

BENCHMARK(BM_MirrorLockHold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThreeCopyAtomic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
