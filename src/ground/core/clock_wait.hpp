#pragma once
// Waiting for clock time. A thread that sleeps on a condition variable until a time read from
// zorv::clock() holds a ClockWaitScope while it waits, so that clock_moved() can wake it to read
// the clock again: the only way a wait on a fake clock notices that the test moved it. Waiters
// also wake on their own every kClockWaitSlice of real time, in case the clock was replaced or
// moved without clock_moved(). Used by cancel-token waits and the runtime's timers.
//
// Threads: any thread. Lock order: clock_moved() takes the registry lock and then each waiter's
// mutex, so a waiter creates (and destroys) its scope while it does not hold its own mutex.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace zorv {

inline constexpr std::chrono::seconds kClockWaitSlice{1};

// Wakes every thread that waits for clock time. For tests that move a fake clock.
void clock_moved();

// How many waits have begun since the process started, and how many are waiting now. For tests
// that move a fake clock only while something waits on it.
std::uint64_t clock_waits_begun();
std::size_t clock_waits_active();

// Registers (mu, cv) for its lifetime: clock_moved() notifies `cv` while holding `mu`. Both must
// outlive the scope.
class ClockWaitScope {
 public:
  ClockWaitScope(std::mutex& mu, std::condition_variable& cv);
  ~ClockWaitScope();
  ClockWaitScope(const ClockWaitScope&) = delete;
  ClockWaitScope& operator=(const ClockWaitScope&) = delete;

 private:
  std::pair<std::mutex*, std::condition_variable*> entry_;
};

}  // namespace zorv
