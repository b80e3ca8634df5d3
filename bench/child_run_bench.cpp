// A managed child run beside the plain child-process runner, in the same run: a child that
// writes 256 MiB in 100-byte lines, through run_prepared_child (two 16 KiB tails, the group
// killed, reaped and verified gone) and through process::run keeping 16384 bytes of each stream.
// Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/child_run_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// The ratio of the medians (target):
//   RunPreparedChild / ProcessRun   <= 1.3

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "backends/child_run.hpp"
#include "platform/process.hpp"
#include "store/account_boundary.hpp"

namespace {

using namespace std::chrono_literals;

// 2^28 bytes: "000…0\n" lines of 100 bytes (the last one cut short).
const std::string kScript = "yes \"$(printf '%099d' 0)\" | head -c 268435456";
constexpr std::int64_t kBytes = 268435456;

void RunPreparedChild(benchmark::State& state) {
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto r = zorv::backends::run_prepared_child(
        zorv::backends::prepared_child("bench", "Bench", "/bin/sh", {"-c", kScript}), 600s,
        std::filesystem::temp_directory_path(), "child-run-bench-" + std::to_string(n++),
        zorv::account_boundary::generation());
    if (!r || r->exit_code != 0 || r->stdout_tail.size() > zorv::backends::kTailBytes) {
      state.SkipWithError(r ? "the child did not write its output" : r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->stdout_tail.data());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void ProcessRun(benchmark::State& state) {
  zorv::process::Options opts;
  opts.args = {"-c", kScript};
  opts.timeout = 600s;
  opts.max_capture_bytes = 16384;
  for (auto _ : state) {
    auto r = zorv::process::run("/bin/sh", opts);
    if (!r || r->exit_code != 0 || !r->out_truncated) {
      state.SkipWithError("the child did not write its output");
      return;
    }
    benchmark::DoNotOptimize(r->out.data());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

}  // namespace

BENCHMARK(RunPreparedChild)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ProcessRun)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
