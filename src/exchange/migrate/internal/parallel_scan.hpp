#pragma once
// Read-only scans of the repairs spread over a few threads: body(i) for every index of [0, n),
// each index exactly once, the calls of different indices possibly at the same time. The
// repairs look at one folder per scope, and on a data root of thousands of projects those
// listings are most of a start; what the repairs then change is decided afterwards, in list
// order, on the calling thread. Returns once every call has ended (every thread joined); the
// first exception a call throws is thrown again here, after the others have ended.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv::migrate::internal {

// Below this many indices the scan stays on the calling thread: starting threads costs more.
inline constexpr std::size_t kParallelScanMinimum = 256;
inline constexpr unsigned kParallelScanThreads = 8;

template <class F>
void scan_in_parallel(std::size_t n, F&& body) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned threads = n < kParallelScanMinimum ? 1u : std::min(cores, kParallelScanThreads);
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto work = [&]() noexcept {
    try {
      for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) body(i);
    } catch (...) {
      std::lock_guard held(failure_mutex);
      if (!failure) failure = std::current_exception();
      next.store(n);
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    try {
      for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (...) {
      // A thread that cannot be started: the ones that did, and this one, do all the work.
    }
    work();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zorv::migrate::internal
