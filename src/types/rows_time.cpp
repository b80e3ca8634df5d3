/*
 * Turns an RFC 3339 text into UTC seconds since the Unix epoch plus nanoseconds.
 * parse_rfc3339_wide walks the text once with a cursor that digits and expect move only on a
 * match, checks the date and clock ranges after the whole text has fitted, and lets
 * days_from_civil count the days.
 */
#include "types/rows_time.hpp"

#include <cstddef>

namespace zorv::types::detail {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years: January of year 0000 becomes y = -1, giving era -1 and yoe
  // 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468
  // = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12; the parser tests it before calling here.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool digits(std::string_view s, std::size_t& p, std::size_t n, unsigned& out) {
  if (p + n > s.size()) return false;
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[p + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  out = v;
  p += n;
  return true;
}

bool expect(std::string_view s, std::size_t& p, char c) {
  if (p < s.size() && s[p] == c) {
    ++p;
    return true;
  }
  return false;
}

}  // namespace

std::optional<WideInstant> parse_rfc3339_wide(std::string_view s) {
  std::size_t p = 0;
  unsigned y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') ||
      !digits(s, p, 2, d)) {
    return std::nullopt;
  }
  if (p >= s.size() || (s[p] != 'T' && s[p] != 't' && s[p] != ' ')) return std::nullopt;
  ++p;
  if (!digits(s, p, 2, h) || !expect(s, p, ':') || !digits(s, p, 2, mi) || !expect(s, p, ':') ||
      !digits(s, p, 2, sec)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (expect(s, p, '.')) {
    const std::size_t start = p;
    std::int64_t scale = 100'000'000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // ".5" adds 5 * 100'000'000. After nine digits the scale is 0, so further digits are
      // accepted but add nothing.
      nanos += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  std::int64_t offset_min = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const bool neg = s[p] == '-';
    ++p;
    unsigned oh, om;
    if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset_min = (neg ? -1 : 1) * std::int64_t(oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 60) {
    return std::nullopt;
  }
  // A leap second folds onto the next second, as zorv::timefmt does.
  WideInstant t;
  // The offset is subtracted to reach UTC: 12:00+02:00 has offset_min 120 and loses 7200 seconds,
  // giving 10:00.
  t.seconds = days_from_civil(y, mo, d) * 86'400 + h * 3600 + mi * 60 + sec - offset_min * 60;
  t.nanos = static_cast<std::int32_t>(nanos);
  return t;
}

}  // namespace zorv::types::detail
