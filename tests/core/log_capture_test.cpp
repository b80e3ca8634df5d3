// The tests' log capture against threads that keep logging through the captured logger, as the
// socket and transfer threads of the live socket tests do while the test's capture comes and goes.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/log_capture.hpp"

namespace zorv {
namespace {

TEST(LogCapture, ComesAndGoesWhileOtherThreadsLogThroughItsLogger) {
  const std::string name = "log_capture_test";
  // Standard error gets every line too: send it nowhere meanwhile.
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_GE(null, 0);
  ::dup2(null, 2);

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&] {
      const auto l = log::logger(name);
      while (!stop.load()) l->info("a line from a writer");
    });
  }
  for (int round = 0; round < 200; ++round) {
    test::LogCapture capture(name, spdlog::level::info);
    while (capture.text().find("a line from a writer") == std::string::npos) std::this_thread::yield();
  }
  stop = true;
  for (auto& t : writers) t.join();

  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
}

}  // namespace
}  // namespace zorv
