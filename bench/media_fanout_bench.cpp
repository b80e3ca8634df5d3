// The media fan-out clean-up's plan over a data root of many projects: every project holds the
// same images (1 MiB each, the fan-out of old versions) and text files that mention none of
// them (prose of about 20 KB), so every image is hashed and every text file read in full. Beside it, its yardstick in
// the same run: SHA-256 of every image plus one read of every text file. Target: plan at most
// 1.3 times the yardstick.
//
// The size is 40 projects x 250 images x 1 MiB and 50 text files each (10 GiB of images);
// ZORV_BENCH_FANOUT="projects images texts" sets a smaller one. The data root is a fresh
// folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_root.hpp"

#include "core/hash.hpp"
#include "migrate/media_fanout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

struct FanoutSize {
  int projects = 40;
  int images = 250;
  int texts = 50;
};

FanoutSize fanout_size() {
  FanoutSize s;
  if (const char* env = std::getenv("ZORV_BENCH_FANOUT"))
    std::sscanf(env, "%d %d %d", &s.projects, &s.images, &s.texts);
  return s;
}

// The data root, laid down once: image bytes differ per image, not per project.
const fs::path& fanout_root() {
  static const fs::path root = [] {
    const fs::path r = zorv::bench::bench_root();
    const FanoutSize s = fanout_size();
    const fs::path first_images = r / "projects" / "p000" / "images";
    for (int p = 0; p < s.projects; ++p) {
      char id[16];
      std::snprintf(id, sizeof id, "p%03d", p);
      const fs::path dir = r / "projects" / id;
      fs::create_directories(dir / "images");
      fs::create_directories(dir / "notes");
      for (int i = 0; i < s.images; ++i) {
        const fs::path image = dir / "images" / ("img" + std::to_string(i) + ".png");
        if (p == 0) {
          zorv::bench::write_patterned_file(image, std::size_t{1} << 20);
          std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
          f.write(reinterpret_cast<const char*>(&i), sizeof i);
        } else {
          fs::copy_file(first_images / image.filename(), image);
        }
      }
      // About 20 KB of prose each, naming no image.
      std::string prose;
      while (prose.size() < 20'000)
        prose += "Board notes for the spring campaign: colours, type and layout of the hero "
                 "frames; the client asked for warmer light and a quieter background. ";
      for (int t = 0; t < s.texts; ++t)
        std::ofstream(dir / "notes" / ("note" + std::to_string(t) + ".md")) << prose << t << '\n';
    }
    return r;
  }();
  return root;
}

void BM_FanoutPlan(benchmark::State& state) {
  const fs::path& root = fanout_root();
  for (auto _ : state) {
    auto p = migrate::media_fanout::plan(root);
    if (!p) std::abort();
    benchmark::DoNotOptimize(p->moves.size());
  }
}
BENCHMARK(BM_FanoutPlan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FanoutYardstick(benchmark::State& state) {
  const fs::path& root = fanout_root();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root / "projects")) {
      if (!e.is_regular_file()) continue;
      if (e.path().parent_path().filename() == "images") {
        auto d = migrate::media_fanout::sha256_file(e.path());
        if (!d) std::abort();
        n += d->size();
      } else {
        std::ifstream in(e.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        n += text.size();
      }
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FanoutYardstick)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
