/*
 * Converts between instants, calendar dates and their text forms. Writers split an instant into
 * UTC days and a time of day, then format the fields. Parsers move one cursor through the text
 * with two small helpers, require it to end exactly at the end, and only then check the calendar
 * and the range. RFC 3339 text is read into a WideInstant first, and the SystemTime parser narrows
 * that result. Failure is an empty optional, not an exception.
 */
#include "core/time.hpp"

#include <charconv>
#include <ctime>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

namespace zorv::timefmt {

namespace {

using namespace std::chrono;

struct Civil {
  int y;
  unsigned mo, d, h, mi, s;
  std::int64_t nanos;  // 0..999'999'999
};

// Floors to the day, so every field comes out non-negative apart from the year and instants before
// 1970 need no special case in the writers.
Civil to_civil(SystemTime t) {
  // Split in plain integers: chrono's floor to days converts days back to nanoseconds,
  // which overflows near the ends of the representable range.
  constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t days = ns / kNanosPerDay;
  std::int64_t tod = ns % kNanosPerDay;
  // Integer division truncates toward zero, so a time before the epoch leaves a negative
  // remainder. Borrowing one day repairs it: -1 ns gives day 0 and remainder -1, which becomes day
  // -1 and 23:59:59.999999999, the last instant of 1969-12-31.
  if (tod < 0) {
    tod += kNanosPerDay;
    --days;
  }
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  const std::int64_t secs = tod / 1'000'000'000;
  Civil c;
  c.y = int(ymd.year());
  c.mo = unsigned(ymd.month());
  c.d = unsigned(ymd.day());
  c.h = unsigned(secs / 3600);
  c.mi = unsigned((secs / 60) % 60);
  c.s = unsigned(secs % 60);
  c.nanos = tod % 1'000'000'000;
  return c;
}

std::optional<SystemTime> from_civil(int y, unsigned mo, unsigned d, unsigned h, unsigned mi,
                                     unsigned s, std::int64_t nanos) {
  date::year_month_day ymd{date::year{y}, date::month{mo}, date::day{d}};
  // The helpers check only that fields are digits, so impossible days such as 02-30 and hours such
  // as 24 are stopped here. Second 60 is let through for leap seconds.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // A leap second is folded onto the next second, as most readers do.
  const std::int64_t secs = std::int64_t(date::sys_days{ymd}.time_since_epoch().count()) * 86'400 +
                            h * 3600 + mi * 60 + s;
  // SystemTime counts nanoseconds in 64 bits (years 1677 to 2262); dates outside that, such
  // as the "0001-01-01T00:00:00Z" some servers send for "no time", cannot be represented.
  // The margin of two days leaves room for the caller's UTC offset.
  constexpr std::int64_t kMaxSecs =
      std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 2 * 86'400;
  if (secs < -kMaxSecs || secs > kMaxSecs) return std::nullopt;
  return SystemTime{seconds(secs)} + nanoseconds(nanos);
}

// Reads exactly `n` digits at `p`.
bool digits(std::string_view s, size_t& p, size_t n, unsigned& out) {
  // On failure neither the cursor nor `out` changes. parse_calendar_date depends on this when it
  // tries two digits and then one at the same place.
  if (p + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[p + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  out = v;
  p += n;
  return true;
}

// The cursor moves only on a match, so a failed call can serve as a test for an optional part, as
// with the fraction's point.
bool expect(std::string_view s, size_t& p, char c) {
  if (p < s.size() && s[p] == c) {
    ++p;
    return true;
  }
  return false;
}

}  // namespace

std::string rfc3339(SystemTime t) {
  Civil c = to_civil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.y, c.mo, c.d, c.h, c.mi, c.s);
  if (c.nanos != 0) {
    // Picks the shortest of three widths that loses nothing: 120'000'000 ns gives ".120",
    // 1'500'000 gives ".001500" and 120'000'007 gives ".120000007". The zero padding matters,
    // since the digits are a fraction and not a count.
    if (c.nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", c.nanos / 1'000'000);
    else if (c.nanos % 1'000 == 0)
      out += fmt::format(".{:06}", c.nanos / 1'000);
    else
      out += fmt::format(".{:09}", c.nanos);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339(WideInstant t) {
  std::int64_t days = t.seconds / 86'400;
  std::int64_t tod = t.seconds % 86'400;
  // The same borrow as in to_civil, in seconds: -1 becomes day -1 and second 86'399. The nanos
  // count forward from that second, so they need no borrow.
  if (tod < 0) {
    tod += 86'400;
    --days;
  }
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), tod / 3600,
                                (tod / 60) % 60, tod % 60);
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0)
      out += fmt::format(".{:03}", t.nanos / 1'000'000);
    else if (t.nanos % 1'000 == 0)
      out += fmt::format(".{:06}", t.nanos / 1'000);
    else
      out += fmt::format(".{:09}", t.nanos);
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() { return rfc3339(clock().now_utc()); }

std::optional<WideInstant> parse_rfc3339_wide(std::string_view s) {
  size_t p = 0;
  unsigned y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') ||
      !digits(s, p, 2, d))
    return std::nullopt;
  // A separator is required, so a bare date is refused here rather than read as midnight.
  if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
  ++p;
  if (!digits(s, p, 2, h) || !expect(s, p, ':') || !digits(s, p, 2, mi) || !expect(s, p, ':') ||
      !digits(s, p, 2, sec))
    return std::nullopt;
  std::int64_t nanos = 0;
  if (expect(s, p, '.')) {
    size_t start = p;
    // The first fractional digit is worth 100'000'000 ns and each further one a tenth of that, so
    // ".12" gives 120'000'000. After the ninth digit the scale is 0: more digits are still
    // consumed but add nothing, which cuts the value off without rounding and keeps it below one
    // second.
    std::int64_t scale = 100'000'000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      nanos += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    // A point must be followed by at least one digit.
    if (p == start) return std::nullopt;
  }
  std::int64_t offset_min = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    bool neg = s[p] == '-';
    ++p;
    unsigned oh, om;
    if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted below:
    // "10:00:00+02:00" gives 120 minutes and the instant 08:00:00 UTC. A text with no offset is
    // refused, because its instant would be unknown.
    offset_min = (neg ? -1 : 1) * std::int64_t(oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  date::year_month_day ymd{date::year{int(y)}, date::month{mo}, date::day{d}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // A leap second is folded onto the next second, as most readers do.
  WideInstant t;
  // The fields were checked as local time, so subtracting the offset can move the instant out of
  // the four-digit years: "0000-01-01T00:00:00+01:00" lands in the year before 0000.
  t.seconds = std::int64_t(date::sys_days{ymd}.time_since_epoch().count()) * 86'400 + h * 3600 +
              mi * 60 + sec - offset_min * 60;
  t.nanos = static_cast<std::int32_t>(nanos);
  return t;
}

std::optional<std::string> to_utc_millis_z(std::string_view s) {
  const auto w = parse_rfc3339_wide(s);
  if (!w) return std::nullopt;
  std::int64_t days = w->seconds / 86'400;
  std::int64_t tod = w->seconds % 86'400;
  if (tod < 0) {
    tod += 86'400;
    --days;
  }
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  const int y = int(ymd.year());
  // Needed even though the input has a four-digit year, because its offset can carry the UTC date
  // past either end: "9999-12-31T23:30:00-01:00" is already in year 10000.
  if (y < 0 || y > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, unsigned(ymd.month()),
                     unsigned(ymd.day()), tod / 3600, (tod / 60) % 60, tod % 60,
                     w->nanos / 1'000'000);
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  const auto w = parse_rfc3339_wide(s);
  if (!w) return std::nullopt;
  // SystemTime counts nanoseconds in 64 bits (years 1677 to 2262).
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // The offset is already applied here, so a margin of one second is enough: it leaves room for
  // the nanoseconds added below, where from_civil keeps two days.
  if (w->seconds < -kMaxSecs || w->seconds > kMaxSecs) return std::nullopt;
  return SystemTime{seconds(w->seconds)} + nanoseconds(w->nanos);
}

std::string stamp_millis(SystemTime t) {
  Civil c = to_civil(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:03}", c.y, c.mo, c.d, c.h, c.mi, c.s,
                     c.nanos / 1'000'000);
}

std::string stamp_nanos(SystemTime t) {
  Civil c = to_civil(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:09}", c.y, c.mo, c.d, c.h, c.mi, c.s,
                     c.nanos);
}

// The fields have no separators, so the fixed digit counts alone tell them apart. The end check
// also refuses a stamp_nanos text, which has six digits more.
std::optional<SystemTime> parse_stamp_millis(std::string_view s) {
  size_t p = 0;
  unsigned y, mo, d, h, mi, sec, ms;
  if (!digits(s, p, 4, y) || !digits(s, p, 2, mo) || !digits(s, p, 2, d) || !expect(s, p, 'T') ||
      !digits(s, p, 2, h) || !digits(s, p, 2, mi) || !digits(s, p, 2, sec) || !digits(s, p, 3, ms) ||
      p != s.size())
    return std::nullopt;
  return from_civil(int(y), mo, d, h, mi, sec, std::int64_t(ms) * 1'000'000);
}

std::string stamp_seconds_z(SystemTime t) {
  Civil c = to_civil(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.y, c.mo, c.d, c.h, c.mi, c.s);
}

std::optional<SystemTime> parse_stamp_seconds_z(std::string_view s) {
  size_t p = 0;
  unsigned y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !digits(s, p, 2, mo) || !digits(s, p, 2, d) || !expect(s, p, 'T') ||
      !digits(s, p, 2, h) || !digits(s, p, 2, mi) || !digits(s, p, 2, sec) || !expect(s, p, 'Z') ||
      p != s.size())
    return std::nullopt;
  return from_civil(int(y), mo, d, h, mi, sec, 0);
}

std::string date_ymd(SystemTime t) {
  Civil c = to_civil(t);
  return fmt::format("{:04}-{:02}-{:02}", c.y, c.mo, c.d);
}

// Unlike parse_calendar_date this needs two-digit months and days and a date that SystemTime can
// hold: "2026-3-7" and "2300-01-01" both give nothing.
std::optional<SystemTime> parse_date_ymd(std::string_view s) {
  size_t p = 0;
  unsigned y, mo, d;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') ||
      !digits(s, p, 2, d) || p != s.size())
    return std::nullopt;
  return from_civil(int(y), mo, d, 0, 0, 0, 0);
}

std::optional<CalendarDate> parse_calendar_date(std::string_view s) {
  size_t p = 0;
  unsigned y = 0;
  if (!digits(s, p, 4, y) || !expect(s, p, '-')) return std::nullopt;
  // One or two digits, so "2026-3-7" reads as "2026-03-07" does.
  const auto short_number = [&](unsigned& out) {
    // Two digits are tried first. In "2026-3-7" that try fails at the "-" with the cursor still on
    // the 3, and the second try reads the 3 alone.
    if (digits(s, p, 2, out)) return true;
    return digits(s, p, 1, out);
  };
  unsigned mo = 0, d = 0;
  if (!short_number(mo) || !expect(s, p, '-') || !short_number(d) || p != s.size())
    return std::nullopt;
  const date::year_month_day ymd{date::year{int(y)}, date::month{mo}, date::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return CalendarDate{int(y), mo, d};
}

std::optional<CalendarDate> parse_padded_calendar_date(std::string_view s) {
  // With ten characters and both dashes in place, the looser parser can only succeed on two-digit
  // months and days.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  return parse_calendar_date(s);
}

std::string padded_date_text(std::string_view s) {
  const auto date = parse_calendar_date(s);
  if (!date) return std::string(s);
  return fmt::format("{:04}-{:02}-{:02}", date->year, date->month, date->day);
}

// The encoding counts from 0 for Sunday to 6 for Saturday, so the order of the table must stay as
// it is. The returned view points at string literals and does not expire.
std::string_view weekday_name(const CalendarDate& date) {
  static constexpr std::string_view kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const date::weekday w{date::sys_days{
      date::year_month_day{date::year{date.year}, date::month{date.month}, date::day{date.day}}}};
  return kNames[w.c_encoding()];
}

std::string local_minute_text(SystemTime t) {
  const std::time_t seconds =
      static_cast<std::time_t>(floor<std::chrono::seconds>(t.time_since_epoch()).count());
  ::tzset();
  std::tm local{};
  // localtime_r need not read TZ itself, hence the tzset before it. If the conversion fails the
  // result is an empty text, which callers must expect. tm_year counts from 1900 and tm_mon from
  // 0.
  if (!::localtime_r(&seconds, &local)) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min);
}

std::int64_t unix_millis(SystemTime t) {
  // Floor, like the stamps: 1 ns before the epoch is millisecond -1, not 0.
  return floor<milliseconds>(t.time_since_epoch()).count();
}

SystemTime from_unix_millis(std::int64_t ms) {
  // Millisecond values from records may lie beyond what nanoseconds hold; saturate rather
  // than overflow.
  constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // kMaxMs is rounded down, so values up to it can be multiplied to nanoseconds without overflow.
  // unix_millis of SystemTime::min() floors to one below -kMaxMs and so comes back as min().
  if (ms > kMaxMs) return SystemTime::max();
  if (ms < -kMaxMs) return SystemTime::min();
  return SystemTime{milliseconds(ms)};
}

}  // namespace zorv::timefmt
