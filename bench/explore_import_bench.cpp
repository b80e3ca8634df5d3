// Image import into the explore vault against the file and image work it cannot avoid. Release
// build only:
//   ZORV_JOBS=3 scripts/build release && build/release/explore_import_bench
// The ratios that matter, in the same run:
//   ColorEmbed6000x4000 / BareThumbnail48 <= 1.2: the colour measurement of a 6000 x 4000 JPEG
//     against libvips' own thumbnail of the file to 48 x 48 and its conversion to RGB pixels.
//   ImportPaths100 / Floor100 <= 1.2: import_paths of 100 JPEGs of about 5 MB against hashing,
//     copy_atomic, thumbnail_path and color_embed of the same files outside the vault.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vips/vips.h>

#include "bench_root.hpp"
#include "core/fd.hpp"
#include "core/hash.hpp"
#include "explore_vault/import.hpp"
#include "noise_photo.hpp"
#include "store/fsutil.hpp"
#include "workspace/fs_mounts.hpp"
#include "workspace/thumbnails.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;  // NOLINT(google-build-using-namespace)

struct Fixture {
  fs::path dir;
  fs::path big;                 // 6000 x 4000
  std::vector<std::string> files;  // 100 of about 5 MB, each its own content
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.dir = bench::bench_root() / "inputs";
    fs::create_directories(out.dir);
    out.big = out.dir / "big.jpg";
    bench::write_noise_photo(out.big, "explore_import_bench", 6000, 4000);
    const fs::path base = out.dir / "base.jpg";
    bench::write_noise_photo(base, "explore_import_bench", 2100, 1600);
    std::ifstream in(base, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A few bytes after the end-of-image marker make each file's content (and digest) its own.
    for (int i = 0; i < 100; ++i) {
      const fs::path p = out.dir / ("photo-" + std::to_string(i) + ".jpg");
      std::ofstream(p, std::ios::binary) << bytes << "#" << i;
      out.files.push_back(p.string());
    }
    if (!workspace::save_fs_mounts({{"bench", out.dir.string(), "2026-01-01T00:00:00Z"}})) std::abort();
    return out;
  }();
  return f;
}

void clear_outputs() {
  std::error_code ec;
  fs::remove_all(bench::bench_root() / "explore", ec);
  fs::remove_all(bench::bench_root() / "activity", ec);
  fs::remove_all(workspace::thumbnail_cache_dir(), ec);
  fs::remove_all(bench::bench_root() / "floor", ec);
}

void BM_ColorEmbed6000x4000(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto e = explore::color_embed(f.big);
    if (!e) state.SkipWithError("no embedding");
    benchmark::DoNotOptimize(e);
  }
}

void BM_BareThumbnail48(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    VipsImage* thumb = nullptr;
    VipsImage* rgb = nullptr;
    if (vips_thumbnail(f.big.c_str(), &thumb, 48, "height", 48, nullptr) != 0 ||
        vips_colourspace(thumb, &rgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      state.SkipWithError("libvips failed");
      break;
    }
    std::size_t size = 0;
    void* px = vips_image_write_to_memory(rgb, &size);
    benchmark::DoNotOptimize(px);
    g_free(px);
    g_object_unref(rgb);
    g_object_unref(thumb);
  }
}

void BM_ImportPaths100(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    clear_outputs();
    state.ResumeTiming();
    auto r = explore::import_paths(f.files, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                   std::nullopt);
    if (!r || r->added != f.files.size()) state.SkipWithError("import failed");
  }
}

void BM_Floor100(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    clear_outputs();
    const fs::path out = bench::bench_root() / "floor";
    fs::create_directories(out);
    state.ResumeTiming();
    for (const std::string& p : f.files) {
      Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
      hash::Sha256 sha;
      std::vector<std::uint8_t> buf(65536);
      for (ssize_t n; (n = ::read(fd.get(), buf.data(), buf.size())) > 0;) {
        sha.update(hash::ByteSpan(buf.data(), static_cast<std::size_t>(n)));
      }
      const std::string digest = sha.finish_hex();
      const fs::path target = out / (digest.substr(0, 16) + ".jpg");
      if (!fsutil::copy_atomic(fd.get(), target)) state.SkipWithError("copy failed");
      auto thumb = workspace::thumbnail_path(target.string(), 320);
      auto e = thumb ? explore::color_embed(*thumb) : std::nullopt;
      if (!e) e = explore::color_embed(target);
      benchmark::DoNotOptimize(e);
    }
  }
}

// libvips works on its own threads: wall time is the figure.
BENCHMARK(BM_ColorEmbed6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareThumbnail48)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ImportPaths100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Floor100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
