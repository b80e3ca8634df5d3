/*
 * Holds the request time limit, with a test override in one process-wide atomic.
 */
#include "comfy/server.hpp"

#include <algorithm>
#include <atomic>

namespace zorv::comfy::server {

namespace {

// 0: no test limit.
std::atomic<std::chrono::milliseconds::rep> g_test_timeout{0};

}  // namespace

std::chrono::milliseconds request_timeout() {
  const auto test = g_test_timeout.load();
  return test > 0 ? std::min(std::chrono::milliseconds(test), kRequestTimeout) : kRequestTimeout;
}

void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  // Zero and negative values are stored as 1 ms, since a stored 0 means no test limit.
  g_test_timeout.store(timeout ? std::max<std::chrono::milliseconds::rep>(timeout->count(), 1) : 0);
}

}  // namespace zorv::comfy::server
