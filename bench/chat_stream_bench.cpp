// The set-up of a project chat turn on the large project of large_project.hpp: from the entry of
// `chat_stream` until its model request has reached a loopback provider (admission, recovery
// lease, provider and key, scope, memory entities, session identity, context prefix, project
// digest, system prompt, the turn's tools and the request itself), against
// `resolve_session_identity`, `assemble_context_prefix` and `project_section_digest` on the same
// inputs, both in the same run.
// Target: the set-up at most 1.5x the time of the three.
//
// The application is arranged as start-up arranges it: the services installed, the managed
// orchestrator and memory engine, a runtime with one window listening to the events; each turn
// runs as a task of the worker pool, like the command. The settings name OpenAI with its base
// address on the loopback provider (loopback_model.hpp); the key comes from OPENAI_API_KEY. The
// provider notes the moment a turn's request has been read, then answers with a one-line reply
// and the turn ends; only entry-to-request is timed (manual time). The post-turn learning call
// is answered "[]" and waited for between iterations, so nothing of one turn runs during the
// next. BM_ProjectChatSetUp runs the three beside the turn in each iteration, as a worker-pool
// task like the turn, and reports their mean time (parts_ms), the ratio of the two totals
// (ratio, the figure of the target), and the fastest iteration of each with their ratio
// (best_ms, parts_best_ms, best_ratio), which a busy machine disturbs least.
// Before timing, one turn checks that its request carries exactly the digest, the prefix and the
// message that the three produce.
//
// Each reader of the project's board parses its 10,000 items of over 1 KB each into a growing
// vector, so the figures depend much on what first touches of fresh memory cost on the machine;
// with the allocator told to keep freed memory they show the work alone:
//   GLIBC_TUNABLES=glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=4294967296
//
// BM_LongReply streams a 5 MB reply (content deltas of the argument's size in bytes, plain prose
// with hedges, numbers and names but no claims of work done, so the final reply check reads all
// of it) through the same project chat turn, against libcurl reading the same loopback stream
// and against the floor of any streamed reply: libcurl reading the same stream, each piece split
// into lines, each event parsed once with the strict reader (json::parse_value) and its text
// emitted as one "chat-stream" event through the application to the same window.
// All are timed from the moment the provider has read the request: curl to the last byte of the
// stream (curl_ms), the floor to the window's receipt of its last delta (floor_ms), the turn to
// the window's receipt of its last content delta (delta_ms) and of the final "agent-done" event
// (final_ms); medians of 5, the three side by side in each round, with the ratios to the floor
// delta_ratio and final_ratio (targets: at most 1.5 and 2) and, for context, to curl
// (delta_vs_curl, final_vs_curl).
//
// The data root is a fresh folder under $ZORV_BENCH_DIR, else $TMPDIR, else /tmp.
// Run: build/release/chat_stream_bench

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "bench_root.hpp"
#include "large_project.hpp"
#include "loopback_model.hpp"

#include "agent/agent_stream.hpp"
#include "agent/turn_tools.hpp"
#include "app/chat_context.hpp"
#include "app/chat_learning.hpp"
#include "app/chat_stream.hpp"
#include "app/dispatcher.hpp"
#include "app/services.hpp"
#include "app/session_identity.hpp"
#include "app/startup.hpp"
#include "chat/chat_request.hpp"
#include "memory/engine.hpp"
#include "orchestrator/chat_sinks.hpp"
#include "orchestrator/orchestrator.hpp"
#include "platform/runtime.hpp"
#include "json/json.hpp"
#include "platform/shell.hpp"
#include "types/settings.hpp"

namespace {

using Json = nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kChatBenchMessage =
    "Which of the approved shots should open the carousel?";
constexpr std::string_view kChatBenchModel = "gpt-6";

std::string one_line_stream(std::string_view content) {
  const Json delta = {{"choices", Json::array({{{"delta", {{"content", std::string(content)}}}}})}};
  const Json stop = {
      {"choices", Json::array({{{"delta", Json::object()}, {"finish_reason", "stop"}}})},
      {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 3}}}};
  return "data: " + delta.dump() + "\n\ndata: " + stop.dump() + "\n\ndata: [DONE]\n\n";
}

// A long reply as chat-completions deltas of `delta_bytes` of content each (the last may be
// shorter): 5 MB of plain ASCII prose without quotes or backslashes, so a delta's JSON text is
// its content as written.
constexpr std::size_t kLongReplyBytes = 5u << 20;

