/*
 * Keeps one process-wide list of the mutex and condition variable pairs that ClockWaitScope
 * objects register, and clock_moved() walks it to wake their waiters.
 */
#include "core/clock_wait.hpp"

#include <algorithm>
#include <vector>

namespace zorv {

namespace {

struct ClockWaiters {
  std::mutex mu;
  std::vector<std::pair<std::mutex*, std::condition_variable*>> list;
  std::uint64_t begun = 0;
};

ClockWaiters& clock_waiters() {
  static ClockWaiters w;
  return w;
}

}  // namespace

std::uint64_t clock_waits_begun() {
  auto& w = clock_waiters();
  std::lock_guard lk(w.mu);
  return w.begun;
}

std::size_t clock_waits_active() {
  auto& w = clock_waiters();
  std::lock_guard lk(w.mu);
  return w.list.size();
}

void clock_moved() {
  auto& w = clock_waiters();
  std::lock_guard lk(w.mu);
  for (auto& [mu, cv] : w.list) {
    // A waiter that checks the clock under this mutex cannot miss the notification between its
    // check and its wait.
    std::lock_guard l(*mu);
    cv->notify_all();
  }
}

ClockWaitScope::ClockWaitScope(std::mutex& mu, std::condition_variable& cv) : entry_(&mu, &cv) {
  auto& w = clock_waiters();
  std::lock_guard lk(w.mu);
  w.list.push_back(entry_);
  ++w.begun;
}

ClockWaitScope::~ClockWaitScope() {
  auto& w = clock_waiters();
  std::lock_guard lk(w.mu);
  // The same pair may be registered twice; one equal entry goes per scope.
  auto it = std::find(w.list.begin(), w.list.end(), entry_);
  if (it != w.list.end()) w.list.erase(it);
}

}  // namespace zorv
