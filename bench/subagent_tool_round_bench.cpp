// What a design worker's tool round and its next request cost, beside their yardsticks in the
// same run:
//   ReadRound           one round of 20 read calls through the built-in path (every handler a
//                       no-op, no event sink); goal: at most 2x ScopedCallsAlone
//   ScopedCallsAlone    the same 20 calls through execute_agent_tool_scoped, one after another
//   BuildRequest        the request after 30 rounds whose messages hold 16 images of 1 MB: the
//                       copy of the working messages and the serialised body; goal: at most
//                       1.3x SerialiseMessages (a model that takes images, so they stay in)
//   SerialiseMessages   one serialisation of the same messages
// Release build only:
//   ZORV_JOBS=3 scripts/build release && build/release/subagent_tool_round_bench
//     --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "tools/dispatch.hpp"
#include "first_party_mcp/tables.hpp"
#include "llm/payload.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"
#include "subagents/tool_round.hpp"
#include "subagents/tool_text.hpp"
#include "types/free_json.hpp"

namespace {

using namespace zorv;  // NOLINT(google-build-using-namespace)
using Json = nlohmann::json;

constexpr int kCalls = 20;

void install_noop_handlers() {
  static const bool done = [] {
    for (std::size_t f = 0; f < first_party_mcp::kHandlerFamilies; ++f) {
      const auto family = static_cast<first_party_mcp::HandlerFamily>(f);
      first_party_mcp::HandlerFamilyTable table;
      for (const auto& row : first_party_mcp::TOOL_SCOPES) {
        const auto* r = first_party_mcp::handler_route(row.server, row.tool);
        if (r == nullptr || r->family != family) continue;
        table[std::string(r->handler)] = [](const first_party_mcp::HandlerInput&)
            -> std::expected<Json, AppError> { return Json{{"ok", true}}; };
      }
      first_party_mcp::install_handler_family(family, std::move(table));
    }
    return true;
  }();
  (void)done;
}

std::vector<llm::ToolCall> read_calls() {
  std::vector<llm::ToolCall> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(llm::ToolCall{"c" + std::to_string(i), "get_node_info",
                                  types::FreeJson(Json{{"nodeId", "n" + std::to_string(i)}})});
  }
  return calls;
}

const subagents::AgentToolTarget& read_target() {
  static const subagents::AgentToolTarget target{"zorv-design", "get_node_info", "", std::nullopt,
                                                 std::nullopt};
  return target;
}

void ReadRound(benchmark::State& state) {
  (void)bench::bench_root();
  install_noop_handlers();
  runtime::Runtime rt;
  auto tools = std::make_shared<subagents::SharedTools>();
  tools->targets.emplace("get_node_info", read_target());
  subagents::WorkerSessionHooks hooks;
  hooks.emit = [](Json) {};
  subagents::RoundRun run;
  run.run_id = "bench";
  run.session_id = "ds-bench";
  run.project_id = "P1";
  run.generation = account_boundary::generation();
  run.agent.id = "agent-1";
  run.tools = tools;
  run.claims = subagents::ClaimRegistry::make();
  run.cancel = std::make_shared<std::atomic<bool>>(false);
  run.round_limit = 100;
  run.hooks = &hooks;
  run.execute = subagents::scoped_tool_executor();
  run.pool = &rt.blocking();
  const std::vector<llm::ToolCall> calls = read_calls();
  for (auto _ : state) {
    subagents::RoundState round_state;
    benchmark::DoNotOptimize(subagents::run_tool_round(run, round_state, "", calls));
    benchmark::DoNotOptimize(round_state.messages.data());
  }
}
BENCHMARK(ReadRound)->Unit(benchmark::kMicrosecond);

void ScopedCallsAlone(benchmark::State& state) {
  (void)bench::bench_root();
  install_noop_handlers();
  const std::vector<llm::ToolCall> calls = read_calls();
  const std::uint64_t generation = account_boundary::generation();
  for (auto _ : state) {
    for (const llm::ToolCall& call : calls) {
      benchmark::DoNotOptimize(subagents::execute_agent_tool_scoped(
          call, read_target(), "P1", generation, std::nullopt, CancelToken::never()));
    }
  }
}
BENCHMARK(ScopedCallsAlone)->Unit(benchmark::kMicrosecond);

// 30 rounds of one call each, the first round's images message holding 16 images of 1 MB.
const std::vector<Json>& heavy_messages() {
  static const std::vector<Json> messages = [] {
    std::vector<Json> out;
    out.push_back(Json{{"role", "user"}, {"content", "Lay out the board."}});
    for (int round = 0; round < 30; ++round) {
      const std::vector<llm::ToolCall> calls = {llm::ToolCall{
          "c" + std::to_string(round), "render_look",
          types::FreeJson(Json{{"lookId", "look-" + std::to_string(round)}})}};
      out.push_back(subagents::assistant_tool_message("", calls));
      out.push_back(Json{{"role", "tool"},
                         {"tool_call_id", calls[0].id},
                         {"content", std::string(2000, 'r')},
                         {"is_error", false}});
      if (round == 0) {
        std::vector<std::string> images;
        for (int i = 0; i < 16; ++i)
          images.push_back("data:image/png;base64," + std::string(1 << 20, 'A' + i));
        out.push_back(subagents::capped_images_message(images));
      }
    }
    return out;
  }();
  return messages;
}

void BuildRequest(benchmark::State& state) {
  const std::vector<Json>& messages = heavy_messages();
  for (auto _ : state) {
    std::vector<Json> copy = messages;
    const Json body = llm::build_chat_payload_full(llm::Provider::OpenAI, "openai/gpt-5",
                                                   "system", 0.6F, copy, {}, std::nullopt);
    const std::string text = body.dump();
    state.counters["body_bytes"] = static_cast<double>(text.size());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BuildRequest)->Unit(benchmark::kMillisecond);

void SerialiseMessages(benchmark::State& state) {
  const Json messages(heavy_messages());
  for (auto _ : state) {
    const std::string text = messages.dump();
    state.counters["body_bytes"] = static_cast<double>(text.size());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(SerialiseMessages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
