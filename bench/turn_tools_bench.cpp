// The agent turn's tool rounds (agent_turn_tool_slot): the calls of one model reply overlap, and
// what the round itself does per call stays small whatever the arguments weigh.
// Targets, measured in the same run (BM_Targets reports them as counters):
//   round_of_32_vs_200ms: a round of 32 calls whose built-in tools each take 200 ms (on the
//     blocking pool) ends within 1.2x of 200 ms, so at most 1.2 (a round runs at most
//     agent::kMaxConcurrentToolCalls (32) calls at once: these run in one wave);
//   own_work_ms_median: the round's own work for one call with 64 KB arguments (the argument
//     hash, the redacted argument text, the started and finished events with their bounded
//     texts and summaries, the displayed result), median under 1 ms.
// For context, BM_RoundOf32Instant64K runs whole rounds of 32 calls with 64 KB arguments whose
// tools answer at once: everything per call, the call's own task and the tool path included.
// BM_ThreadPeak200 runs one round of 200 calls whose tools take 200 ms on a blocking pool sized as
// the runtime's and reports the most threads the process had while it ran (threads_peak, sampled
// from /proc/self/status every millisecond) next to the count before it (threads_before); the
// round runs the first agent::kMaxToolCallsPerRound (128) of them.
// BM_PerCallRatio runs rounds of 128 and of 32 calls whose tools answer at once, with the chat
// turn's sinks (the turn's tool-call list and the window's payloads), in turn:
//   per_call_ratio_128_vs_32: the seconds per call of the 128-call round over those of the
//     32-call round, at most 1.05 (the round's cost stays linear in its calls).
// For context, BM_PerCallRatio2000 does the same for a reply of 2,000 calls, of which 1,872 are
// answered with the round cap's text without running.
// Run: build/release/turn_tools_bench

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agent/tool_ledger.hpp"
#include "agent/turn_tools.hpp"
#include "bench_root.hpp"
#include "paired.hpp"
#include "chat/tool_call_event.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "json/json.hpp"
#include "llm/sse.hpp"
#include "orchestrator/chat_sinks.hpp"
#include "orchestrator/dropped_summaries.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/redaction.hpp"
#include "orchestrator/tool_layer.hpp"
#include "orchestrator/tool_result.hpp"
#include "platform/runtime.hpp"
#include "store/account_boundary.hpp"

namespace zorv {
namespace {

using Json = nlohmann::json;
using std::chrono_literals::operator""ms;

constexpr std::size_t kCalls = 32;
constexpr auto kSlowTool = 200ms;

// 64 KB of arguments as a model writes them: a long brief with a credential in it, some fields.
Json args_64k(std::size_t i) {
  std::string brief = "Rewrite the shot notes for scene " + std::to_string(i) +
                      " (api key sk-or-v1-0123456789abcdef0123456789abcdef). ";
  while (brief.size() < 64 * 1024) brief += "Warm café light, 35mm, \"hero\" framing; slow push in. ";
  brief.resize(64 * 1024);
  return Json{{"brief", brief}, {"scene", i}, {"tags", {"warm", "hero", "35mm"}}, {"dry_run", false}};
}

// One round of `calls` through the product's slot, its tools answered by `dispatch`.
class RoundRig {
 public:
  RoundRig(agent::BuiltinDispatch dispatch, std::vector<Json> arguments,
           std::size_t pool_threads = 64, bool chat_sinks = false)
      : pool_({.name = "bench-block", .base_threads = 0, .max_threads = pool_threads}) {
    zorv::bench::bench_root();
    agent::TurnToolServices services;
    services.env.blocking = &pool_;
    services.env.dispatch = std::move(dispatch);
    slot_ = agent::agent_turn_tool_slot(std::move(services));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string name = "mcp__zorv-canvas__step_" + std::to_string(i);
      orchestrator::McpToolTarget target;
      target.server = "zorv-canvas";
      target.url = "builtin://zorv-canvas";
      target.tool = "step_" + std::to_string(i);
      tools_.targets[name] = target;
      reply_.tool_calls.push_back(
          llm::ToolCall{"call_" + std::to_string(i), name, types::FreeJson(arguments[i])});
    }
    sinks_.on_tool_event = [](const chat::ToolCallEvent& e) { benchmark::DoNotOptimize(e); };
    chat_sinks_ = chat_sinks;
  }
  ~RoundRig() { pool_.shutdown(); }

