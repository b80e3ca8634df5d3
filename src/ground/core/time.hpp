#pragma once
// Time text: RFC 3339 writing and reading, the file-name stamps and calendar dates.
// SystemTime holds years 1677 to 2262 only: the parsers answer nullopt for dates outside
// that range, and from_unix_millis saturates at its ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace zorv::timefmt {

// "2026-12-16T19:04:03.120+00:00": UTC, "+00:00", fraction of 0, 3, 6 or 9 digits as needed.
std::string rfc3339(SystemTime t);
// The current time in that form.
std::string now_rfc3339();
// Any RFC 3339 date-time with any offset ("Z", "z", "+hh:mm"); 'T', 't' or ' ' separator.
std::optional<SystemTime> parse_rfc3339(std::string_view s);

// An instant over the whole range of four-digit years (0000 to 9999), beyond what SystemTime
// holds, for rules that compare far-future times (trash expiry, last activity).
struct WideInstant {
  std::int64_t seconds = 0;  // since the Unix epoch, UTC
  std::int32_t nanos = 0;    // 0 .. 999'999'999
  auto operator<=>(const WideInstant&) const = default;  // by time
};
// The first and last whole seconds of the four-digit years: 0000-01-01T00:00:00Z and
// 9999-12-31T23:59:59Z.
inline constexpr std::int64_t kWideFirstSecond = -62'167'219'200;
inline constexpr std::int64_t kWideLastSecond = 253'402'300'799;
// The instant as rfc3339(SystemTime) writes it: UTC, "+00:00", a fraction of 3, 6 or 9 digits
// only when it is not zero, the fewest that show it. `t` must lie in years 0000 to 9999
// (kWideFirstSecond to kWideLastSecond); parse_rfc3339_wide reads the text back to `t`.
std::string rfc3339(WideInstant t);
// The same syntax as parse_rfc3339.
std::optional<WideInstant> parse_rfc3339_wide(std::string_view s);
// The same instant as RFC 3339 text in UTC with exactly three fractional digits (further digits
// cut off, not rounded) and "Z": "2024-05-01T10:00:00.123Z". Nothing when `s` does not parse or
// the UTC year is not a four-digit year.
std::optional<std::string> to_utc_millis_z(std::string_view s);

// "%Y%m%dT%H%M%S%3f" in UTC (backup stamps), e.g. "20261216T190403120".
std::string stamp_millis(SystemTime t);
std::optional<SystemTime> parse_stamp_millis(std::string_view s);
// "%Y%m%dT%H%M%S%9f" in UTC (revision ids: fixed width, so text order is time order), e.g.
// "20261216T190403120000007".
std::string stamp_nanos(SystemTime t);
// "%Y%m%dT%H%M%SZ" in UTC (archive folders), e.g. "20261216T190403Z".
std::string stamp_seconds_z(SystemTime t);
std::optional<SystemTime> parse_stamp_seconds_z(std::string_view s);
// "%Y-%m-%d" of the UTC date.
std::string date_ymd(SystemTime t);
std::optional<SystemTime> parse_date_ymd(std::string_view s);  // midnight UTC

// A day of the proleptic Gregorian calendar, without a time zone.
struct CalendarDate {
  int year = 0;
  unsigned month = 0;  // 1 .. 12
  unsigned day = 0;    // 1 .. the month's last day
  bool operator==(const CalendarDate&) const = default;
};
// "%Y-%m-%d" read loosely in its numbers and strictly in its frame: four digits of year, then a
// month and a day of one or two digits each, joined by "-", nothing before or after (no sign, no
// blank). Nothing for a day the calendar does not have ("2026-02-29", "2026-13-01", day 0).
// Years 0000 to 9999, beyond what SystemTime holds.
std::optional<CalendarDate> parse_calendar_date(std::string_view s);
// parse_calendar_date of exactly "YYYY-MM-DD": four, two and two digits.
std::optional<CalendarDate> parse_padded_calendar_date(std::string_view s);
// The text as "YYYY-MM-DD" when parse_calendar_date reads it, else unchanged: dates of one form
// order as texts.
std::string padded_date_text(std::string_view s);
// The English three-letter weekday of a valid date: "Mon", "Tue", ... "Sun".
std::string_view weekday_name(const CalendarDate& date);

// The instant's local wall-clock minute, "%Y-%m-%dT%H:%M", in the C library's local zone (TZ
// read again on every call: tzset, then localtime_r). Its first ten characters are the local day.
std::string local_minute_text(SystemTime t);

std::int64_t unix_millis(SystemTime t);
SystemTime from_unix_millis(std::int64_t ms);

}  // namespace zorv::timefmt
