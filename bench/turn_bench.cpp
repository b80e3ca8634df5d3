// A whole agent turn whose reply is 2 MB of streamed text, from a loopback provider through
// Orchestrator::run_turn to the chat sink ("chat-stream" events on the shell's emitter, one
// window listening), against the language-model client streaming the same reply to a bare
// callback, both in the same run.
// Target: the turn at most 1.2x the bare stream's time.
//
// The loopback provider is a small HTTP/1.1 responder of this program that answers every request
// with the same OpenAI-style event stream (2,048 events of 1,024 characters) and closes the
// connection. Run: build/release/turn_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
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

class StreamResponder {
 public:
  StreamResponder() : body_(reply_stream()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StreamResponder() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    }
  }
  // Reads the head and the body it announces, then answers and lets the connection close.
  void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t need = std::string::npos;
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos && need == std::string::npos) {
        std::size_t length = 0;
        std::string head = in.substr(0, end);
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (const auto at = head.find("content-length:"); at != std::string::npos)
          length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
        need = end + 4 + length;
      }
      if (need != std::string::npos && in.size() >= need) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n"
                      "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
    std::string_view rest = out;
    while (!rest.empty()) {
      const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

// The data root, the settings naming the provider, every provider's address on the responder.
StreamResponder& provider() {
  static StreamResponder* r = [] {
    const auto& root = zorv::bench::bench_root();
    zorv::workspace::install_settings_services();
    Json doc = Json::parse(zorv::types::settings_file_text(zorv::types::Settings{}));
    doc["ai_provider"] = "openai";
    std::ofstream(root / "settings.json") << doc.dump(2);
    auto* responder = new StreamResponder();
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