  void run() {
    // The chat turn's sinks as the chat command makes them, on a handle without a window.
    if (chat_sinks_)
      sinks_ = orchestrator::chat_turn_sinks(shell::AppHandle(), "ws-bench", std::string("req-bench"),
                                             std::make_shared<orchestrator::ChatToolEvents>());
    std::vector<Json> working;
    orchestrator::ToolRoundCounters counters;
    std::vector<orchestrator::ToolOutcome> outcomes;
    auto ledger = orchestrator::in_memory_tool_ledger();
    orchestrator::ToolRoundContext round{inputs_,  sinks_,    tools_,   reply_,
                                         working,  counters,  outcomes, *ledger,
                                         account_boundary::generation(), "bench/model",
                                         0,        0,         abandon_.token()};
    slot_->run_round(orch_, round);
    if (counters.completed != std::min(reply_.tool_calls.size(), agent::kMaxToolCallsPerRound))
      std::abort();
    benchmark::DoNotOptimize(working);
  }

 private:
  runtime::ThreadPool pool_;
  std::shared_ptr<const orchestrator::TurnToolSlot> slot_;
  orchestrator::Orchestrator orch_;
  orchestrator::TurnInputs inputs_;
  orchestrator::TurnSinks sinks_;
  orchestrator::TurnTools tools_;
  llm::StreamResult reply_;
  CancelSource abandon_;
  bool chat_sinks_ = false;
};

std::expected<Json, AppError> answer_text(std::string text) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})}};
}

agent::BuiltinDispatch slow_dispatch() {
  return [](std::string_view, std::string_view, Json, std::uint64_t,
            std::optional<orchestrator::DesignModelContext>, const CancelToken&) {
    std::this_thread::sleep_for(kSlowTool);
    return answer_text("done");
  };
}
agent::BuiltinDispatch instant_dispatch() {
  return [](std::string_view, std::string_view, Json, std::uint64_t,
            std::optional<orchestrator::DesignModelContext>,
            const CancelToken&) { return answer_text("done"); };
}

std::vector<Json> small_args() { return std::vector<Json>(kCalls, Json{{"x", 1}}); }
std::vector<Json> big_args() {
  std::vector<Json> out;
  for (std::size_t i = 0; i < kCalls; ++i) out.push_back(args_64k(i));
  return out;
}

// What the round does for one call besides running it, in its order: hash, argument text,
// started event, tool.before summary, displayed result, finished event, tool.after summary.
void own_work_for_one_call(const Json& arguments, const std::string& result) {
  const std::string hash = agent::tool_ledger::hash_args(arguments);
  chat::ToolCallFacts facts{"call_0", "zorv-canvas", "step_0",
                            orchestrator::redact_secrets(json::dump_compact(arguments)), 1};
  const chat::ToolCallEvent started = chat::tool_call_started(facts);
  const std::string before = orchestrator::summarize_text(facts.args_text, chat::kArgsSummaryChars);
  const std::string shown =
      orchestrator::redact_secrets(orchestrator::unwrap_tool_result_for_display(result));
  const chat::ToolCallEvent finished =
      chat::tool_call_finished(facts, shown, false, false, std::chrono::nanoseconds(1'000'000));
  const std::string after = orchestrator::summarize_text(shown, chat::kResultSummaryChars);
  benchmark::DoNotOptimize(hash);
  benchmark::DoNotOptimize(started);
  benchmark::DoNotOptimize(before);
  benchmark::DoNotOptimize(finished);
  benchmark::DoNotOptimize(after);
}

