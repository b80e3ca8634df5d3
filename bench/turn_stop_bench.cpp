// How soon an agent turn ends after the user's stop, from the moment the stop flag is set to the
// moment Orchestrator::run_turn returns, in two shapes of the same turn, in the same run:
//   streaming: the model streams a word every 10 ms (for a minute, longer than any case) and
//     the stop lands once words have reached the chat sink; the reading loop looks at the flag
//     at every chunk and every 500-ms tick, so the bound is one tick, 500 ms.
//   tools: the model's reply asks for 8 built-in tool calls whose tools run on the blocking pool
//     until they are released (a minute at most), and the stop lands once all 8 have started;
//     the round's watcher notices the flag within 250 ms and the turn ends at the next round's
//     stop check, so the bound is 250 ms.
// Each stop lands 20 to 519 ms after the words or the tools have begun (the same delays for both
// shapes), so that it meets every phase of the two looks. BM_StopLatency runs each shape 15
// times and reports the medians (stream_ms, tools_ms), the largest (stream_max_ms,
// tools_max_ms), the ratio of the medians (tools_over_stream) and both bounds (stream_bound_ms,
// tools_bound_ms) as counters.
// Run: build/release/turn_stop_bench

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agent/turn_tools.hpp"
#include "bench_root.hpp"
#include "core/cancel.hpp"
#include "hooks/turn_hook_context.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "loopback_http.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/tool_layer.hpp"
#include "orchestrator/turn.hpp"
#include "platform/runtime.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kCalls = 8;
constexpr int kRuns = 15;

std::string sse(const Json& event) { return "data: " + event.dump() + "\n\n"; }

// The loopback provider: a reply of tool calls while the request offers tools and holds no tool
// result, else a word every 10 ms until the client goes or a minute has passed.
class StopModel {
 public:
  StopModel() {
    http_.server.Post(R"(.*/chat/completions)", [](const httplib::Request& req, httplib::Response& res) {
      const Json body = Json::parse(req.body, nullptr, false);
      bool offered = false;
      bool answered = false;
      if (body.is_object()) {
        offered = body.contains("tools") && !body["tools"].empty();
        for (const Json& m : body.value("messages", Json::array())) answered = answered || m.value("role", "") == "tool";
      }
      if (offered && !answered) {
        Json calls = Json::array();
        for (std::size_t i = 0; i < kCalls; ++i) {
          calls.push_back({{"index", i}, {"id", "call_" + std::to_string(i)}, {"type", "function"},
                           {"function", {{"name", "mcp__zorv-canvas__step_" + std::to_string(i)}, {"arguments", "{}"}}}});
        }
        std::string out = sse({{"choices", Json::array({{{"delta", {{"tool_calls", calls}}}}})}});
        out += sse({{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}})}});
        out += "data: [DONE]\n\n";
        res.set_content(out, "text/event-stream");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
        const std::string word = sse({{"choices", Json::array({{{"delta", {{"content", "word "}}}}})}});
        for (int i = 0; i < 6000; ++i) {
          if (!sink.write(word.data(), word.size())) return false;
          std::this_thread::sleep_for(10ms);
        }
        sink.done();
        return true;
      });
    });
    http_.start();
  }
  std::string base() const { return http_.url() + "/v1"; }

 private:
  bench::LoopbackHttp http_;
};

// The product's tool round, offered the 8 built-in tools in the tools shape and none otherwise.
class StopSlot final : public orchestrator::TurnToolSlot {
 public:
  StopSlot(std::shared_ptr<const orchestrator::TurnToolSlot> product, const std::atomic<bool>& with_tools)
      : product_(std::move(product)), with_tools_(with_tools) {
    for (std::size_t i = 0; i < kCalls; ++i) {
      const std::string name = "mcp__zorv-canvas__step_" + std::to_string(i);
      orchestrator::McpToolTarget target;
      target.server = "zorv-canvas";
      target.url = "builtin://zorv-canvas";
      target.tool = "step_" + std::to_string(i);
      tools_.targets[name] = target;
      tools_.defs.push_back(llm::ToolDef{name, "A step.", types::FreeJson(Json{{"type", "object"}})});
    }
  }
  orchestrator::TurnTools gather(const orchestrator::Orchestrator&, const orchestrator::TurnInputs&,
                                 std::string&) const override {
    return with_tools_.load() ? tools_ : orchestrator::TurnTools{};
  }
  void run_round(const orchestrator::Orchestrator& o, orchestrator::ToolRoundContext& round) const override {
    product_->run_round(o, round);
  }

