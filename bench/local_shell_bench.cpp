// The two command screens over the largest call the bounds allow (64 arguments of 4096 bytes),
// beside their floor: joining the same argument vector into one line, lower-casing it in ASCII,
// and one in_protected_tree call. Three shapes of argument: plain words, and paths of about 450
// components each, relative and absolute (the deny list and the protected-tree test walk every
// component).
// Target: Screens / Floor <= 5 for each shape (medians).
//
// The message reader of the turn (request_authorizes_execution) on a message of 64 KiB in 500
// clauses that all fail, so every clause is read, beside 90 plain std::string::find scans over
// the same lower-cased text. Target: ReadMessage / NinetyFinds <= 2 (medians).
//
// `true` as a local command through the run of every local command (prepare_program, then
// run_prepared_child: registration, start, supervision, reaping), inside the private view
// (isolate) and without it, alternately; median of 30 runs each ("isolated_ms", "direct_ms").
// Target: counter "ratio" at most 1.5.
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/local_shell_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_root.hpp"

#include "core/text.hpp"
#include "first_party_fs/paths.hpp"
#include "local_shell/deny_rules.hpp"
#include "local_shell/invocation.hpp"
#include "local_shell/isolation.hpp"
#include "store/account_boundary.hpp"
#include "orchestrator/execution_request.hpp"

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

// 500 clauses of about 131 bytes, none of which asks for local work.
const std::string& long_message() {
  static const std::string message = [] {
    std::string m;
    for (int i = 0; i < 500; ++i) {
      std::string clause = "Please check the Layout of page " + std::to_string(i) +
                           " and keep the warm colours of the brand palette as they were, thank you";
      while (clause.size() < 128) clause += " x";
      m += clause + (i % 3 == 0 ? ".\n" : ", ");
    }
    return m;
  }();
  return message;
}

void ReadMessage(benchmark::State& state) {
  const std::string& message = long_message();
  for (auto _ : state) {
    bool asks = orchestrator::request_authorizes_execution(message, false);
    benchmark::DoNotOptimize(asks);
  }
  state.counters["bytes"] = static_cast<double>(message.size());
}

void NinetyFinds(benchmark::State& state) {
  const std::string& message = long_message();
  std::vector<std::string> needles;
  for (int i = 0; i < 90; ++i) needles.push_back("never seen " + std::to_string(i) + " ");
  for (auto _ : state) {
    const std::string lower = text::to_ascii_lowercase(message);
    std::size_t found = 0;
    for (const auto& n : needles) found += lower.find(n) != std::string::npos;
    benchmark::DoNotOptimize(found);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One run of `true` in `dir`, in milliseconds; negative when it did not complete.
double true_ms(const std::filesystem::path& dir, bool isolated, int n) {
  const auto start = std::chrono::steady_clock::now();
  auto child = local_shell::prepare_program("true", {}, dir);
  if (!child) return -1;
  if (isolated) {
    auto wrapped = local_shell::isolate(std::move(*child), dir);
    if (!wrapped) return -1;
    child = std::move(wrapped);
  }
  auto outcome = backends::run_prepared_child(std::move(*child), std::chrono::seconds(30), dir,
                                              "bench-true-" + std::to_string(n), account_boundary::generation());
  if (!outcome || outcome->exit_code != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void TrueSideBySide(benchmark::State& state) {
  const std::filesystem::path dir = bench::bench_root().parent_path() / ("zorv-bench-grant-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int n = 0;
  for (auto _ : state) {
    std::vector<double> isolated, direct;
    for (int i = 0; i < 30; ++i) {
      isolated.push_back(true_ms(dir, true, n++));
      direct.push_back(true_ms(dir, false, n++));
    }
    if (*std::min_element(isolated.begin(), isolated.end()) < 0 ||
        *std::min_element(direct.begin(), direct.end()) < 0) {
      state.SkipWithError("a run did not complete (no private view on this system?)");
      break;
    }
    state.counters["isolated_ms"] = median(isolated);
    state.counters["direct_ms"] = median(direct);
    state.counters["ratio"] = median(isolated) / median(direct);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(TrueSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadMessage)->Unit(benchmark::kMicrosecond);
BENCHMARK(NinetyFinds)->Unit(benchmark::kMicrosecond);
BENCHMARK(Screens)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Floor)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