std::string long_reply_stream(std::size_t delta_bytes) {
  static constexpr std::string_view kSentences[] = {
      "The carousel opens on the harbor at dawn and cuts to the net loft. ",
      "Slide 4 could take the warmer grade, although the cooler one reads better on a phone. ",
      "I would keep the 35mm frame for the pier; the crane move needs a location first. ",
      "Amber Pier and Salt Light share a palette, so the sequence stays calm. ",
      "If you want a bolder cover, the close-up of the ropes is the strongest option. ",
      "Unfortunately the night frames are noisy at 6400 ISO and will need a pass. ",
  };
  std::string content;
  content.reserve(kLongReplyBytes + 128);
  for (std::size_t i = 0; content.size() < kLongReplyBytes; ++i) {
    content += kSentences[i % std::size(kSentences)];
  }
  content.resize(kLongReplyBytes);
  std::string out;
  out.reserve(kLongReplyBytes * 2);
  for (std::size_t at = 0; at < content.size(); at += delta_bytes) {
    out += "data: {\"choices\":[{\"delta\":{\"content\":\"";
    out.append(content, at, delta_bytes);
    out += "\"}}]}\n\n";
  }
  out += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}],"
         "\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":1300000}}\n\n"
         "data: [DONE]\n\n";
  return out;
}

// What the window has received of a long turn: content bytes of "chat-stream" events, when they
// reached the whole reply, when "agent-done" came.
class LongReplyWatch {
 public:
  void reset(std::size_t expected) {
    const std::lock_guard lock(mutex_);
    expected_ = expected;
    received_ = 0;
    last_delta_.reset();
    final_.reset();
  }
  void note(std::string_view name, std::string_view payload) {
    const SteadyTime now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    if (expected_ == 0) return;
    if (name == zorv::orchestrator::kChatStreamEvent) {
      if (payload.find("\"chunkType\":\"content\"") == std::string_view::npos) return;
      static constexpr std::string_view kKey = "\"content\":\"";
      const auto at = payload.find(kKey);
      const auto end = at == std::string_view::npos ? at : payload.find('"', at + kKey.size());
      if (end == std::string_view::npos) return;
      received_ += end - at - kKey.size();
      if (received_ >= expected_ && !last_delta_) last_delta_ = now;
    } else if (name == zorv::agent::agent_stream::kSubagentEvent &&
               payload.find("\"agent-done\"") != std::string_view::npos) {
      final_ = now;
    }
  }
  std::optional<SteadyTime> last_delta() const {
    const std::lock_guard lock(mutex_);
    return last_delta_;
  }
  std::optional<SteadyTime> final_event() const {
    const std::lock_guard lock(mutex_);
    return final_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t expected_ = 0;
  std::size_t received_ = 0;
  std::optional<SteadyTime> last_delta_;
  std::optional<SteadyTime> final_;
};

// When the turn's request was read, and how many requests a turn sent; on demand, the first
// request's text.
class TurnArrivals {
 public:
  void note(std::string_view request) {
    const SteadyTime now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    if (!first_) {
      first_ = now;
      if (keep_) kept_ = request;
    }
    ++count_;
  }
  void reset(bool keep_request) {
    const std::lock_guard lock(mutex_);
    first_.reset();
    count_ = 0;
    keep_ = keep_request;
    kept_.clear();
  }
  std::string kept() const {
    const std::lock_guard lock(mutex_);
    return kept_;
  }
  std::optional<SteadyTime> first() const {
    const std::lock_guard lock(mutex_);
    return first_;
  }
  int count() const {
    const std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<SteadyTime> first_;
  int count_ = 0;
  bool keep_ = false;
  std::string kept_;
};

// The three on the inputs the turn gives them: a project chat of the large project, whose
// client is known, with no Home focus.
struct ChatBenchParts {
  std::optional<std::string> identity;
  std::optional<std::string> prefix;
  std::string digest;
};

ChatBenchParts digest_prefix_identity() {
  const std::string project = zorv::bench::kLargeProject;
  ChatBenchParts out;
  out.identity = zorv::app::resolve_session_identity(project, false, std::nullopt);
  out.prefix = zorv::app::assemble_context_prefix(
      false, std::string(zorv::bench::kLargeOrg), std::nullopt, out.identity,
      std::string(zorv::bench::kLargeClient), {}, std::string(kChatBenchMessage), project);
  out.digest = zorv::app::project_section_digest(project);
  return out;
}

// The running application of this program, built once and taken down after the benchmarks.
struct ChatBenchApp {
  TurnArrivals arrivals;
  std::string turn_reply = one_line_stream("Done.");
  std::string learning_reply = one_line_stream("[]");
  // While not empty, the turn's answer; GET requests (curl's) are answered with it as well.
  std::string long_reply;
  LongReplyWatch watch;
  zorv::bench::LoopbackModel model{[this](std::string_view request) -> std::string_view {
    if (request.find("Exchange to analyze") != std::string_view::npos) return learning_reply;
    arrivals.note(request);
    return long_reply.empty() ? std::string_view(turn_reply) : std::string_view(long_reply);
  }};
  zorv::runtime::Runtime rt;
  std::optional<zorv::shell::Application> app;
  std::shared_ptr<zorv::shell::Window> window;
  std::thread loop;
  zorv::app::Context context;
  std::uint64_t turns = 0;

