// What a wave of design agents costs beyond its agents, beside its yardstick in the same run:
//   Wave16        run_wave of 16 agents whose runner answers at once: each agent's prompt and
//                 role tools, one worker-pool task per agent, the permits and the collection;
//                 goal: at most 1.5x Direct16
//   Direct16      the same instant runner called once on each of 16 fresh threads, joined
// Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/agent_waves_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_root.hpp"
#include "platform/runtime.hpp"
#include "subagents/agent_waves.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)

constexpr std::size_t kAgents = 16;

subagents::AgentReport instant(const subagents::WorkerInputs& in) {
  return subagents::AgentReport{"done", in.agent.id, {}, {}, 1};
}

std::vector<subagents::WaveAgent> wave_agents() {
  std::vector<subagents::WaveAgent> agents;
  const char* roles[] = {"board", "looks", "shotlist", "planner"};
  for (std::size_t i = 1; i <= kAgents; ++i) {
    subagents::AgentSpec spec{subagents::agent_id(i), "Agent " + std::to_string(i),
                              roles[i % 4], std::string(subagents::agent_color(i)),
                              "Lay out the moodboard", std::nullopt};
    agents.push_back({std::move(spec), "Build the moodboard section " + std::to_string(i)});
  }
  return agents;
}

subagents::WaveInputs wave_inputs(runtime::Runtime& rt) {
  subagents::WaveInputs in;
  in.pool = &rt.workers();
  in.session_id = "ds-bench";
  in.project_id = "p1";
  in.claims = std::make_shared<subagents::ClaimRegistry>();
  in.cancel = std::make_shared<std::atomic<bool>>(false);
  in.expired = std::make_shared<std::atomic<bool>>(false);
  in.tools = std::make_shared<const subagents::SharedTools>();
  in.guidelines = {"Keep 40 px between sections.", "Label every frame."};
  in.brain_context = "Client likes teal and hand-drawn type.";
  return in;
}

void Wave16(benchmark::State& state) {
  (void)bench::bench_root();
  runtime::Runtime rt;
  const subagents::WaveInputs in = wave_inputs(rt);
  const subagents::AgentRunner runner = &instant;
  for (auto _ : state) {
    auto results = subagents::run_wave(wave_agents(), in, runner);
    if (results.size() != kAgents) state.SkipWithError("an agent was left out");
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(Wave16)->Unit(benchmark::kMicrosecond)->UseRealTime();

void Direct16(benchmark::State& state) {
  (void)bench::bench_root();
  runtime::Runtime rt;
  const subagents::WaveInputs in = wave_inputs(rt);
  const subagents::AgentRunner runner = &instant;
  const shell::AppHandle app;
  std::vector<subagents::WorkerInputs> inputs;
  for (const auto& agent : wave_agents()) {
    inputs.push_back(subagents::wave_worker_inputs(agent, in, &app));
  }
  for (auto _ : state) {
    std::vector<subagents::AgentReport> reports(kAgents);
    std::vector<std::thread> threads;
    threads.reserve(kAgents);
    for (std::size_t i = 0; i < kAgents; ++i) {
      threads.emplace_back([&, i] { reports[i] = runner(inputs[i]); });
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(reports);
  }
}
BENCHMARK(Direct16)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
