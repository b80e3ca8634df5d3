#pragma once
// The client-side limiter of requests to the Fireworks provider: a token bucket (60 tokens,
// refilled at 3 per second, one per request) and a cap of 10,000 admitted requests per UTC day.
// The LLM client asks check_forced() before each streamed completion to Fireworks and sends
// nothing when it is refused. State lives in memory for the life of the process.
//
// Time comes from zorv::clock(): the UTC date from now_utc(), the refill from now_mono().
// Threads: any; one mutex around a few arithmetic steps. The limiter never sleeps.

#include <cstdint>
#include <expected>

#include "core/error.hpp"

namespace zorv::usage::fireworks_rate {

inline constexpr double kCapacity = 60.0;
inline constexpr double kRefillPerSecond = 3.0;
inline constexpr std::uint32_t kDailyCap = 10'000;
inline constexpr std::uint64_t kDailyCapWaitMs = 3'600'000;

// Admits the request now (taking a token and counting it for the day), or refuses it with
// AppError RateLimited whose retry_after_ms is the wait: one hour at the daily cap, otherwise
// the time until a token is back (at least 1 ms). A refusal consumes nothing.
[[nodiscard]] std::expected<void, AppError> check_forced();

// Test support: forget the bucket, so that the next check starts a full one.
void reset_for_testing();

}  // namespace zorv::usage::fireworks_rate
