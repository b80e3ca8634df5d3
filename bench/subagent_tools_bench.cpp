// A sub-agent's tool call around its server, beside its yardstick in the same run:
//   ResolveByTail      resolve_agent_tool of a namespaced name found by its tail among 2,000
//                      routes; goal: at most 1.5x OnePassByTool
//   OnePassByTool      one pass over the same map comparing each route's tool
//   ExecuteBuiltInRead execute_agent_tool_scoped of a built-in read whose no-op handler returns
//                      4 images and 8 KB of text; goal: at most 1.5x HandlerSplitDump
//   HandlerSplitDump   the dispatcher's call of that handler, split_tool_result_images of its
//                      result and one json::dump_compact
// Release build only:
//   ZORV_JOBS=3 scripts/build release && ZORV_BENCH_DIR=/tmp build/release/subagent_tools_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "json/json.hpp"
#include "orchestrator/tool_result.hpp"
#include "store/account_boundary.hpp"
#include "subagents/scoped_exec.hpp"
#include "tools/dispatch.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
using Json = nlohmann::json;

const subagents::AgentToolTargets& routes() {
  static const subagents::AgentToolTargets map = [] {
    subagents::AgentToolTargets m;
    for (int i = 0; i < 2000; ++i) {
      const std::string server = "server-" + std::to_string(i);
      const std::string tool = "tool_number_" + std::to_string(i);
      m.emplace("mcp__" + server + "__" + tool,
                subagents::AgentToolTarget{server, tool, "", std::nullopt, std::nullopt});
    }
    return m;
  }();
  return map;
}

void ResolveByTail(benchmark::State& state) {
  const auto& map = routes();
  const std::string called = "mcp__elsewhere__tool_number_1234";
  for (auto _ : state) benchmark::DoNotOptimize(subagents::resolve_agent_tool(map, called));
}
BENCHMARK(ResolveByTail)->Unit(benchmark::kMicrosecond);

void OnePassByTool(benchmark::State& state) {
  const auto& map = routes();
  const std::string tool = "tool_number_1234";
  for (auto _ : state) {
    const subagents::AgentToolTarget* hit = nullptr;
    for (const auto& [name, target] : map) {
      if (target.tool == tool) hit = &target;
    }
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(OnePassByTool)->Unit(benchmark::kMicrosecond);

// A finished read result: 8 KB of text and four small PNG images.
const Json& read_result() {
  static const Json result = [] {
    Json content = Json::array({Json{{"type", "text"}, {"text", std::string(8192, 'r')}}});
    for (int i = 0; i < 4; ++i) {
      content.push_back(Json{{"type", "image"},
                             {"mimeType", "image/png"},
                             {"data", std::string(20'000, static_cast<char>('A' + i))}});
    }
    return Json{{"content", std::move(content)}};
  }();
  return result;
}

void install_read_handler() {
  static const bool done = [] {
    (void)bench::bench_root();
    first_party_mcp::install_handler_family(
        first_party_mcp::HandlerFamily::LocalMachine,
        {{"h_fs_read", [](const first_party_mcp::HandlerInput&)
                           -> std::expected<Json, AppError> { return read_result(); }}});
    return true;
  }();
  (void)done;
}

void ExecuteBuiltInRead(benchmark::State& state) {
  install_read_handler();
  const llm::ToolCall call{"c1", "mcp__zorv-fs__fs_read",
                           types::FreeJson(Json{{"path", "/tmp/a.txt"}})};
  const subagents::AgentToolTarget target{"zorv-fs", "fs_read", "", std::nullopt, std::nullopt};
  const std::uint64_t generation = account_boundary::generation();
  for (auto _ : state) {
    auto result = subagents::execute_agent_tool_scoped(call, target, "P1", generation,
                                                       std::nullopt, CancelToken::never());
    if (result.is_error || result.image_urls.size() != 4) state.SkipWithError("unexpected");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(ExecuteBuiltInRead)->Unit(benchmark::kMicrosecond);

void HandlerSplitDump(benchmark::State& state) {
  install_read_handler();
  const std::uint64_t generation = account_boundary::generation();
  for (auto _ : state) {
    auto result = first_party_mcp::call_tool_at_with_design_context(
        "zorv-fs", "fs_read", Json{{"path", "/tmp/a.txt"}, {"fileId", "P1"}}, generation,
        std::nullopt);
    if (!result) state.SkipWithError("dispatch failed");
    auto [stripped, images] = orchestrator::split_tool_result_images(*result);
    benchmark::DoNotOptimize(json::dump_compact(stripped));
    benchmark::DoNotOptimize(images);
  }
}
BENCHMARK(HandlerSplitDump)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
