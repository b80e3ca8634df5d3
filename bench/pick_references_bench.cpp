// Reference choice (imagegen::pick_references) over 5,000 generated assets, each with 2 to 6
// tags, a name and most with a description (some with accented words), against a 300-word query;
// the yardstick is tokenising the same texts alone (the query once, every tag, name and
// description once), which is the least any scoring must do.
// Target: pick_references at most 1.5x the yardstick.
//
// BM_Targets alternates the two for 15 rounds (so drift of the machine's speed hits both) and
// reports the median of each in ms and their ratio. BM_PickReferences and BM_TokensOnly time
// each alone.
// Run: build/release/pick_references_bench

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "imagegen/render_opts.hpp"

namespace zorv::imagegen {
namespace {

constexpr std::size_t kAssets = 5000;
constexpr std::size_t kQueryWords = 300;

const char* const kWords[] = {
    "chair", "lamp", "oak", "linen", "brass", "velvet", "studio", "window", "morning", "shadow",
    "ceramic", "marble", "walnut", "sofa", "table", "rug", "plant", "mirror", "glass", "steel",
    "amber", "olive", "cream", "charcoal", "terracotta", "dusk", "harbor", "coast", "loft", "cabin",
    "caf\xC3\xA9", "na\xC3\xAFve", "the", "and", "with", "from", "soft", "warm", "cool", "matte",
    "gloss", "grain", "portrait", "landscape", "close", "wide", "detail", "texture", "pattern",
    "stripe", "check", "floral", "minimal", "rustic", "modern", "vintage", "industrial", "coastal",
    "2x", "a", "Red-Lamp", "office", "kitchen", "bedroom", "garden", "terrace", "shelf", "vase"};
constexpr std::size_t kWordCount = std::size(kWords);

struct Inputs {
  std::string query;
  std::vector<RefAsset> assets;
};

// A fixed pseudo-random sequence, so every run sees the same texts.
std::uint32_t next(std::uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

std::string phrase(std::uint32_t& s, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += kWords[next(s) % kWordCount];
  }
  return out;
}

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    std::uint32_t s = 12345;
    r.query = phrase(s, kQueryWords);
    const char* const origins[] = {"uploaded", "board", "board", "uploaded", "render", "cover"};
    for (std::size_t i = 0; i < kAssets; ++i) {
      RefAsset a;
      a.filename = "asset_" + std::to_string(next(s) % 100000) + ".png";
      a.name = phrase(s, 1 + next(s) % 3);
      for (std::size_t t = 0, n = 2 + next(s) % 5; t < n; ++t)
        a.tags.push_back(phrase(s, 1 + next(s) % 2));
      a.origin = origins[next(s) % std::size(origins)];
      if (next(s) % 4 != 0) a.description = phrase(s, 8 + next(s) % 12);
      r.assets.push_back(std::move(a));
    }
    return r;
  }();
  return in;
}

std::size_t pick_once() { return pick_references(inputs().query, inputs().assets, 3).size(); }

// Tokenises the query and the texts of every asset that pick_references scores.
std::size_t tokens_once() {
  std::size_t n = tokens(inputs().query).size();
  for (const RefAsset& a : inputs().assets) {
    if (a.origin == "cover" || a.origin == "render") continue;
    for (const auto& tag : a.tags) n += tokens(tag).size();
    n += tokens(a.name).size();
    if (a.description) n += tokens(*a.description).size();
  }
  return n;
}

void BM_PickReferences(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pick_once());
}
BENCHMARK(BM_PickReferences)->Unit(benchmark::kMillisecond);

void BM_TokensOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tokens_once());
}
BENCHMARK(BM_TokensOnly)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F> double time_ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(f());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Targets(benchmark::State& state) {
  constexpr int kRounds = 15;
  std::vector<double> pick, alone;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      pick.push_back(time_ms(pick_once));
      alone.push_back(time_ms(tokens_once));
    }
  }
  state.counters["pick_ms"] = median(pick);
  state.counters["tokens_ms"] = median(alone);
  state.counters["ratio"] = median(pick) / median(alone);
}
BENCHMARK(BM_Targets)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv::imagegen

BENCHMARK_MAIN();
