#pragma once
// The live socket tests' world: the pull tests' signed-in data root and fake sync server (for the
// pulls), a scripted WebSocket server (for the socket), a fake clock, and the socket task of w1
// on a thread of its own, stopped through its shutdown token when the test ends.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/clock_wait.hpp"
#include "pull_fixture.hpp"
#include "support/fake_ws.hpp"
#include "support/installed_fake_clock.hpp"
#include "sync_engine/live_registry.hpp"
#include "sync_engine/live_socket.hpp"

namespace zorv::ws_client::test_live {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// What the server's side of the current connection does next, one step at a time. A step
// answering false ends the connection's handler.
class WsScript {
 public:
  using Step = std::function<bool(test::FakeWsConnection&)>;

  void push(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
    cv_.notify_all();
  }
  void send(std::string text) {
    push([text = std::move(text)](test::FakeWsConnection& c) { return c.send_text(text), true; });
  }
  // Reads (answering the client's pings) until the client closes or the link breaks.
  void read_to_end() {
    push([](test::FakeWsConnection& c) {
      while (c.read()) {
      }
      return false;
    });
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  bool wait_for_connections(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return connections_ >= n; });
  }
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }

  test::FakeWsServer::Handler handler() {
    return [this](test::FakeWsConnection& c) {
      {
        std::lock_guard lock(mu_);
        ++connections_;
        cv_.notify_all();
      }
      for (;;) {
        Step step;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return finished_ || !steps_.empty(); });
          if (finished_) return;
          step = std::move(steps_.front());
          steps_.pop_front();
        }
        if (!step(c)) return;
      }
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  int connections_ = 0;
  bool finished_ = false;
};

// The script and its server; the script lets every handler go before the server joins them.
struct LiveServer {
  explicit LiveServer(test::FakeWsServer::UpgradeDecision decide = {})
      : server(script.handler(), std::nullopt, std::move(decide)) {}
  ~LiveServer() { script.finish(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server.port()); }

  WsScript script;
  test::FakeWsServer server;
};

class LiveSocketTest : public sync_engine::test_pull::PullTest {
 protected:
  LiveSocketTest() {
    clear_live_registry();
    save(seed());
  }
  ~LiveSocketTest() override {
    stop_task();
    clear_live_registry();
  }

  static void clear_live_registry() {
    std::lock_guard lock(reg::REG.mu);
    reg::REG.orgs.clear();
  }
  static std::optional<OrgEntry> entry(std::string_view id = "w1") {
    std::lock_guard lock(reg::REG.mu);
    const auto it = reg::REG.orgs.find(id);
    return it == reg::REG.orgs.end() ? std::nullopt : std::optional<OrgEntry>(it->second);
  }
  static std::string phase(std::string_view id = "w1") {
    const auto e = entry(id);
    return e ? std::string(phase_text(e->phase)) : "none";
  }

  // Runs the socket task of w1 against `socket_base` (the pulls go to the fake sync server).
  void start_task(const std::string& socket_base) {
    {
      std::lock_guard lock(reg::REG.mu);
      reg::REG.orgs["w1"].running = true;  // as the supervisor marks it
    }
    SocketTaskOptions options{stop_.token(), socket_base, [this](MonoTime from, MonoTime until) {
                                std::lock_guard lock(sleep_mu_);
                                sleeps_.push_back({from, until, clock_waits_active()});
                              }};
    task_ = std::thread([options = std::move(options)] {
      run_org_socket("w1", options);
    });
  }
  void stop_task() {
    stop_.cancel();
    if (task_.joinable()) task_.join();
  }
  bool task_ended() {
    std::lock_guard lock(reg::REG.mu);
    return !reg::REG.orgs["w1"].running;  // finish clears it as the task's last step
  }

  void advance(std::chrono::nanoseconds d) {
    clock_.fake->advance(d);
    clock_moved();
  }
  struct Sleep {
    MonoTime from;
    MonoTime until;
    std::size_t waits_before;  // clock waits under way as the task went to sleep
  };
  std::size_t sleep_count() {
    std::lock_guard lock(sleep_mu_);
    return sleeps_.size();
  }
  // Runs `cause`, then waits until the task sleeps (back-off or pause): the clock may be moved
  // from then on without the sleep missing it.
  template <class F> std::optional<Sleep> sleep_after(F&& cause) {
    const std::size_t n = sleep_count();
    cause();
    if (!test::eventually([&] { return sleep_count() > n; })) return std::nullopt;
    Sleep sleep;
    {
      std::lock_guard lock(sleep_mu_);
      sleep = sleeps_[n];
    }
    if (!test::eventually([&] { return clock_waits_active() > sleep.waits_before; })) return std::nullopt;
    return sleep;
  }
  void advance_to(MonoTime t) {
    const MonoTime now = clock().now_mono();
    if (t > now) advance(t - now);
  }
  // Connected, and the catch-up pull has ended (it stamps the entry's last pull).
  static bool connected_and_caught_up() {
    const auto e = entry();
    return e && e->phase == LivePhase::Connected && e->last_pull.has_value();
  }
  // Lets the read loop, which looks at the clock once per slice, see where it stands now.
  static void let_the_loop_look() { std::this_thread::sleep_for(3 * kReadSlice); }

  std::size_t pull_count() const { return server_.pulls().size(); }

  // The w1 phase of every "sync-status" sent so far.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_named("sync-status"))
      out.push_back(payload["live"].value("w1", std::string("none")));
    return out;
  }

  // A change notice of w1 by `actor`.
  static std::string change_frame(const std::string& type, const std::string& actor,
                                  const std::string& id = "e1") {
    return Json{{"type", "change"},
                {"change",
                 {{"workspace_id", "w1"}, {"entity_type", type}, {"entity_id", id}, {"actor_id", actor}}}}
        .dump();
  }

  // The socket server of the test, stopped only after the task (the fixture's destructor).
  LiveServer& serve(test::FakeWsServer::UpgradeDecision decide = {}) {
    return live_.emplace(std::move(decide));
  }

  test::InstalledFakeClock clock_;
  std::optional<LiveServer> live_;
  CancelSource stop_;
  std::thread task_;
  std::mutex sleep_mu_;
  std::vector<Sleep> sleeps_;
};

}  // namespace zorv::ws_client::test_live
