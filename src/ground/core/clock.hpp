#pragma once
// The process clock, sleeper and random source. Every piece of code that reads the time,
// sleeps or draws random numbers goes through these so tests can replace them.
// clock() and random() may be called from any thread; replace them only while no other
// thread uses them (test set-up).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zorv {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now_utc() = 0;
  virtual MonoTime now_mono() = 0;
  // Blocks the calling thread for `d` (a fake clock advances instead).
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::byte> out) = 0;
  std::uint64_t next_u64();
  // Uniform in [0, bound) without modulo bias; bound 0 answers 0.
  std::uint64_t below(std::uint64_t bound);
};

Clock& clock();
Random& random();

// Test hooks: install a replacement (nullptr restores the real one). Returns the previous.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c);
std::shared_ptr<Random> set_random(std::shared_ptr<Random> r);

// A clock that only moves when told; sleep_for advances it. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start);
  SystemTime now_utc() override;
  MonoTime now_mono() override;
  void sleep_for(std::chrono::nanoseconds d) override;
  void advance(std::chrono::nanoseconds d);
  void set(SystemTime t);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// A deterministic random source (splitmix64 stream) for tests.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::byte> out) override;

 private:
  std::uint64_t state_;
};

}  // namespace zorv