  ChatBenchApp() {
    const auto& root = zorv::bench::bench_root();
    Json doc = Json::parse(zorv::types::settings_file_text(zorv::types::Settings{}));
    doc["active_org_id"] = zorv::bench::kLargeOrg;
    doc["ai_provider"] = "openai";
    doc["provider_base_urls"] = {{"openai", model.base() + "/v1"}};
    std::ofstream(root / "settings.json") << doc.dump(2);
    ::setenv("OPENAI_API_KEY", "sk-bench-0000000000000000", 1);

    zorv::app::install_services();
    zorv::bench::prepare_large_project();

    app.emplace(rt);
    window = app->create_window(zorv::shell::WindowConfig{"main", {1, 1}, {1, 1}, false});
    window->listen("", [this](std::string_view name, std::string_view payload) {
      benchmark::DoNotOptimize(payload.size());
      watch.note(name, payload);
    });
    loop = std::thread([this] { rt.loop().run(); });
    context.app_handle = std::make_shared<zorv::shell::AppHandle>(app->handle());
    zorv::app::StartupHooks hooks = zorv::app::default_startup_hooks();
    hooks.register_managed_state(*app, context);
    if (hooks.set_run_signals_app_handle) hooks.set_run_signals_app_handle(app->handle());
  }

  // Takes the application down as the instance does at exit.
  ~ChatBenchApp() {
    rt.loop().quit(0);
    loop.join();
    window.reset();
    app.reset();
    zorv::agent::join_detached_tool_tasks();
    zorv::app::shutdown_learning_tasks();
    rt.shutdown();
  }

  zorv::chat::ChatRequest request() {
    zorv::chat::ChatRequest r;
    r.workspace_id = zorv::bench::kLargeProject;
    r.project_created_at = zorv::bench::kLargeProjectCreatedAt;
    r.org_id = zorv::bench::kLargeOrg;
    r.turn_kind = zorv::chat::ChatTurnKind::User;
    r.message = std::string(kChatBenchMessage);
    r.user_request = r.message;
    r.model = std::string(kChatBenchModel);
    r.request_id = "bench-" + std::to_string(++turns);
    r.thread_id = "general";
    return r;
  }

  // One turn as a worker-pool task; the time from the entry of chat_stream to the arrival of its
  // request, or the turn's error.
  std::expected<std::chrono::nanoseconds, std::string> timed_turn(bool keep_request = false) {
    arrivals.reset(keep_request);
    const zorv::chat::ChatRequest r = request();
    auto done = zorv::runtime::submit(rt.workers(), [this, &r] {
      const auto* orchestrator =
          static_cast<const zorv::orchestrator::Orchestrator*>(context.orchestrator.get());
      const auto* engine =
          static_cast<const zorv::memory::MemoryEngine*>(context.memory_engine.get());
      const SteadyTime entry = std::chrono::steady_clock::now();
      auto message = zorv::app::chat_stream(app->handle(), *orchestrator, *engine, r);
      return std::pair{entry, std::move(message)};
    });
    auto [entry, message] = done.get();
    zorv::app::wait_learning_tasks_for_testing();
    if (!message) return std::unexpected(message.error().message());
    const auto arrived = arrivals.first();
    if (!arrived || arrivals.count() != 1)
      return std::unexpected("the turn sent " + std::to_string(arrivals.count()) + " requests");
    return std::chrono::duration_cast<std::chrono::nanoseconds>(*arrived - entry);
  }

