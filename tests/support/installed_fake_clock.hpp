#pragma once
// A fake clock installed as zorv::clock() for the object's lifetime (the previous clock comes
// back afterwards), and a real-time poll for conditions other threads make true. A fixture that
// creates a runtime declares (or derives from) the clock first, so the runtime reads the fake.
#include <chrono>
#include <memory>
#include <thread>

#include "core/clock.hpp"

namespace zorv::test {

struct InstalledFakeClock {
  InstalledFakeClock()
      : fake(std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'700'000'000)))),
        previous(set_clock(fake)) {}
  ~InstalledFakeClock() { set_clock(previous); }
  InstalledFakeClock(const InstalledFakeClock&) = delete;
  InstalledFakeClock& operator=(const InstalledFakeClock&) = delete;

  std::shared_ptr<FakeClock> fake;
  std::shared_ptr<Clock> previous;
};

// Polls `holds` every millisecond of real time; false when it still fails after `limit`.
template <class F>
bool eventually(F holds, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zorv::test
