// brand_analyzer::usable_brand_compile of a 200 KB compile reply cut off inside a string near
// its end, so that only the repair of a cut reply (the fourth candidate) reads it, beside one
// nlohmann::json::parse of the repaired text. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/brand_compile_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// The ratio of the medians (target <= 4): UsableBrandCompile / ParseRepairedText

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "brand_analyzer/expert_chain.hpp"

namespace {

constexpr std::size_t kReplyBytes = 200 * 1024;

// Every required value filled, then a long optional section of notes, cut in its last note.
const std::string& reply() {
  static const std::string text = [] {
    nlohmann::json compile = nlohmann::json::object();
    for (const auto& path : zorv::brand_analyzer::BRAND_COMPILE_REQUIRED_PATHS) {
      nlohmann::json* node = &compile;
      for (std::string_view rest = path.path; !rest.empty();) {
        const std::size_t slash = rest.find('/');
        node = &(*node)[std::string(rest.substr(0, slash))];
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      }
      *node = path.array ? nlohmann::json::array({"Calm crossings", "Navy \"and\" white"})
                         : nlohmann::json("Quiet ferries since 1921, {steady} and [plain]");
    }
    std::string out = compile.dump(2);
    out.pop_back();  // the closing brace
    out += ",\n  \"compliance\": {\"notes\": [";
    for (int i = 0; out.size() < kReplyBytes; ++i)
      out += "\n    \"Note " + std::to_string(i) + ": keep the mark clear of the horizon line\",";
    out += "\n    \"The last note is cut off in the midd";
    return out;
  }();
  return text;
}

void UsableBrandCompile(benchmark::State& state) {
  const std::string& text = reply();
  if (!zorv::brand_analyzer::usable_brand_compile(text)) std::abort();
  for (auto _ : state) {
    auto compile = zorv::brand_analyzer::usable_brand_compile(text);
    benchmark::DoNotOptimize(compile);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void ParseRepairedText(benchmark::State& state) {
  const std::string repaired = zorv::brand_analyzer::close_cut_off_object(reply());
  for (auto _ : state) {
    auto value = nlohmann::json::parse(repaired);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(repaired.size()));
}

BENCHMARK(UsableBrandCompile)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseRepairedText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
