/*
 * Keeps one bucket and one daily count for the whole process, both behind a mutex. A check rolls
 * the UTC date over, tests the daily cap, refills from monotonic time, and only then spends a
 * token. The bucket is created full by the first check, or by the first one after a reset.
 */
#include "usage/fireworks_rate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "core/clock.hpp"

namespace zorv::usage::fireworks_rate {
namespace {

struct Bucket {
  double tokens = kCapacity;
  MonoTime last_refill;
  std::chrono::sys_days day;
  std::uint32_t admitted_today = 0;
};

std::mutex g_mutex;
std::optional<Bucket> g_bucket;

AppError refused(std::uint64_t wait_ms) { return AppError(app_error::RateLimited{wait_ms}); }

}  // namespace

std::expected<void, AppError> check_forced() {
  const auto today = std::chrono::floor<std::chrono::days>(clock().now_utc());
  const MonoTime now = clock().now_mono();
  std::lock_guard lock(g_mutex);
  if (!g_bucket) g_bucket = Bucket{kCapacity, now, today, 0};
  Bucket& b = *g_bucket;
  if (today != b.day) {
    b.day = today;
    b.admitted_today = 0;
  } else if (b.admitted_today >= kDailyCap) {
    // Returns before the refill, so last_refill stays put and the elapsed time is credited by a
    // later check.
    return std::unexpected(refused(kDailyCapWaitMs));
  }
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - b.last_refill).count());
  b.tokens = std::min(kCapacity, b.tokens + kRefillPerSecond * elapsed);
  b.last_refill = now;
  if (b.tokens < 1.0) {
    // With 0.25 tokens left, 0.75 / 3 * 1000 gives a wait of 250 ms.
    const double wait = std::ceil(std::max(0.0, 1.0 - b.tokens) / kRefillPerSecond * 1000.0);
    return std::unexpected(refused(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wait))));
  }
  b.tokens -= 1.0;
  if (b.admitted_today != std::numeric_limits<std::uint32_t>::max()) ++b.admitted_today;
  return {};
}

void reset_for_testing() {
  std::lock_guard lock(g_mutex);
  g_bucket.reset();
}

}  // namespace zorv::usage::fireworks_rate
