// export_assets_cmd's copies of 20 asset files of 50 MiB into a folder (each through a new
// temporary file, recorded as an intent, given the source's mode, flushed and renamed over the
// name), the destination first checked to lie outside the application's own trees, against
// copy_atomic of the same files into another folder, run alternately in the same run (target:
// ratio <= 1.1).
//
// Run from the release build folder: build/release/asset_export_bench.

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/asset_commands.hpp"
#include "bench_root.hpp"
#include "paired.hpp"
#include "store/fsutil.hpp"
#include "workspace/paths.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;
using bench::seconds_of;

// A folder of the user's beside the data root (an export never writes into the data root), on
// the same file system, removed with the data root at exit.
const fs::path& outside_root() {
  static const fs::path root = [] {
    fs::path p = bench::bench_root();
    p += "-out";
    static struct Cleanup {
      fs::path p;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } cleanup{p};
    return p;
  }();
  return root;
}

fs::path fresh_dest(const std::string& name) {
  const fs::path d = outside_root() / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void ExportOf20Assets50MiB(benchmark::State& state) {
  (void)bench::bench_root();
  const fs::path images = workspace::workspace_dir_path("bench") / "images";
  fs::create_directories(images);
  std::vector<std::string> names;
  std::string data(50u << 20, '\0');
  std::mt19937_64 rng(3);
  for (auto& c : data) c = static_cast<char>(rng());
  for (int i = 0; i < 20; ++i) {
    names.push_back("asset" + std::to_string(i) + ".mov");
    if (!fsutil::write_atomic(images / names.back(), data)) std::abort();
  }
  bench::run_paired(
      state,
      [&] {
        const fs::path dest = fresh_dest("export");
        return seconds_of([&] {
          if (app::export_assets("bench", names, dest) != names.size()) std::abort();
        });
      },
      [&] {
        const fs::path dest = fresh_dest("copy");
        return seconds_of([&] {
          for (const auto& n : names)
            if (!fsutil::copy_atomic(images / n, dest / n)) std::abort();
        });
      });
}
BENCHMARK(ExportOf20Assets50MiB)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