  // The three as a worker-pool task, on the same kind of thread as the turn; their time.
  std::chrono::nanoseconds timed_parts() {
    auto done = zorv::runtime::submit(rt.workers(), [] {
      const SteadyTime start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(digest_prefix_identity());
      return std::chrono::steady_clock::now() - start;
    });
    return std::chrono::duration_cast<std::chrono::nanoseconds>(done.get());
  }
};

ChatBenchApp*& chat_bench_app_slot() {
  static ChatBenchApp* app = nullptr;
  return app;
}

ChatBenchApp& chat_bench_app() {
  ChatBenchApp*& app = chat_bench_app_slot();
  if (!app) app = new ChatBenchApp();
  return *app;
}

// The last user message of a model request (head and body).
std::string chat_bench_user_message(std::string_view request) {
  const auto at = request.find("\r\n\r\n");
  if (at == std::string_view::npos) return {};
  const Json body = Json::parse(request.substr(at + 4), nullptr, false);
  std::string user;
  if (!body.is_object() || !body.contains("messages")) return user;
  for (const Json& m : body["messages"]) {
    if (m.value("role", "") == "user" && m["content"].is_string()) user = m["content"];
  }
  return user;
}

// One turn whose request must carry the three's texts: the digest, then the prefix, then the
// message. Otherwise the two sides would not measure the same work.
std::optional<std::string> chat_bench_request_mismatch(ChatBenchApp& bench) {
  const auto turn = bench.timed_turn(true);
  if (!turn) return turn.error();
  const ChatBenchParts parts = digest_prefix_identity();
  if (!parts.prefix) return "the project chat has no context prefix";
  const std::string want =
      parts.digest + "\n\n" + *parts.prefix + "\n\n" + std::string(kChatBenchMessage);
  const std::string sent = chat_bench_user_message(bench.arrivals.kept());
  if (sent != want) {
    return "the turn's message differs from the digest, prefix and message (" +
           std::to_string(sent.size()) + " against " + std::to_string(want.size()) + " bytes)";
  }
  return std::nullopt;
}

void BM_ProjectChatSetUp(benchmark::State& state) {
  ChatBenchApp& bench = chat_bench_app();
  if (const auto mismatch = chat_bench_request_mismatch(bench)) {
    state.SkipWithError(mismatch->c_str());
    return;
  }
  double chat_seconds = 0;
  double parts_seconds = 0;
  double chat_best = 0;
  double parts_best = 0;
  for (auto _ : state) {
    const auto turn = bench.timed_turn();
    if (!turn) {
      state.SkipWithError(turn.error().c_str());
      return;
    }
    const double chat = std::chrono::duration<double>(*turn).count();
    const double parts = std::chrono::duration<double>(bench.timed_parts()).count();
    state.SetIterationTime(chat);
    chat_seconds += chat;
    parts_seconds += parts;
    chat_best = chat_best > 0 ? std::min(chat_best, chat) : chat;
    parts_best = parts_best > 0 ? std::min(parts_best, parts) : parts;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["parts_ms"] = parts_seconds * 1000.0 / n;
  state.counters["ratio"] = parts_seconds > 0 ? chat_seconds / parts_seconds : 0;
  state.counters["best_ms"] = chat_best * 1000.0;
  state.counters["parts_best_ms"] = parts_best * 1000.0;
  state.counters["best_ratio"] = parts_best > 0 ? chat_best / parts_best : 0;
}
BENCHMARK(BM_ProjectChatSetUp)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(10.0);

// What libcurl hands over of the long reply: its size, and with `emit` set, the reply's events
// taken as the floor takes them.
struct LongReplySink {
  std::size_t bytes = 0;
  const zorv::shell::AppHandle* emit = nullptr;
  std::string carry;  // the unfinished line
  std::size_t events = 0;

  // One event: parsed once, its text sent to the window as the turn's sink sends it.
  void event(std::string_view payload) {
    auto parsed = zorv::json::parse_value(payload);
    if (!parsed) return;
    ++events;
    const auto choices = parsed->find("choices");
    if (choices == parsed->end() || !choices->is_array() || choices->empty()) return;
    const auto delta = (*choices)[0].find("delta");
    if (delta == (*choices)[0].end() || !delta->is_object()) return;
    const auto content = delta->find("content");
    if (content == delta->end() || !content->is_string()) return;
    emit->emit(zorv::orchestrator::kChatStreamEvent,
               Json{{"workspaceId", zorv::bench::kLargeProject},
                    {"requestId", "floor"},
                    {"chunkType", "content"},
                    {"content", content->get_ref<const std::string&>()}});
  }
  void line(std::string_view line) {
    if (line.starts_with("data: ") && line != "data: [DONE]") event(line.substr(6));
  }
  void piece(std::string_view data) {
    for (std::size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n')) {
      if (carry.empty()) {
        line(data.substr(0, lf));
      } else {
        carry.append(data.substr(0, lf));
        line(carry);
        carry.clear();
      }
      data.remove_prefix(lf + 1);
    }
    carry.append(data);
  }
};

// libcurl reading the long reply from the provider to its last byte (with `emit`: to the
// window's receipt of its last delta, the floor); the time from the provider's reading of the
// request, or the error.
std::expected<std::chrono::nanoseconds, std::string> curl_long_reply(
    ChatBenchApp& bench, const zorv::shell::AppHandle* emit = nullptr) {
  bench.arrivals.reset(false);
  if (emit) bench.watch.reset(kLongReplyBytes);
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("no curl handle");
  const std::string url = bench.model.base() + "/v1/chat/completions";
  LongReplySink out;
  out.emit = emit;
  const auto sink = +[](char* data, std::size_t size, std::size_t n, void* to) {
    auto& sink = *static_cast<LongReplySink*>(to);
    sink.bytes += size * n;
    if (sink.emit) sink.piece(std::string_view(data, size * n));
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  const CURLcode code = curl_easy_perform(curl);
  SteadyTime last = std::chrono::steady_clock::now();
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));
  const auto arrived = bench.arrivals.first();
  if (!arrived || out.bytes != bench.long_reply.size()) return std::unexpected("curl read a short stream");
  if (emit) {
    const auto last_delta = bench.watch.last_delta();
    bench.watch.reset(0);
    if (!last_delta) return std::unexpected("the window missed the floor's deltas");
    last = *last_delta;
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(last - *arrived);
}

// One turn answered with the long reply; the times from the provider's reading of the request to
// the window's last content delta and to its final event.
std::expected<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>, std::string>
long_turn(ChatBenchApp& bench, std::size_t content_bytes) {
  bench.watch.reset(content_bytes);
  const auto turn = bench.timed_turn();
  if (!turn) return std::unexpected(turn.error());
  // The window hears of the turn through the event loop, which may still be delivering.
  for (int i = 0; i < 5000 && !bench.watch.final_event(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto arrived = bench.arrivals.first();
  const auto last_delta = bench.watch.last_delta();
  const auto final_event = bench.watch.final_event();
  bench.watch.reset(0);
  if (!arrived || !last_delta || !final_event) return std::unexpected("the window missed the reply");
  return std::pair{std::chrono::duration_cast<std::chrono::nanoseconds>(*last_delta - *arrived),
                   std::chrono::duration_cast<std::chrono::nanoseconds>(*final_event - *arrived)};
}

void BM_LongReply(benchmark::State& state) {
  ChatBenchApp& bench = chat_bench_app();
  bench.long_reply = long_reply_stream(static_cast<std::size_t>(state.range(0)));
  constexpr int kRounds = 5;
  const zorv::shell::AppHandle handle = bench.app->handle();
  std::vector<double> curl_ms, floor_ms, delta_ms, final_ms, delta_ratio, final_ratio, delta_curl,
      final_curl;
  auto ms = [](std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto curl = curl_long_reply(bench);
      const auto floor = curl ? curl_long_reply(bench, &handle) : curl;
      const auto turn = floor ? long_turn(bench, kLongReplyBytes)
                              : std::unexpected(floor.error());
      if (!turn) {
        state.SkipWithError(turn.error().c_str());
        bench.long_reply.clear();
        return;
      }
      curl_ms.push_back(ms(*curl));
      floor_ms.push_back(ms(*floor));
      delta_ms.push_back(ms(turn->first));
      final_ms.push_back(ms(turn->second));
      delta_ratio.push_back(delta_ms.back() / floor_ms.back());
      final_ratio.push_back(final_ms.back() / floor_ms.back());
      delta_curl.push_back(delta_ms.back() / curl_ms.back());
      final_curl.push_back(final_ms.back() / curl_ms.back());
    }
  }
  bench.long_reply.clear();
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["curl_ms"] = median(curl_ms);
  state.counters["floor_ms"] = median(floor_ms);
  state.counters["delta_ms"] = median(delta_ms);
  state.counters["final_ms"] = median(final_ms);
  state.counters["delta_ratio"] = median(delta_ratio);
  state.counters["final_ratio"] = median(final_ratio);
  state.counters["delta_vs_curl"] = median(delta_curl);
  state.counters["final_vs_curl"] = median(final_curl);
}
BENCHMARK(BM_LongReply)->Arg(1024)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DigestPrefixIdentity(benchmark::State& state) {
  ChatBenchApp& bench = chat_bench_app();
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(bench.timed_parts()).count());
  }
}
BENCHMARK(BM_DigestPrefixIdentity)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  delete chat_bench_app_slot();
  benchmark::Shutdown();
  return 0;
}