const std::string& bench_result_text() {
  static const std::string text =
      orchestrator::wrap_tool_result("zorv-canvas", "{\"saved\":true,\"notes\":" + std::string(2000, 'n') + "}");
  return text;
}

void BM_RoundOf32Slow(benchmark::State& state) {
  RoundRig rig(slow_dispatch(), small_args());
  for (auto _ : state) rig.run();
}
BENCHMARK(BM_RoundOf32Slow)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OwnWorkOneCall64K(benchmark::State& state) {
  const Json arguments = args_64k(0);
  for (auto _ : state) own_work_for_one_call(arguments, bench_result_text());
}
BENCHMARK(BM_OwnWorkOneCall64K)->Unit(benchmark::kMicrosecond);

void BM_RoundOf32Instant64K(benchmark::State& state) {
  RoundRig rig(instant_dispatch(), big_args());
  for (auto _ : state) rig.run();
  state.counters["per_call_us"] = benchmark::Counter(
      static_cast<double>(kCalls), benchmark::Counter::kIsIterationInvariantRate |
                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_RoundOf32Instant64K)->UseRealTime()->Unit(benchmark::kMillisecond);

std::size_t process_threads_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  return 0;
}

void BM_ThreadPeak200(benchmark::State& state) {
  for (auto _ : state) {
    RoundRig rig(slow_dispatch(), std::vector<Json>(200, Json{{"x", 1}}), 128);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{0};
    std::thread sampler([&] {
      while (!done.load()) {
        peak.store(std::max(peak.load(), process_threads_now()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const std::size_t before = process_threads_now();
    rig.run();
    done.store(true);
    sampler.join();
    state.counters["threads_before"] = static_cast<double>(before);
    state.counters["threads_peak"] = static_cast<double>(peak.load());
  }
}
BENCHMARK(BM_ThreadPeak200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void per_call_ratio(benchmark::State& state, std::size_t calls) {
  RoundRig measured(instant_dispatch(), std::vector<Json>(calls, Json{{"x", 1}}), 64, true);
  RoundRig yardstick(instant_dispatch(), std::vector<Json>(32, Json{{"x", 1}}), 64, true);
  measured.run();  // the pool's threads start here
  yardstick.run();
  const auto per_call = [](RoundRig& rig, std::size_t n) {
    return zorv::bench::seconds_of([&] { rig.run(); }) / static_cast<double>(n);
  };
  zorv::bench::run_paired(state, [&] { return per_call(measured, calls); },
                          [&] { return per_call(yardstick, 32); });
  state.counters[calls == 128 ? "per_call_ratio_128_vs_32" : "per_call_ratio_2000_vs_32"] =
      state.counters["ratio"];
}

void BM_PerCallRatio(benchmark::State& state) { per_call_ratio(state, 128); }
BENCHMARK(BM_PerCallRatio)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PerCallRatio2000(benchmark::State& state) { per_call_ratio(state, 2000); }
BENCHMARK(BM_PerCallRatio2000)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

double turn_tools_bench_median(std::vector<double> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

template <class Fn>
double turn_tools_bench_ms(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_Targets(benchmark::State& state) {
  for (auto _ : state) {
    RoundRig slow(slow_dispatch(), small_args());
    slow.run();  // the pool's threads start here
    std::vector<double> rounds;
    for (int i = 0; i < 5; ++i) rounds.push_back(turn_tools_bench_ms([&] { slow.run(); }));
    state.counters["round_of_32_vs_200ms"] =
        turn_tools_bench_median(rounds) / std::chrono::duration<double, std::milli>(kSlowTool).count();

    const Json arguments = args_64k(0);
    std::vector<double> calls;
    for (int i = 0; i < 201; ++i)
      calls.push_back(turn_tools_bench_ms([&] { own_work_for_one_call(arguments, bench_result_text()); }));
    state.counters["own_work_ms_median"] = turn_tools_bench_median(calls);
  }
}
BENCHMARK(BM_Targets)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv


BENCHMARK_MAIN();
