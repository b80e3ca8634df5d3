#pragma once
// An application on a runtime of its own, with one window that records every event it hears as
// (name, parsed payload), and its payload text as sent, while the event loop runs on its own
// thread.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "platform/test_util.hpp"

namespace zorv::testutil {

class ListeningWindow {
 public:
  using Events = std::vector<std::pair<std::string, nlohmann::json>>;

  explicit ListeningWindow(std::size_t workers = 2)
      : rt_(std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{workers})),
        app_(std::make_unique<shell::Application>(*rt_)),
        window_(app_->create_window(shell::WindowConfig{})) {
    window_->listen("", [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), nlohmann::json::parse(payload));
      texts_.emplace_back(std::string(name), std::string(payload));
    });
    loop_ = std::make_unique<LoopThread>(rt_->loop());
  }
  ~ListeningWindow() {
    loop_.reset();
    window_.reset();
    app_.reset();
    rt_->shutdown();
  }
  ListeningWindow(const ListeningWindow&) = delete;
  ListeningWindow& operator=(const ListeningWindow&) = delete;

  shell::AppHandle handle() const { return app_->handle(); }
  runtime::Runtime& runtime() { return *rt_; }

  // The events heard so far. Stops the loop first, so that every emit already posted has run;
  // call it once, after the work.
  Events events() {
    loop_->stop();
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The same events with their payloads as the compact text sent (key order kept).
  std::vector<std::pair<std::string, std::string>> texts() {
    loop_->stop();
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<shell::Application> app_;
  std::shared_ptr<shell::Window> window_;
  std::unique_ptr<LoopThread> loop_;
  std::mutex mutex_;
  Events events_;
  std::vector<std::pair<std::string, std::string>> texts_;
};

}  // namespace zorv::testutil
