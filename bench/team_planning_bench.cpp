// Reading a planner reply, beside its yardstick in the same run:
//   ParsePlanReply     parse_plan_json of a 1 MiB reply: 64 KiB of prose, one plan object of
//                      64 agents with long prompts, 64 KiB of prose; goal: at most 1.5x
//                      ParseObjectAlone
//   ParseObjectAlone   the JSON layer's parse of that object alone (json::parse_outside)
// Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/team_planning_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "subagents/team_planning.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
using Json = nlohmann::json;

constexpr std::size_t kReplyBytes = std::size_t{1} << 20;
constexpr std::size_t kProseBytes = 64 * 1024;
constexpr int kAgents = 64;

std::string prose(std::size_t bytes) {
  static const std::string kSentence =
      "The team splits the brief by surface: the board agents own their regions, the "
      "looks agent compiles the palette, and the explore agent gathers references. ";
  std::string out;
  while (out.size() < bytes) out += kSentence;
  out.resize(bytes);
  return out;
}

const std::string& plan_object() {
  static const std::string object = [] {
    const std::size_t budget = kReplyBytes - 2 * kProseBytes;
    // Escaped quotes make the printed object larger than its prompts: leave them room.
    const std::size_t per_prompt = budget / kAgents * 7 / 8;
    static const char* const kRoles[] = {"board", "looks", "explore", "layout"};
    Json agents = Json::array();
    for (int i = 0; i < kAgents; ++i) {
      std::string prompt = "Section " + std::to_string(i) + ": ";
      const std::string sentence = "lay out the caf\u00e9 hero with \"quoted\" copy and a calm grid; ";
      while (prompt.size() + sentence.size() <= per_prompt) prompt += sentence;
      Json agent = {{"name", "Designer " + std::to_string(i)},
                    {"role", kRoles[i % 4]},
                    {"prompt", prompt}};
      if (i % 4 == 0 || i % 4 == 3) {
        agent["region"] = {{"x", 1300 * (i % 8)}, {"y", 900 * (i / 8)}, {"w", 1200}, {"h", 800}};
      }
      agents.push_back(std::move(agent));
    }
    return Json{{"agents", agents}}.dump();
  }();
  return object;
}

const std::string& reply() {
  static const std::string text = [] {
    std::string lead = prose(kProseBytes);
    std::string tail = prose(kReplyBytes - kProseBytes - plan_object().size());
    return lead + plan_object() + tail;
  }();
  return text;
}

void ParsePlanReply(benchmark::State& state) {
  const std::string& text = reply();
  for (auto _ : state) {
    auto plan = subagents::parse_plan_json(text);
    if (!plan || plan->size() != kAgents) state.SkipWithError("the plan was not read");
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ParsePlanReply)->Unit(benchmark::kMicrosecond);

void ParseObjectAlone(benchmark::State& state) {
  const std::string& object = plan_object();
  reply();  // built outside the timing in both
  for (auto _ : state) {
    auto value = json::parse_outside(object);
    if (!value) state.SkipWithError("the object did not parse");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * object.size()));
}
BENCHMARK(ParseObjectAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
