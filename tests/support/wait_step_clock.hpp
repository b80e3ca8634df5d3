#pragma once
// A fake clock that moves only while code waits on it: one step for every wait that begins, and
// another step whenever a wait has stayed put for `stall` of real time (a wait longer than one
// step, or a step given before the waiter read the clock). Code that polls with a deadline then
// sees the same number of polls however loaded the machine is, which a clock moved by a free
// running thread cannot give.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "core/clock.hpp"
#include "core/clock_wait.hpp"

namespace zorv::test {

class WaitStepClock {
 public:
  explicit WaitStepClock(std::chrono::nanoseconds step,
                         std::chrono::milliseconds stall = std::chrono::milliseconds(50))
      : fake_(std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'700'000'000)))),
        previous_(set_clock(fake_)),
        thread_([this, step, stall] { run(step, stall); }) {}
  ~WaitStepClock() {
    stop_ = true;
    thread_.join();
    set_clock(previous_);
  }
  WaitStepClock(const WaitStepClock&) = delete;
  WaitStepClock& operator=(const WaitStepClock&) = delete;

  FakeClock& fake() { return *fake_; }

 private:
  void run(std::chrono::nanoseconds step, std::chrono::milliseconds stall) {
    std::uint64_t seen = clock_waits_begun();
    auto since = std::chrono::steady_clock::now();
    while (!stop_) {
      const std::uint64_t begun = clock_waits_begun();
      const auto now = std::chrono::steady_clock::now();
      if (clock_waits_active() > 0 && (begun != seen || now - since >= stall)) {
        seen = begun;
        since = now;
        fake_->advance(step);
        clock_moved();
      } else if (begun != seen) {
        seen = begun;
        since = now;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<FakeClock> fake_;
  std::shared_ptr<Clock> previous_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zorv::test
