/*
 * Supplies the process-wide time and random sources behind two replaceable slots. clock() and
 * random() return whatever the slots hold, by default the system clock and the kernel's generator,
 * created on first use. set_clock and set_random swap in another source, such as FakeClock or
 * SeededRandom, and return the previous one. The slots have no lock, so swaps belong where no
 * other thread is using them.
 */
#include "core/clock.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <openssl/rand.h>

namespace zorv {

namespace {

class SystemClock final : public Clock {
 public:
  SystemTime now_utc() override {
    // The system clock's own tick may be coarser than nanoseconds, hence the explicit cast.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  MonoTime now_mono() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

class OsRandom final : public Random {
 public:
  // The kernel's generator: the same quality as the TLS library's, without the set-up of the
  // library's own generator (most of a millisecond on its first call, which a fresh start would
  // otherwise pay for its first temporary file name). The library serves where the kernel call
  // is missing.
  void fill(std::span<std::byte> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // May deliver fewer bytes than asked or be interrupted by a signal, so `done` tracks
      // progress and the loop asks for the remainder.
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (done == out.size()) return;
    // Only the part the kernel did not fill is requested here. Failure throws, so a caller never
    // goes on with a partly filled buffer.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done),
                   static_cast<int>(out.size() - done)) != 1)
      throw std::runtime_error("the random source failed");
  }
};

std::shared_ptr<Clock>& clock_slot() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}
std::shared_ptr<Random>& random_slot() {
  static std::shared_ptr<Random> r = std::make_shared<OsRandom>();
  return r;
}

}  // namespace

std::uint64_t Random::next_u64() {
  std::uint64_t v;
  fill(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

// Gives a value from 0 to bound - 1; a bound of 0 gives 0 and draws nothing.
std::uint64_t Random::below(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Rejection sampling: drop the top partial range so every value is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  // For bound 10, UINT64_MAX % 10 is 5, so the limit is 18446744073709551610, a multiple of 10.
  // The six values from there up are drawn again; keeping them would favour 0 to 5.
  for (;;) {
    std::uint64_t v = next_u64();
    if (v < limit) return v % bound;
  }
}

Clock& clock() { return *clock_slot(); }
Random& random() { return *random_slot(); }

// Null puts a fresh system clock back. References from an earlier clock() call stay valid only
// while someone holds the returned pointer.
std::shared_ptr<Clock> set_clock(std::shared_ptr<Clock> c) {
  auto prev = clock_slot();
  clock_slot() = c ? std::move(c) : std::make_shared<SystemClock>();
  return prev;
}

std::shared_ptr<Random> set_random(std::shared_ptr<Random> r) {
  auto prev = random_slot();
  random_slot() = r ? std::move(r) : std::make_shared<OsRandom>();
  return prev;
}

struct FakeClock::State {
  std::mutex mu;
  SystemTime utc;
  MonoTime mono;
};

FakeClock::FakeClock(SystemTime start) : s_(std::make_shared<State>()) {
  s_->utc = start;
  // Starting an hour in leaves room to subtract up to an hour without going below the epoch.
  s_->mono = MonoTime{} + std::chrono::hours(1);
}

SystemTime FakeClock::now_utc() {
  std::lock_guard lk(s_->mu);
  return s_->utc;
}

MonoTime FakeClock::now_mono() {
  std::lock_guard lk(s_->mu);
  return s_->mono;
}

// Returns at once: sleeping just moves the fake time forward.
void FakeClock::sleep_for(std::chrono::nanoseconds d) { advance(d); }

void FakeClock::advance(std::chrono::nanoseconds d) {
  // Ignoring zero and negative steps keeps the monotonic time from running backwards. Threads
  // already waiting are not woken from here.
  if (d.count() <= 0) return;
  std::lock_guard lk(s_->mu);
  s_->utc += d;
  s_->mono += d;
}

// Moves only the wall time, in either direction, as a clock adjustment would; deadlines on the
// monotonic time are unaffected.
void FakeClock::set(SystemTime t) {
  std::lock_guard lk(s_->mu);
  s_->utc = t;
}

void SeededRandom::fill(std::span<std::byte> out) {
  size_t i = 0;
  while (i < out.size()) {
    // The state advances once per block of up to 8 bytes. Filling 12 bytes takes two steps and
    // drops half of the second, so the same seed repeats a sequence only for the same series of
    // fill sizes.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    size_t n = std::min<size_t>(8, out.size() - i);
    std::memcpy(out.data() + i, &z, n);
    i += n;
  }
}

}  // namespace zorv
