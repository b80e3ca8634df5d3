// Creative directions against their yardsticks, in the same run. Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/creative_direction_bench
//     --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
// The ratios of the medians:
//   ExtractUnterminated / CountBraces <= 3: 4 MiB of prose that opens one object, never closes
//     it and holds many inner braces; the yardstick is one byte loop that counts braces.
//   BuildPrompt / CompactDirection <= 2: the full prompt of a direction with every member
//     filled, against writing the same direction as compact JSON, 10,000 times each.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "directions/creative_direction.hpp"
#include "directions/image_prompt.hpp"
#include "json/json.hpp"

namespace {

const std::string& unterminated_prose() {
  static const std::string text = [] {
    std::string t = "The look, as asked: {\"texture\": \"";
    const std::string chunk = "soft {light} over the pier, a \"quoted {brace}\" and more } { ";
    while (t.size() < (std::size_t{4} << 20)) t += chunk;
    return t;
  }();
  return text;
}

void ExtractUnterminated(benchmark::State& state) {
  const std::string& text = unterminated_prose();
  for (auto _ : state) {
    auto got = zorv::direction::extract_json_object(text);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void CountBraces(benchmark::State& state) {
  const std::string& text = unterminated_prose();
  for (auto _ : state) {
    std::size_t open = 0;
    std::size_t close = 0;
    for (char c : text) {
      open += c == '{';
      close += c == '}';
    }
    benchmark::DoNotOptimize(open);
    benchmark::DoNotOptimize(close);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

const nlohmann::json& full_direction() {
  static const nlohmann::json d = nlohmann::json::parse(R"({
    "environment": {"locations": ["sunlit loft", "concrete rooftop"], "atmosphere": "calm",
                    "time_of_day": "late afternoon"},
    "texture": {"capture_style": "handheld candid", "film_stock": "fine-grain colour negative",
                "grain": "fine", "imperfections": "slight halation", "motion_character": "frozen"},
    "subject_direction": {"wardrobe": "linen suit", "pose": "relaxed lean",
                          "energy": "quiet confidence", "gesture": "hand in pocket"},
    "composition": {"perspective": "eye level", "framing": "medium close-up", "aspect_ratio": "4:5",
                    "camera_motion": "static", "subject_position": "left third", "depth": "shallow"},
    "lighting": {"type": "window light", "quality": "soft", "direction": "side-lit",
                 "temperature": {"description": "warm afternoon", "kelvin_range": "4500-5200"}},
    "color_palette": {"accent": {"name": "Brick", "hex": "#B7410E", "role": "wardrobe accents"},
                      "dominant": {"name": "Sand", "hex": "#D8C3A5", "role": "backgrounds"}},
    "reference_artists": ["Someone", "Someone Else"]})");
  return d;
}

constexpr int kRounds = 10'000;

void BuildPrompt(benchmark::State& state) {
  const nlohmann::json& d = full_direction();
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      std::string prompt = zorv::prompt::build_prompt("Spring portrait", d, "full_9_step");
      benchmark::DoNotOptimize(prompt.data());
    }
  }
}

void CompactDirection(benchmark::State& state) {
  const nlohmann::json& d = full_direction();
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      std::string text = zorv::json::dump_compact(d);
      benchmark::DoNotOptimize(text.data());
    }
  }
}

}  // namespace

BENCHMARK(ExtractUnterminated)->Unit(benchmark::kMillisecond);
BENCHMARK(CountBraces)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildPrompt)->Unit(benchmark::kMillisecond);
BENCHMARK(CompactDirection)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
