// A model that streams a reply without end, as fast as loopback carries it, in deltas of 64 KiB,
// against a running zorv (the program beside this benchmark, on a fresh data root): one chat turn
// that ends on the reply cap and the turn's retries.
// Targets, measured in the same run (BM_EndlessReply reports them as counters):
//   vmhwm_rise_mb: the instance's peak resident memory (VmHWM) at the turn's end less its peak
//     before the turn, at most 16 MiB + 100 MB (116.8 MB);
//   within_target: 1 when it is.
// For context: start_vmhwm_mb (the peak before the turn), streamed_mb (what the model sent in all
// the turn's attempts), attempts (the model requests of the turn) and turn_s.
// Run: build/release/reply_cap_bench
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/invoke.hpp"
#include "core/error.hpp"
#include "loopback_model.hpp"
#include "spawned_zorv.hpp"

namespace zorv::bench {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kDeltaBytes = 64 << 10;
constexpr double kTargetMb = 16.0 * 1024 * 1024 / 1e6 + 100.0;

// An OpenAI-style provider on loopback: the key check's model list, and for every completion an
// event stream of 64-KiB content deltas that ends only when the client goes.
class EndlessModel {
 public:
  EndlessModel() : listener_([this](int c) { serve(c); }) {
    event_ = "data: " +
             Json{{"choices", Json::array({{{"delta", {{"content", std::string(kDeltaBytes, 'z')}}}}})}}.dump() +
             "\n\n";
  }
  std::string base() const { return listener_.base(); }
  std::uint64_t sent_bytes() const { return sent_.load(); }
  int completions() const { return completions_.load(); }

 private:
  void serve(int c) {
    const std::optional<std::string> in = read_request(c);
    if (!in) return;
    if (in->starts_with("GET")) {
      const std::string body = R"({"data":[]})";
      (void)send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      return;
    }
    ++completions_;
    if (!send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"))
      return;
    while (send_all(c, event_)) sent_ += event_.size();
  }

  std::string event_;
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> completions_{0};
  LoopbackListener listener_;  // last: its thread serves with the members above
};

double vmhwm_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0 * 1.048576;
  return -1;
}

app::InvokeResult call(const fs::path& root, const std::string& name, const std::string& args) {
  return app::invoke(root, name, args, false);
}

void BM_EndlessReply(benchmark::State& state) {
  for (auto _ : state) {
    EndlessModel model;
    const fs::path root = fresh_root();
    ::setenv("OPENROUTER_API_KEY", "sk-or-bench-0000000000000000", 1);
    const pid_t pid = spawn(root, {});
    bool answered = false;
    for (int i = 0; i < 30'000 && !answered; ++i) {
      try {
        answered = call(root, "request_notification_permission_cmd", "{}").status ==
                   app::InvokeResult::Status::Answered;
      } catch (const AppError&) {
      }
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!answered) {
      state.SkipWithError("the instance did not answer");
      break;
    }
    // The provider is the model on loopback; the instance reads the settings file afresh.
    Json settings = Json::parse(call(root, "get_settings", "{}").json);
    settings["ai_provider"] = "openrouter";
    settings["provider_base_urls"] = {{"openrouter", model.base() + "/api/v1"}};
    {
      std::ofstream out(root / "settings.json.new");
      out << settings.dump(2);
    }
    fs::rename(root / "settings.json.new", root / "settings.json");
    const std::string generation = call(root, "account_generation_cmd", "{}").json;
    (void)call(root, "test_provider_key_cmd",
               Json{{"provider", "openrouter"}, {"key", "sk-or-bench-0000000000000000"},
                    {"expectedAccountGeneration", Json::parse(generation)}}.dump());
    const Json project = Json::parse(call(root, "create_project", R"({"title":"Bench"})").json);
    const Json request = {
        {"request",
         {{"workspace_id", project["id"]}, {"project_created_at", project["created_at"]},
          {"org_id", project["org_id"]}, {"turn_kind", "user"}, {"user_request", "Write a long story."},
          {"message", "Write a long story."}, {"images", Json::array()}, {"model", "openai/gpt-6"},
          {"api_key", ""}, {"history", Json::array()}, {"auto_route", false},
          {"enable_planning", false}, {"request_id", "bench-1"}, {"thread_id", "general"}}}};
    const double start_mb = vmhwm_mb(pid);
    const auto started = std::chrono::steady_clock::now();
    const app::InvokeResult turn = call(root, "chat_stream", request.dump());
    const double turn_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double peak_mb = vmhwm_mb(pid);
    if (turn.json.find("the reply exceeds 16 MiB") == std::string::npos)
      std::fprintf(stderr, "the turn ended otherwise: %.300s\n", turn.json.c_str());
    (void)call(root, "plugin:process|exit", "{}");
    (void)wait_for(pid);
    remove_root(root);
    const double rise = peak_mb - start_mb;
    state.counters["start_vmhwm_mb"] = start_mb;
    state.counters["vmhwm_rise_mb"] = rise;
    state.counters["within_target"] = rise <= kTargetMb ? 1 : 0;
    state.counters["streamed_mb"] = static_cast<double>(model.sent_bytes()) / 1e6;
    state.counters["attempts"] = model.completions();
    state.counters["turn_s"] = turn_s;
  }
}
BENCHMARK(BM_EndlessReply)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorv::bench

BENCHMARK_MAIN();
