/*
 * Cuts a range into near-equal slices, runs each on its own thread, and reports a failure only
 * after all of them have ended.
 */
#include "looks/internal/parallel.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace zorv::looks_tools::internal {

void split_among_threads(std::size_t items, std::size_t min_per_thread,
                         const std::function<void(std::size_t begin, std::size_t end)>& work) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // With 8 cores, 100 items and a minimum of 30, 100 / 30 gives 3 threads.
  const std::size_t threads =
      std::min<std::size_t>({cores, 8, std::max<std::size_t>(1, items / std::max<std::size_t>(1, min_per_thread))});
  if (threads <= 1) {
    if (items > 0) work(0, items);
    return;
  }
  std::vector<std::thread> pool;
  std::vector<std::exception_ptr> failures(threads);
  pool.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    // An exception leaving a thread would end the process, so each thread parks its own in a
    // separate slot, without a lock.
    pool.emplace_back([&, t] {
      try {
        // Rounding leaves no gap: 10 items on 3 threads give [0, 3), [3, 6) and [6, 10).
        work(items * t / threads, items * (t + 1) / threads);
      } catch (...) {
        failures[t] = std::current_exception();
      }
    });
  }
  for (auto& thread : pool) thread.join();
  // First in slice order, not in time.
  for (auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace zorv::looks_tools::internal
