// Start-up on a data root that interrupted work left littered: 1,000 scratch folders (each with
// a nested folder and two small files, as a cut or a font copy leaves them) and 100 records of
// child process groups that are long gone.
//
//   LitteredStartSideBySide  `zorv` started to its first answer on the littered root (littered
//                            again before every start, outside the timing) and on the same root
//                            with nothing left over, alternately. Target: at most 1.2 times the
//                            clean start (counter "ratio", with "clean_ms" and "littered_ms").
//   SweepInProcess/N         the whole removal in this process: N scratch folders and N/10 dead
//                            records moved aside, settled and removed. Linear in N (Complexity oN).
//
// The litter is flushed to disk before each start (outside the timing), as what a crash left is
// by the next start: removing a file that is on disk costs a disk access, and before the first
// answer the start only moves the leftovers aside.
//
// Run from the release build folder: build/release/leftovers_bench (it starts ./zorv beside it).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/invoke.hpp"
#include "core/error.hpp"
#include "platform/channel.hpp"
#include "platform/child_records.hpp"
#include "spawned_zorv.hpp"
#include "store/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using zorv::bench::fresh_root;
using zorv::bench::remove_root;
using zorv::bench::wait_for;

// What a killed process leaves: `folders` scratch folders and `records` records of groups whose
// ids no process has (above the kernel's largest pid).
void litter(const fs::path& root, int folders, int records) {
  const fs::path area = root / std::string(zorv::fsutil::kScratchDir);
  for (int i = 0; i < folders; ++i) {
    const fs::path dir = area / ("cut-" + std::to_string(i)) / "fonts";
    fs::create_directories(dir);
    std::ofstream(dir / "Inter-Bold.ttf") << "glyphs";
    std::ofstream(dir.parent_path() / "captions.ass") << "[Script Info]";
  }
  const fs::path children = root / std::string(zorv::process::kChildRecordsDir);
  fs::create_directories(children);
  for (int i = 0; i < records; ++i) {
    const int pgid = (1 << 30) + i;
    std::ofstream(children / (std::to_string(pgid) + "-1")) << pgid << " 1\nrun-" << i << "\n/usr/bin/ffmpeg\n";
  }
}

// Seconds from the start of zorv on `root` to its first answer; the instance is then ended.
double start_to_first_answer(const fs::path& root) {
  const auto start = Clock::now();
  const pid_t pid = zorv::bench::spawn(root, {});
  bool answered = false;
  while (!answered && Clock::now() - start < std::chrono::seconds(30)) {
    try {
      answered = zorv::app::invoke(root, "request_notification_permission_cmd", "{}", false).status ==
                 zorv::app::InvokeResult::Status::Answered;
    } catch (const zorv::AppError&) {
    }
    if (!answered) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  (void)zorv::app::invoke(root, "plugin:process|exit", "{}", false);
  if (wait_for(pid) != 0 || !answered) throw std::runtime_error("zorv did not answer");
  return seconds;
}

void LitteredStartSideBySide(benchmark::State& state) {
  const fs::path root = fresh_root();
  (void)start_to_first_answer(root);  // the first start's writes are behind both
  std::vector<double> littered, clean;
  for (auto _ : state) {
    state.PauseTiming();
    litter(root, 1000, 100);
    // On disk before the start, as what a crash left long ago is: the start's own flushes would
    // otherwise wait for the journal to commit the litter just made.
    ::sync();
    state.ResumeTiming();
    littered.push_back(start_to_first_answer(root));
    state.PauseTiming();
    // The removal of what was moved aside may still have been under way when the instance ended.
    (void)zorv::fsutil::sweep_scratch_area(root);
    zorv::process::remove_retired_child_records(root / std::string(zorv::process::kChildRecordsDir));
    ::sync();
    clean.push_back(start_to_first_answer(root));
    state.ResumeTiming();
  }
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double l = median(littered), c = median(clean);
  state.counters["littered_ms"] = l * 1e3;
  state.counters["clean_ms"] = c * 1e3;
  state.counters["ratio"] = c > 0 ? l / c : 0;
  remove_root(root);
}
BENCHMARK(LitteredStartSideBySide)->Unit(benchmark::kMillisecond)->Iterations(15);

void SweepInProcess(benchmark::State& state) {
  const fs::path root = fresh_root();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    litter(root, n, n / 10);
    state.ResumeTiming();
    const auto swept = zorv::fsutil::sweep_scratch_area(root);
    const fs::path children = root / std::string(zorv::process::kChildRecordsDir);
    const auto groups = zorv::process::retire_recorded_groups(children);
    zorv::process::remove_retired_child_records(children);
    if (swept.removed != static_cast<std::uint32_t>(n) || groups.ended != static_cast<std::uint32_t>(n / 10))
      state.SkipWithError("the sweep left something");
  }
  state.SetComplexityN(n);
  remove_root(root);
}
BENCHMARK(SweepInProcess)->Arg(250)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
