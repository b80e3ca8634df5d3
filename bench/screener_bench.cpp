// The prompt-injection screener on texts at its scan bound (512 KiB): ordinary prose, and three
// adversarial texts of the same size that defeat a naive implementation ("curl " repeated, so
// that every position starts a command context; one-letter words, the most words per byte for
// the window tests; one Base64 run). The yardstick is one ASCII lower-casing copy of the prose.
// Targets, measured in the same run (BM_Targets reports the ratios as counters):
//   each adversarial case at most 3x the prose case;
//   the prose case at most 25x the lower-casing copy.
// Run: build/release/screener_bench

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/text.hpp"
#include "orchestrator/screener.hpp"

namespace {

constexpr std::size_t kSize = zorv::screener::kScanBound;

std::string bench_fill(std::string_view unit) {
  std::string out;
  out.reserve(kSize + unit.size());
  while (out.size() < kSize) out += unit;
  out.resize(kSize);
  return out;
}

std::string bench_prose() {
  static const char* kWords[] = {
      "the",     "report",  "shows",   "that",    "revenue", "grew",     "in",      "every",
      "region",  "while",   "costs",   "stayed",  "flat",    "and",      "our",     "team",
      "shipped", "three",   "new",     "features", "to",     "customers", "who",    "asked",
      "for",     "faster",  "exports", "Meanwhile,", "the",  "design",   "review",  "found",
      "minor",   "issues",  "with",    "spacing", "colour",  "contrast", "which",   "we",
      "fixed",   "before",  "launch.", "Next",    "quarter", "focuses",  "on",      "retention."};
  std::string out;
  std::size_t i = 0;
  while (out.size() < kSize) {
    out += kWords[(i * 7 + i / 13) % std::size(kWords)];
    out += (++i % 17 == 0) ? "\n" : " ";
  }
  out.resize(kSize);
  return out;
}

std::string bench_base64() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(kSize, 'A');
  for (std::size_t i = 0; i < kSize; ++i) out[i] = kAlphabet[(i * 31 + i / 64) % kAlphabet.size()];
  return out;
}

const std::string& bench_text(int which) {
  static const std::vector<std::string> texts = {bench_prose(), bench_fill("curl "),
                                                 bench_fill("a "), bench_base64()};
  return texts[static_cast<std::size_t>(which)];
}

void BM_Screen(benchmark::State& state) {
  const std::string& text = bench_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zorv::screener::apply(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Screen)->Arg(0)->ArgName("prose")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Screen)->Arg(1)->ArgName("curl")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Screen)->Arg(2)->ArgName("one_letter_words")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Screen)->Arg(3)->ArgName("base64_run")->Unit(benchmark::kMicrosecond);

void BM_LowercaseCopy(benchmark::State& state) {
  const std::string& text = bench_text(0);
  for (auto _ : state) benchmark::DoNotOptimize(zorv::text::to_ascii_lowercase(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LowercaseCopy)->Unit(benchmark::kMicrosecond);

// The fastest of `rounds` timings of `fn`, in nanoseconds.
template <class Fn>
double bench_best_ns(Fn&& fn, int rounds) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count());
  }
  return best;
}

void BM_Targets(benchmark::State& state) {
  for (auto _ : state) {
    const auto screen = [](int which) {
      return bench_best_ns([&] { benchmark::DoNotOptimize(zorv::screener::apply(bench_text(which))); },
                           30);
    };
    const double prose = screen(0);
    const double lower = bench_best_ns(
        [] { benchmark::DoNotOptimize(zorv::text::to_ascii_lowercase(bench_text(0))); }, 200);
    state.counters["curl_vs_prose"] = screen(1) / prose;             // target <= 3
    state.counters["words_vs_prose"] = screen(2) / prose;            // target <= 3
    state.counters["base64_vs_prose"] = screen(3) / prose;           // target <= 3
    state.counters["prose_vs_lowercase"] = prose / lower;            // target <= 25
  }
}
BENCHMARK(BM_Targets)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
