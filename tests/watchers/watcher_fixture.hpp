#pragma once
// The watchers' test fixture: a private data root, a real application whose window records every
// event, the settings store with the watcher's own-write hook, and recording built-in tools.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "watchers/watchers.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::watchers::test {

using Json = nlohmann::json;
namespace fs = std::filesystem;

struct Event {
  std::string name;
  Json payload;
};

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls `pred` until it holds or `limit` passes (a guard against hangs, not a delay).
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class WatcherTest : public ::zorv::test::TempRootTest {
 protected:
  void SetUp() override {
    workspace::install_settings_services();
    workspace::set_note_own_settings_write(&note_own_settings_write);
    reset_settings_watch_state_for_testing();
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen("", [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), Json::parse(payload)});
      cv_.notify_all();
    });
    install_recording_tools();
  }
  void TearDown() override {
    stop_for_testing();
    reset_settings_watch_state_for_testing();
    for (auto family : {first_party_mcp::HandlerFamily::DesignCanvas,
                        first_party_mcp::HandlerFamily::LocalMachine,
                        first_party_mcp::HandlerFamily::AgentSurface})
      first_party_mcp::install_handler_family(family, {});
  }

  fs::path inbox() const { return root() / "inbox"; }
  fs::path settings_path() const { return root() / "settings.json"; }

  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits (bounded) until `n` events have come.
  bool wait_events(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }

  std::vector<std::string> tool_calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  shell::AppHandle app() const { return app_.handle(); }

 private:
  // list_files answers its arguments; the local-process tools answer "ran" (they must not run).
  void install_recording_tools() {
    auto recording = [this](std::string answer) {
      return [this, answer](const first_party_mcp::HandlerInput& in) -> std::expected<Json, AppError> {
        std::lock_guard lock(mu_);
        calls_.push_back(std::string(in.server) + "/" + std::string(in.tool));
        if (answer == "args") return Json{{"files", Json::array()}, {"seen", *in.arguments}};
        return Json{{"ran", true}};
      };
    };
    first_party_mcp::install_handler_family(first_party_mcp::HandlerFamily::DesignCanvas,
                                            {{"h_list_files", recording("args")}});
    first_party_mcp::install_handler_family(
        first_party_mcp::HandlerFamily::LocalMachine,
        {{"h_apps_run_shortcut", recording("ran")}, {"h_run_local_shell", recording("ran")}});
    first_party_mcp::install_handler_family(first_party_mcp::HandlerFamily::AgentSurface,
                                            {{"h_dispatch_coding_agent", recording("ran")}});
  }

  runtime::Runtime rt_;
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
};

}  // namespace zorv::watchers::test
