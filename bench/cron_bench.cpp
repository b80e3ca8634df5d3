// validate_schedule of a cron expression that never matches (the 31st of April, a 30-day month),
// whose never-fires check searches the whole 400-year window, beside a plain walk over the
// 146,097 days of that window with date::year_month_day, in the same run. Release build only:
//   ZORV_JOBS=4 scripts/build release && build/release/cron_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// The ratio of the medians (target <= 2): ValidateNeverMatching / PlainDayWalk.

#include <benchmark/benchmark.h>

#include <cstdint>

#include <date/date.h>

#include "core/error.hpp"
#include "core/time.hpp"
#include "cron/schedule.hpp"

namespace {

constexpr std::int64_t kWindowDays = 146'097;

zorv::timefmt::WideInstant start() {
  return *zorv::timefmt::parse_rfc3339_wide("2026-12-29T00:00:00Z");
}

void ValidateNeverMatching(benchmark::State& state) {
  const auto now = start();
  for (auto _ : state) {
    zorv::cron::Schedule s{zorv::cron::Schedule::Cron{"0 0 31 4 *"}};
    bool refused = false;
    try {
      zorv::cron::validate_schedule(s, now);
    } catch (const zorv::AppError&) {
      refused = true;
    }
    if (!refused) state.SkipWithError("the expression was accepted");
    benchmark::DoNotOptimize(refused);
  }
}

// Every day of the window as a civil date, with the one test a day search needs at least.
void PlainDayWalk(benchmark::State& state) {
  const std::int64_t first = start().seconds / 86'400;
  for (auto _ : state) {
    unsigned hits = 0;
    for (std::int64_t d = first; d < first + kWindowDays; ++d) {
      const date::year_month_day ymd{date::sys_days{date::days{d}}};
      hits += unsigned(ymd.day()) == 31u && ymd.month() == date::April;
    }
    benchmark::DoNotOptimize(hits);
  }
}

BENCHMARK(ValidateNeverMatching)->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainDayWalk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
