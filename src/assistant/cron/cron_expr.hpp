#pragma once
// Five-field cron expressions: the parser, the matching of calendar days, the search for the next
// matching minute in a time zone and the one-line English description.
//
// The dialect. An expression has exactly five fields separated by white space, in this order:
// minute (0-59), hour (0-23), day of month (1-31), month (1-12 or JAN-DEC) and day of week (0-7,
// 0 and 7 both Sunday, or SUN-SAT). The text is upper-cased before parsing, so names and the
// letters L and W may be written in any case. A field is a comma-separated list of items:
//   *            every value of the field (`?` means the same in the two day fields)
//   n            one value; a-b a range (a <= b; 5-7 in the day of week is Friday to Sunday)
//   */s, a-b/s   every s-th value of the field or of the range, from its first value (s >= 1 and at
//                most the number of values of the field)
// and in the day fields only:
//   L            (day of month) the last day of the month
//   nW           (day of month) the weekday (Monday to Friday) nearest day n, inside the month: a
//                Saturday moves to the Friday before, or to Monday the 3rd when n is the 1st; a
//                Sunday to the Monday after, or to the Friday before when n is the last day; no day
//                in a month shorter than n
//   nL           (day of week) the last such weekday of the month, e.g. 5L the last Friday
//   n#k          (day of week) the k-th such weekday of the month (k 1 to 5), e.g. 2#3
// The two day fields combine as POSIX cron does: when both are restricted (neither is `*` or `?`;
// `*/2` is restricted) a day matches when either matches, otherwise the restricted one decides.
//
// Errors are one line: "Invalid pattern: " (not five fields), "Pattern contains illegal
// characters: " (a character outside digits, letters, space and * , - / ? # ) or "Component
// error: " (a value, name, range, step or day form that the field does not take).
//
// The search finds the first wall-clock minute strictly after an instant, skipping whole months,
// days and hours that cannot match, within 400 years (one Gregorian cycle: the calendar repeats
// after it, so an expression with no match in it never matches) and never past the year 9999; it
// steps through days at worst, never through minutes. No match gives "CronScheduler time search
// limit exceeded.".
//
// Daylight saving, as cron daemons do it. An expression whose minute and hour fields each match
// one value (a fixed-time job, e.g. 30 2 * * *) fires once a matching day: a wall time inside a
// spring-forward gap fires at the first instant after the gap, and one inside a repeated hour at
// its earlier instant only. Every other expression runs by real time: wall times inside a gap
// never occur, and those inside a repeated hour occur twice, so a job every 30 minutes keeps
// firing through both passes.
//
// All functions are pure and may be called from any thread.

#include <bitset>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "cron/zone.hpp"

namespace zorv::cron {

struct CronExpr {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;       // 1..31, plain values of the day-of-month field
  std::bitset<13> months;     // 1..12
  std::bitset<7> weekdays;    // 0..6 (Sunday 0), plain values of the day-of-week field
  bool last_day = false;      // L
  std::bitset<32> nearest;    // nW: the days n
  std::bitset<7> last_weekday;             // nL: the weekdays n
  std::uint8_t nth_weekday[7] = {};        // n#k: bit k-1 of entry n
  bool dom_any = false;       // the day-of-month field is `*` or `?`
  bool dow_any = false;       // the day-of-week field is `*` or `?`

  // One value in each of the minute and hour fields.
  bool fixed_time() const { return minutes.count() == 1 && hours.count() == 1; }
  // The day (days since 1970-01-01) matches the two day fields; `month` and the month field are
  // not checked.
  bool day_matches(std::int64_t days_since_epoch) const;
};

// The expression parsed, or the error's one-line description.
[[nodiscard]] std::expected<CronExpr, std::string> parse_cron(std::string_view text);

// The first minute strictly after `after` whose wall-clock time in `zone` (nullptr: UTC) matches,
// by the daylight-saving rules above; or the search's error description.
[[nodiscard]] std::expected<timefmt::WideInstant, std::string> next_match(
    const CronExpr& expr, const Zone* zone, timefmt::WideInstant after);

// One line of English, e.g. "At 09:00, on Monday-Friday".
std::string describe_cron(const CronExpr& expr);

inline constexpr std::string_view kSearchLimitExceeded = "CronScheduler time search limit exceeded.";

}  // namespace zorv::cron
