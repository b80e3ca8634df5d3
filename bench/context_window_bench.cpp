// The fitting of an agent turn's working list before each model call (the collapse of old tool
// results, then the budget loop) on a long turn, and the history budget of a long thread.
// Targets: fitting 3,000 messages holding 6 MB of tool results against a 128,000-token window,
// median under 20 ms; budget_history of 10,000 messages, median under 5 ms.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "chat/message.hpp"
#include "orchestrator/context_window.hpp"
#include "orchestrator/orchestrator.hpp"

namespace {

using Json = nlohmann::json;
using namespace zorv::orchestrator;

// user, assistant calling a tool, tool result (6,000 bytes): 1,000 times.
std::vector<Json> long_turn() {
  std::vector<Json> out;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = "call_" + std::to_string(i);
    out.push_back({{"role", "user"}, {"content", "step " + std::to_string(i) + " please"}});
    out.push_back({{"role", "assistant"},
                   {"content", nullptr},
                   {"tool_calls", Json::array({{{"id", id},
                                                {"type", "function"},
                                                {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"/p/a.txt\"}"}}}}})}});
    std::string result(6000, 'r');
    for (std::size_t k = 0; k < result.size(); k += 80) result[k] = ' ';
    out.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(result)}});
  }
  return out;
}

void BM_FitWorkingList(benchmark::State& state) {
  const std::vector<Json> turn = long_turn();
  const std::uint64_t budget = context_token_budget("deepseek/deepseek-v4.1-flash");  // 128,000 window
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Json> working = turn;
    state.ResumeTiming();
    benchmark::DoNotOptimize(collapse_old_tool_results(working));
    benchmark::DoNotOptimize(drop_to_budget(working, "system prompt", budget));
  }
}
BENCHMARK(BM_FitWorkingList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_BudgetHistory(benchmark::State& state) {
  std::vector<zorv::chat::Message> thread(10000);
  for (std::size_t i = 0; i < thread.size(); ++i) {
    thread[i].role = i % 2 == 0 ? "user" : "assistant";
    thread[i].content = std::string(40 + i % 200, 'c');
    if (i % 50 == 0) thread[i].images = {"a.png"};
  }
  for (auto _ : state) {
    const auto selected = Orchestrator::select_history(thread);
    benchmark::DoNotOptimize(Orchestrator::budget_history(selected));
  }
}
BENCHMARK(BM_BudgetHistory)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
