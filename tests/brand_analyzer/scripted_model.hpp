#pragma once
// The brand analyzer's model tests: an OpenAI-form provider on 127.0.0.1 that answers each model
// id by its own script (the OpenRouter base points at it, with an own OpenRouter key saved), the
// replies it scripts (good text, a blank text beside a tool call, an empty answer), and a driver
// that ends every account-bound pause on the installed fake clock and records its length.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "brand_analyzer/account_waits.hpp"
#include "core/clock_wait.hpp"
#include "llm/llm_test_util.hpp"
#include "llm/provider.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_http.hpp"
#include "support/installed_fake_clock.hpp"

namespace zorv::brand_analyzer::brand_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;
using Millis = std::vector<std::chrono::milliseconds>;
using test::FakeResponse;

inline constexpr std::string_view kOwnKey = "sk-or-v1-brand-chain-test";


// Moves the fake clock to the end of each account-bound pause once it has begun: the pauses
// then take no real time, and each is recorded.
class PauseDriver {
 public:
  explicit PauseDriver(FakeClock& clock) : clock_(clock), thread_([this] { run(); }) {
    set_pause_observer_for_testing([this](std::chrono::milliseconds d) {
      {
        std::lock_guard lock(mu_);
        pending_.push_back(d);
        recorded_.push_back(d);
      }
      cv_.notify_all();
    });
  }
  ~PauseDriver() {
    set_pause_observer_for_testing({});
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Millis recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }

 private:
  void run() {
    for (;;) {
      std::chrono::milliseconds d{};
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        d = pending_.front();
        pending_.pop_front();
      }
      // The pause reads the clock before it registers its wait.
      while (clock_waits_active() == 0) {
        {
          std::lock_guard lock(mu_);
          if (stop_) return;
        }
        std::this_thread::sleep_for(1ms);
      }
      clock_.advance(d);
      clock_moved();
    }
  }

  FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::chrono::milliseconds> pending_;
  Millis recorded_;
  bool stop_ = false;
  std::thread thread_;
};

inline FakeResponse sse(const std::vector<Json>& events) {
  FakeResponse r;
  r.content_type = "text/event-stream";
  std::string body;
  for (const Json& e : events) body += "data: " + e.dump() + "\n\n";
  body += "data: [DONE]\n\n";
  r.body.push_back({body});
  return r;
}
inline FakeResponse good(const std::string& text) {
  return sse({{{"choices", Json::array({{{"delta", {{"content", text}}}, {"finish_reason", "stop"}}})}}});
}
// A reply with a tool call and no text: a completion whose text is blank.
inline FakeResponse blank_text() {
  const Json call = {{"index", 0}, {"id", "call_1"}, {"type", "function"},
                     {"function", {{"name", "noop"}, {"arguments", "{}"}}}};
  return sse({{{"choices", Json::array({{{"delta", {{"content", " "}, {"tool_calls", Json::array({call})}}},
                                        {"finish_reason", "tool_calls"}}})}}});
}
// No text and nothing else: the client's empty-response error.
inline FakeResponse empty_answer() {
  return sse({{{"choices", Json::array({{{"delta", {{"content", "  "}}}, {"finish_reason", "stop"}}})}}});
}

// The OpenRouter id each table row is sent as.
inline std::string sent_id(std::string_view model) { return llm::Provider(llm::Provider::OpenRouter).map_model(model); }

class ScriptedModelTest : public test::InstalledFakeClock, public llm::test::LlmTest {
 protected:
  using Script = std::function<FakeResponse(std::size_t nth)>;  // nth request of that model, from 0

  void SetUp() override {
    LlmTest::SetUp();
    llm::BaseTable bases = llm::default_bases();
    bases[llm::Provider::OpenRouter] = srv.url("/or");
    llm::set_default_bases(bases);
    settings({{"ai_provider", "openrouter"}});
    ASSERT_TRUE(account::set_local_openrouter_key(std::nullopt, kOwnKey));
    { auto transition = account_boundary::begin_transition(); }
    generation = account_boundary::generation();
    srv.set_fallback([this](const test::RecordedRequest& r) {
      const std::string model = Json::parse(r.body).value("model", "");
      std::unique_lock lock(mu);
      const std::size_t nth = counts[model]++;
      const auto it = scripts.find(model);
      const Script script = it == scripts.end() ? Script() : it->second;
      lock.unlock();
      if (!script) return FakeResponse::text(400, "{\"error\":{\"message\":\"no " + model + "\"}}");
      return script(nth);
    });
  }
  void TearDown() override {
    srv.stop();
    llm::set_default_bases(std::nullopt);
    LlmTest::TearDown();
  }
  void script(std::string_view model, Script s) {
    std::lock_guard lock(mu);
    scripts[sent_id(model)] = std::move(s);
  }
  static Script always(FakeResponse r) {
    return [r](std::size_t) { return r; };
  }
  Strings sent_models() const {
    Strings out;
    for (const auto& r : srv.requests()) out.push_back(Json::parse(r.body).value("model", ""));
    return out;
  }

  const std::vector<Json> messages = {{{"role", "user"}, {"content", "Analyze Northwind"}}};
  std::uint64_t generation = 0;
  test::FakeHttpServer srv;
  std::mutex mu;
  std::map<std::string, Script> scripts;
  std::map<std::string, std::size_t> counts;
};

}  // namespace zorv::brand_analyzer::brand_test
