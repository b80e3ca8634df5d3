// What a sub-agent run does per streamed delta and per tool round, beside its yardstick in the
// same run:
//   NarrationPush       NarrationSink::push of 100,000 deltas of one to three characters;
//                       goal: at most 1.3x AppendWithClock
//   AppendWithClock     the same deltas appended to one string, one clock read each
//   GateNewRound        gate_round of a round of 20 calls with 2 KB arguments each, against a
//                       run that has seen 300 other such rounds; goal: at most 1.5x
//                       SignatureText
//   GateRepeatedRound   the same round gated again and again (its entry found, texts compared)
//   SignatureText       the round's (name, compact arguments) texts alone
// Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/subagent_rounds_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "json/json.hpp"
#include "subagents/loop_breakers.hpp"
#include "subagents/run_state.hpp"
#include "types/free_json.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
using Json = nlohmann::json;

constexpr int kDeltas = 100'000;
constexpr int kCallsPerRound = 20;
constexpr int kSeenRounds = 300;

const std::vector<std::string>& deltas() {
  static const std::vector<std::string> pieces = [] {
    static const char* const kPieces[] = {"a", "ok", "the", " ", ", ", "\u00e9", "d\u00e9", "\n"};
    std::vector<std::string> out;
    out.reserve(kDeltas);
    for (int i = 0; i < kDeltas; ++i) out.emplace_back(kPieces[(i * 7 + i / 3) % 8]);
    return out;
  }();
  return pieces;
}

void NarrationPush(benchmark::State& state) {
  const auto& pieces = deltas();
  for (auto _ : state) {
    subagents::NarrationSink sink;
    std::size_t batches = 0;
    for (const auto& piece : pieces) {
      if (auto batch = sink.push(piece)) batches += batch->size();
    }
    benchmark::DoNotOptimize(batches);
  }
}
BENCHMARK(NarrationPush)->Unit(benchmark::kMicrosecond);

void AppendWithClock(benchmark::State& state) {
  const auto& pieces = deltas();
  for (auto _ : state) {
    std::string all;
    for (const auto& piece : pieces) {
      all.append(piece);
      benchmark::DoNotOptimize(zorv::clock().now_mono());
    }
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(AppendWithClock)->Unit(benchmark::kMicrosecond);

// Arguments of about 2 KB: node moves and a text, different for every (round, call).
Json arguments(int round, int call) {
  Json moves = Json::array();
  for (int i = 0; i < 20; ++i) {
    moves.push_back(Json{{"nodeId", "node-" + std::to_string(round) + "-" + std::to_string(i)},
                         {"x", 120.5 * i + call},
                         {"y", 64 * i + round}});
  }
  return Json{{"moves", std::move(moves)},
              {"note", std::string(700, static_cast<char>('a' + call % 26))},
              {"round", round}};
}

const std::vector<const char*> kTools = {"get_node_info", "batch_get", "move_nodes",
                                         "get_children", "render_look"};

std::vector<llm::ToolCall> round_calls(int round) {
  std::vector<llm::ToolCall> calls;
  for (int c = 0; c < kCallsPerRound; ++c) {
    const char* tool = kTools[c % kTools.size()];
    calls.push_back(llm::ToolCall{"call-" + std::to_string(c), std::string("mcp__zorv-design__") + tool,
                                  types::FreeJson(arguments(round, c))});
  }
  return calls;
}

subagents::AgentToolTargets bench_routes() {
  subagents::AgentToolTargets targets;
  for (const char* tool : kTools) {
    targets.emplace(std::string("mcp__zorv-design__") + tool,
                    subagents::AgentToolTarget{"zorv-design", tool, "", std::nullopt, std::nullopt});
  }
  // The rest of a session's surface, never called here.
  for (int i = 0; i < 150; ++i) {
    const std::string tool = "tool_" + std::to_string(i);
    targets.emplace("mcp__user__" + tool,
                    subagents::AgentToolTarget{"user", tool, "", std::nullopt, std::nullopt});
  }
  return targets;
}

subagents::LoopBreakerState seen_state(const subagents::AgentToolTargets& targets) {
  subagents::LoopBreakerState breakers;
  for (int r = 0; r < kSeenRounds; ++r) subagents::gate_round(breakers, round_calls(r), targets, "p1");
  return breakers;
}

void GateNewRound(benchmark::State& state) {
  const auto targets = bench_routes();
  auto breakers = seen_state(targets);
  const auto calls = round_calls(kSeenRounds + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(subagents::gate_round(breakers, calls, targets, "p1"));
    state.PauseTiming();
    breakers.seen.erase(subagents::round_signature(calls));
    breakers.read_streak = 0;
    state.ResumeTiming();
  }
}
BENCHMARK(GateNewRound)->Unit(benchmark::kMicrosecond);

void GateRepeatedRound(benchmark::State& state) {
  const auto targets = bench_routes();
  auto breakers = seen_state(targets);
  const auto calls = round_calls(kSeenRounds / 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(subagents::gate_round(breakers, calls, targets, "p1"));
  }
}
BENCHMARK(GateRepeatedRound)->Unit(benchmark::kMicrosecond);

void SignatureText(benchmark::State& state) {
  const auto calls = round_calls(kSeenRounds + 1);
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(calls.size());
    for (const auto& call : calls) {
      pairs.emplace_back(call.name, json::dump_compact(call.arguments.value()));
    }
    benchmark::DoNotOptimize(pairs);
  }
}
BENCHMARK(SignatureText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
