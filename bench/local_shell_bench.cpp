// The two command screens over the largest call the bounds allow (64 arguments of 4096 bytes),
// beside their floor: joining the same argument vector into one line, lower-casing it in ASCII,
// and one in_protected_tree call. Three shapes of argument: plain words, and paths of about 450
// components each, relative and absolute (the deny list and the protected-tree test walk every
// component).
// Target: Screens / Floor <= 5 for each shape (medians).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/local_shell_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_root.hpp"

#include "core/text.hpp"
#include "first_party_fs/paths.hpp"
#include "local_shell/deny_rules.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)

// Shape 0: plain words; 1: relative paths; 2: absolute paths.
std::vector<std::string> arguments(std::int64_t shape) {
  (void)bench::bench_root();
  std::vector<std::string> args;
  for (int i = 0; i < 64; ++i) {
    std::string a = shape == 2 ? "/" : "";
    const std::string piece = shape != 0 ? "Src" + std::to_string(i % 10) + "mod/" : "Word" + std::to_string(i % 10) + "x-";
    while (a.size() + piece.size() <= 4096) a += piece;
    a.resize(4096, 'q');
    args.push_back(std::move(a));
  }
  return args;
}

void Screens(benchmark::State& state) {
  const auto args = arguments(state.range(0));
  for (auto _ : state) {
    bool shape = local_shell::catastrophic_command_shapes("grep", args);
    auto reason = local_shell::command_deny_reason("grep", args);
    benchmark::DoNotOptimize(shape);
    benchmark::DoNotOptimize(reason);
  }
}

void Floor(benchmark::State& state) {
  const auto args = arguments(state.range(0));
  for (auto _ : state) {
    std::string line = "grep";
    for (const auto& a : args) {
      line += ' ';
      line += a;
    }
    std::string lower = text::to_ascii_lowercase(line);
    bool inside = first_party_fs::in_protected_tree(args.front());
    benchmark::DoNotOptimize(lower);
    benchmark::DoNotOptimize(inside);
  }
}

}  // namespace

BENCHMARK(Screens)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Floor)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
