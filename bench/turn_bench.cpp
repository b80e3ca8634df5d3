// A whole agent turn whose reply is 2 MB of streamed text, from a loopback provider through
// Orchestrator::run_turn to the chat sink ("chat-stream" events on the shell's emitter, one
// window listening), against the language-model client streaming the same reply to a bare
// callback, both in the same run.
// Target: the turn at most 1.2x the bare stream's time.
//
// The loopback provider (loopback_model.hpp) answers every request with the same OpenAI-style
// event stream (2,048 events of 1,024 characters) and closes the connection.
// Run: build/release/turn_bench

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "loopback_model.hpp"
#include "hooks/turn_hook_context.hpp"
#include "llm/client.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "orchestrator/chat_sinks.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/turn.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace {

using Json = nlohmann::json;

constexpr std::size_t kEvents = 2048;
constexpr std::size_t kEventChars = 1024;

std::string reply_stream() {
  std::string out;
  const std::string piece(kEventChars, 'a');
  for (std::size_t i = 0; i < kEvents; ++i) {
    const Json e = {{"choices", Json::array({{{"delta", {{"content", piece}}}}})}};
    out += "data: " + e.dump() + "\n\n";
  }
  out += "data: " + Json{{"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "stop"}}})}}.dump() +
         "\n\ndata: [DONE]\n\n";
  return out;
}

// The data root, the settings naming the provider, every provider's address on the responder.
zorv::bench::LoopbackModel& provider() {
  static zorv::bench::LoopbackModel* r = [] {
    const auto& root = zorv::bench::bench_root();
    zorv::workspace::install_settings_services();
    Json doc = Json::parse(zorv::types::settings_file_text(zorv::types::Settings{}));
    doc["ai_provider"] = "openai";
    std::ofstream(root / "settings.json") << doc.dump(2);
    auto* responder = new zorv::bench::LoopbackModel(
        [body = reply_stream()](std::string_view) -> std::string_view { return body; });
    zorv::llm::BaseTable bases;
    for (zorv::llm::Provider p : zorv::llm::kProviders) bases[p] = responder->base();
    zorv::llm::set_default_bases(bases);
    return responder;
  }();
  return *r;
}

const std::vector<Json>& bench_messages() {
  static const std::vector<Json> m = {Json{{"role", "user"}, {"content", "write at length"}}};
  return m;
}

void BM_ClientToBareCallback(benchmark::State& state) {
  provider();
  const zorv::llm::LlmClient client;
  std::size_t bytes = 0;
  for (auto _ : state) {
    zorv::llm::StreamOptions options;
    options.on_chunk = [&](const zorv::llm::StreamChunk& c) { bytes += c.content.size(); };
    auto r = zorv::llm::stream_chat_with_tool_deltas(client, "sk-bench", "openai/gpt-5.6-luna", "system",
                                                     bench_messages(), {}, options, 0.2F,
                                                     zorv::llm::Provider::OpenAI);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->content.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_TurnToChatSink(benchmark::State& state) {
  provider();
  zorv::runtime::Runtime rt;
  zorv::shell::Application app(rt);
  auto window = app.create_window(zorv::shell::WindowConfig{});
  std::atomic<std::size_t> delivered{0};
  window->listen("chat-stream", [&](std::string_view, std::string_view payload) { delivered += payload.size(); });
  std::thread loop([&] { rt.loop().run(); });
  const zorv::orchestrator::Orchestrator orchestrator;
  const auto events = std::make_shared<zorv::orchestrator::ChatToolEvents>();
  const zorv::orchestrator::TurnSinks sinks =
      zorv::orchestrator::chat_turn_sinks(app.handle(), "ws-bench", std::string("req-bench"), events);
  zorv::orchestrator::TurnInputs in;
  in.key = "sk-bench";
  in.message = "write at length";
  in.model = "openai/gpt-5.6-luna";
  in.hook_ctx = std::make_shared<zorv::hooks::TurnHookContext>("req-bench", Json::object());
  for (auto _ : state) {
    auto outcome = orchestrator.run_turn(in, sinks, zorv::CancelToken::never());
    if (!outcome || !*outcome) {
      state.SkipWithError(outcome ? outcome->error().message().c_str() : "abandoned");
      break;
    }
    benchmark::DoNotOptimize((*outcome)->reply.content.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered.load()));
  rt.loop().quit(0);
  loop.join();
  rt.shutdown();
}

}  // namespace

BENCHMARK(BM_ClientToBareCallback)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TurnToChatSink)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
