#pragma once
// Ends a cancel source once a file holds a whole line: a fake program that writes its pid there
// first is running by then, however long its start took on a loaded machine. Gives up after 30 s
// and cancels anyway.

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/cancel.hpp"
#include "support/file_bytes.hpp"

namespace zorv::test {

class CancelWhenWritten {
 public:
  CancelWhenWritten(CancelSource& source, std::filesystem::path file)
      : thread_([this, &source, file = std::move(file)] {
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!slurp(file).ends_with('\n') && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          cancelled_at_ = std::chrono::steady_clock::now();
          source.cancel();
        }) {}
  ~CancelWhenWritten() { join(); }
  CancelWhenWritten(const CancelWhenWritten&) = delete;
  CancelWhenWritten& operator=(const CancelWhenWritten&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // When the source was cancelled; read after join().
  std::chrono::steady_clock::time_point cancelled_at() const { return cancelled_at_; }

 private:
  std::chrono::steady_clock::time_point cancelled_at_{};
  std::thread thread_;  // last: starts once the members it writes exist
};

}  // namespace zorv::test