 private:
  std::shared_ptr<const orchestrator::TurnToolSlot> product_;
  const std::atomic<bool>& with_tools_;
  orchestrator::TurnTools tools_;
};

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_StopLatency(benchmark::State& state) {
  bench::bench_root();
  workspace::install_settings_services();
  Json doc = Json::parse(types::settings_file_text(types::Settings{}));
  doc["ai_provider"] = "openai";
  std::ofstream(bench::bench_root() / "settings.json") << doc.dump(2);
  StopModel model;
  llm::BaseTable bases;
  for (llm::Provider p : llm::kProviders) bases[p] = model.base();
  llm::set_default_bases(bases);

  runtime::ThreadPool pool({.name = "bench-block", .base_threads = 0, .max_threads = 64});
  std::atomic<std::size_t> started{0};
  std::atomic<bool> release{false};
  agent::TurnToolServices services;
  services.env.blocking = &pool;
  services.env.dispatch = [&](std::string_view, std::string_view, Json, std::uint64_t,
                              std::optional<orchestrator::DesignModelContext>,
                              const CancelToken& token) -> std::expected<Json, AppError> {
    started.fetch_add(1);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!release.load() && !token.is_cancelled() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", "done"}}})}};
  };
  std::atomic<bool> with_tools{false};
  orchestrator::Orchestrator orch;
  orch.set_turn_tool_slot(std::make_shared<StopSlot>(agent::agent_turn_tool_slot(std::move(services)), with_tools));

  std::atomic<std::size_t> words{0};
  orchestrator::TurnSinks sinks;
  sinks.on_chunk = [&](const llm::StreamChunk&) { words.fetch_add(1); };

  // One turn, stopped `delay` after its words or its tools have begun; answers the milliseconds
  // from the stop to its end.
  const auto stopped_turn = [&](bool tools, std::chrono::milliseconds delay) -> double {
    with_tools = tools;
    started = 0;
    words = 0;
    release = false;
    orchestrator::TurnInputs in;
    in.key = "sk-bench";
    in.message = "work on the board";
    in.model = "openai/gpt-5.6-luna";
    in.hook_ctx = std::make_shared<hooks::TurnHookContext>("req-stop", Json::object());
    in.cancel = std::make_shared<std::atomic<bool>>(false);
    std::chrono::steady_clock::time_point stop_at;
    std::thread stopper([&] {
      while (tools ? started.load() < kCalls : words.load() < 3) std::this_thread::sleep_for(100us);
      std::this_thread::sleep_for(delay);
      stop_at = std::chrono::steady_clock::now();
      in.cancel->store(true);
    });
    auto outcome = orch.run_turn(in, sinks, CancelToken::never());
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    release = true;
    if (!outcome) state.SkipWithError("abandoned");
    return std::chrono::duration<double, std::milli>(ended - stop_at).count();
  };

  std::vector<double> stream_ms;
  std::vector<double> tools_ms;
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      // Stops that land at every phase of the 250-ms and 500-ms looks, the same for both shapes.
      const auto delay = std::chrono::milliseconds(20 + (i * 37) % 500);
      stream_ms.push_back(stopped_turn(false, delay));
      tools_ms.push_back(stopped_turn(true, delay));
    }
  }
  const double s = median_ms(stream_ms);
  const double t = median_ms(tools_ms);
  state.counters["stream_ms"] = s;
  state.counters["tools_ms"] = t;
  state.counters["tools_over_stream"] = t / s;
  state.counters["stream_bound_ms"] = 500;
  state.counters["tools_bound_ms"] = 250;
  state.counters["stream_max_ms"] = *std::max_element(stream_ms.begin(), stream_ms.end());
  state.counters["tools_max_ms"] = *std::max_element(tools_ms.begin(), tools_ms.end());
  pool.shutdown();
  llm::set_default_bases(std::nullopt);
}
BENCHMARK(BM_StopLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorv

BENCHMARK_MAIN();
