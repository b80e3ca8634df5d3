#pragma once
// Helpers for the runtime, channel and shell tests: a temporary data root, a loop thread, and a
// bounded wait that guards against hangs (it never stands in for a sleep a test relies on).

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"

namespace zorv::testutil {

// A fresh folder under the temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `loop` on its own thread until stop() (or destruction); stop() answers run()'s status.
class LoopThread {
 public:
  explicit LoopThread(runtime::EventLoop& loop) : loop_(loop), t_([this] { status_ = loop_.run(); }) {}
  ~LoopThread() { stop(); }
  int stop(int status = 0) {
    if (t_.joinable()) {
      loop_.quit(status);
      t_.join();
    }
    return status_;
  }
  // Waits until the loop has returned by itself (a window closing, an exit request).
  int join() {
    if (t_.joinable()) t_.join();
    return status_;
  }

 private:
  runtime::EventLoop& loop_;
  int status_ = -1;
  std::thread t_;
};

}  // namespace zorv::testutil
