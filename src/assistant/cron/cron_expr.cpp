/*
 * Turns a five-field expression into bit masks, one bit per value, and answers everything else
 * from those masks. parse_cron splits the text and hands the fields in order to parse_field, which
 * fills its share of one CronExpr. next_match converts instants to wall-clock minutes and lets
 * first_wall_match jump over months, days and hours to a match, while describe_cron turns the
 * masks back into English. Days and minutes count from 1970-01-01 on the wall clock, so zone
 * offsets enter in next_match alone. Failures travel as std::expected texts, and the first one
 * ends the parse.
 */
#include "cron/cron_expr.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

#include "core/text.hpp"

namespace zorv::cron {

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
// 400 * 365 + 97 leap days. It is also exactly 20,871 weeks, so weekdays repeat along with the
// dates.
constexpr std::int64_t kCycleDays = 146'097;  // 400 Gregorian years

// Upper case because parse_cron upper-cases the text before names are compared.
constexpr std::string_view kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                            "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::string_view kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
constexpr std::string_view kMonthWords[] = {"January", "February", "March",     "April",
                                            "May",     "June",     "July",      "August",
                                            "September", "October", "November", "December"};
constexpr std::string_view kDayWords[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kOrdinals[] = {"first", "second", "third", "fourth", "fifth"};

enum class FieldKind { Minute, Hour, DayOfMonth, Month, DayOfWeek };

struct FieldSpec {
  FieldKind kind;
  std::string_view name;
  int lo, hi;
  const std::string_view* names;  // nullptr: numbers only
  int name_base;                  // the value of names[0]
};

// In the order the fields are written: parse_cron pairs entry i with the i-th field. Day of week
// runs to 7 so that 7 is accepted as Sunday; parse_field folds it onto 0.
constexpr FieldSpec kFields[] = {
    {FieldKind::Minute, "minute", 0, 59, nullptr, 0},
    {FieldKind::Hour, "hour", 0, 23, nullptr, 0},
    {FieldKind::DayOfMonth, "day-of-month", 1, 31, nullptr, 0},
    {FieldKind::Month, "month", 1, 12, kMonthNames, 1},
    {FieldKind::DayOfWeek, "day-of-week", 0, 7, kDayNames, 0},
};

// Rounds down where C++ division rounds toward zero: minute -1 gives day -1 (1969-12-31), not day
// 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

std::string component_error(const FieldSpec& f, std::string_view what, std::string_view item) {
  return fmt::format("Component error: {} in the {} field ('{}')", what, f.name, item);
}

// One value of the field: digits or (month, day of week) a three-letter name.
std::expected<int, std::string> field_value(const FieldSpec& f, std::string_view tok,
                                            std::string_view item) {
  // Reached by items such as "1-", "-5" or "#2"; it must come before front(), which needs a
  // non-empty token.
  if (tok.empty()) return std::unexpected(component_error(f, "a value is missing", item));
  if (tok.front() >= '0' && tok.front() <= '9') {
    int v = 0;
    const auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    // from_chars stops at the first non-digit, so "5X" yields 5 with `end` short of the token; a
    // number too large for int is caught by `ec`.
    if (ec != std::errc() || end != tok.data() + tok.size())
      return std::unexpected(component_error(f, "not a number", item));
    if (v < f.lo || v > f.hi)
      return std::unexpected(component_error(
          f, fmt::format("{} is outside {}-{}", tok, f.lo, f.hi), item));
    return v;
  }
  if (f.names) {
    // The pointer carries no length, so the field kind supplies it.
    const int count = f.kind == FieldKind::Month ? 12 : 7;
    for (int i = 0; i < count; ++i)
      if (f.names[i] == tok) return f.name_base + i;
  }
  return std::unexpected(component_error(f, fmt::format("unknown value '{}'", tok), item));
}

struct Parsed {
  std::uint64_t mask = 0;  // bit v: value v (day of week 7 folded onto 0 afterwards)
};

// `item` is one list item of a day field, not a plain value: L, nW, nL or n#k.
bool is_day_form(const FieldSpec& f, std::string_view item) {
  // A bare "W" is left to field_value, which refuses it as an unknown value.
  if (f.kind == FieldKind::DayOfMonth) return item == "L" || (item.size() > 1 && item.back() == 'W');
  // A bare "L" is no form here either and ends as an unknown value. The month field skips both
  // tests, so the final L of "JUL" does no harm.
  if (f.kind == FieldKind::DayOfWeek)
    return item.find('#') != std::string_view::npos ||
           (item.size() > 1 && item.back() == 'L');
  return false;
}

// Plain values gather in `mask` and are stored at the end, while day forms go straight into `out`.
// On an error `out` may be partly filled, so the caller has to drop it.
std::expected<void, std::string> parse_field(const FieldSpec& f, std::string_view text,
                                             CronExpr& out) {
  std::uint64_t mask = 0;
  const bool day_field = f.kind == FieldKind::DayOfMonth || f.kind == FieldKind::DayOfWeek;
  if (text == "*" || (day_field && text == "?")) {
    if (f.kind == FieldKind::DayOfMonth) out.dom_any = true;
    if (f.kind == FieldKind::DayOfWeek) out.dow_any = true;
  }
  std::size_t start = 0;
  // `<=` gives a trailing comma one more pass: for "1," the start becomes 2, equal to the size,
  // and the empty item is refused. Without that comma the start ends one past the size.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) return std::unexpected(component_error(f, "an empty list item", text));

    if (is_day_form(f, item)) {
      if (f.kind == FieldKind::DayOfMonth) {
        if (item == "L") {
          out.last_day = true;
          continue;
        }
        auto n = field_value(f, item.substr(0, item.size() - 1), item);
        if (!n) return std::unexpected(n.error());
        out.nearest.set(std::size_t(*n));
        continue;
      }
      if (const auto hash = item.find('#'); hash != std::string_view::npos) {
        auto n = field_value(f, item.substr(0, hash), item);
        if (!n) return std::unexpected(n.error());
        const std::string_view k = item.substr(hash + 1);
        if (k.size() != 1 || k[0] < '1' || k[0] > '5')
          return std::unexpected(component_error(f, "the # count must be 1 to 5", item));
        // "FRI#2" sets bit 1 of entry 5; the modulo puts "7#2" in Sunday's entry 0.
        out.nth_weekday[*n % 7] |= std::uint8_t(1u << (k[0] - '1'));
        continue;
      }
      auto n = field_value(f, item.substr(0, item.size() - 1), item);
      if (!n) return std::unexpected(n.error());
      // Folded here because the mask's own 7-to-0 fold does not cover the day forms: "7L" and "0L"
      // both set bit 0.
      out.last_weekday.set(std::size_t(*n % 7));
      continue;
    }

    std::string_view base = item;
    int step = 1;
    bool stepped = false;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      base = item.substr(0, slash);
      const std::string_view s = item.substr(slash + 1);
      const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), step);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::unexpected(component_error(f, "the step is not a number", item));
      if (step < 1 || step > f.hi - f.lo + 1)
        return std::unexpected(component_error(
            f, fmt::format("the step must be 1 to {}", f.hi - f.lo + 1), item));
      stepped = true;
    }
    int a, b;
    if (base == "*" || (day_field && base == "?")) {
      a = f.lo;
      b = f.hi;
    } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
      auto lo = field_value(f, base.substr(0, dash), item);
      if (!lo) return std::unexpected(lo.error());
      auto hi = field_value(f, base.substr(dash + 1), item);
      if (!hi) return std::unexpected(hi.error());
      // Compared before 7 is folded, so "5-7" passes, while "FRI-SUN" is 5 to 0 and is refused.
      if (*lo > *hi)
        return std::unexpected(component_error(f, "the range ends before it starts", item));
      a = *lo;
      b = *hi;
    } else {
      if (stepped)
        return std::unexpected(component_error(f, "a step needs * or a range before it", item));
      auto v = field_value(f, base, item);
      if (!v) return std::unexpected(v.error());
      a = b = *v;
    }
    // "10-30/10" sets bits 10, 20 and 30. Items of a list add to the same mask, so duplicates and
    // overlaps are harmless.
    for (int v = a; v <= b; v += step) mask |= std::uint64_t{1} << v;
  }

  switch (f.kind) {
    case FieldKind::Minute: out.minutes = std::bitset<60>(mask); break;
    case FieldKind::Hour: out.hours = std::bitset<24>(mask); break;
    case FieldKind::DayOfMonth: out.days = std::bitset<32>(mask); break;
    case FieldKind::Month: out.months = std::bitset<13>(mask); break;
    case FieldKind::DayOfWeek:
      // "5-7" has set bits 5, 6 and 7: Sunday's bit 0 is added, then 0x7f cuts off bit 7, for
      // which the bitset has no place.
      if (mask & (std::uint64_t{1} << 7)) mask |= 1;
      out.weekdays = std::bitset<7>(mask & 0x7f);
      break;
  }
  return {};
}

// The lowest set bit in [from, size), or -1. `from` may equal `size`, as when the search moves on
// from hour 23, and then finds nothing.
int next_bit(std::uint64_t mask, int from, int size) {
  for (int i = from; i < size; ++i)
    if (mask & (std::uint64_t{1} << i)) return i;
  return -1;
}

// Worked out once per candidate day, so the matching rules need no calendar calls of their own.
struct DayFacts {
  unsigned day;   // 1..31
  unsigned last;  // last day of the month
  unsigned wd;    // 0..6, Sunday 0
};

bool dom_matches(const CronExpr& e, const DayFacts& f) {
  if (e.days[f.day]) return true;
  if (e.last_day && f.day == f.last) return true;
  if (e.nearest.any()) {
    // A weekend n moves by two days at most, so the n that could land on this day lie within two
    // days of it. The lower clamp also keeps the unsigned subtraction from wrapping, and the upper
    // one drops days the month does not have.
    const unsigned lo = f.day > 2 ? f.day - 2 : 1;
    const unsigned hi = std::min(f.day + 2, f.last);
    for (unsigned n = lo; n <= hi; ++n) {
      if (!e.nearest[n]) continue;
      // The weekday of day n, counted from this day's; the added 7 keeps the value positive when n
      // is earlier. For 15W on Friday the 14th: (5 + 7 + 15 - 14) % 7 = 6, a Saturday, so the
      // target becomes 14 and this day matches.
      const unsigned wd_n = (f.wd + 7 + n - f.day) % 7;
      unsigned target = n;
      if (wd_n == 6) target = n == 1 ? 3 : n - 1;
      if (wd_n == 0) target = n == f.last ? n - 2 : n + 1;
      if (target == f.day) return true;
    }
  }
  return false;
}

bool dow_matches(const CronExpr& e, const DayFacts& f) {
  if (e.weekdays[f.wd]) return true;
  // The same weekday a week later would fall outside the month; with 31 days that holds from the
  // 25th on.
  if (e.last_weekday[f.wd] && f.day + 7 > f.last) return true;
  // Days 1-7 give bit 0, 8-14 bit 1 and so on: the 15th gives 14 / 7 = 2, the third such weekday.
  if (e.nth_weekday[f.wd] & (1u << ((f.day - 1) / 7))) return true;
  return false;
}

// The flags decide before the masks because `*` also fills its mask: for "0 0 * * 1" a plain OR of
// both fields would match every day.
bool day_matches_facts(const CronExpr& e, const DayFacts& f) {
  if (e.dom_any && e.dow_any) return true;
  if (e.dom_any) return dow_matches(e, f);
  if (e.dow_any) return dom_matches(e, f);
  return dom_matches(e, f) || dow_matches(e, f);
}

DayFacts facts_of(std::int64_t day, const date::year_month_day& ymd) {
  const date::sys_days sd{date::days{day}};
  // c_encoding counts from Sunday as 0, the numbering of the weekday masks.
  return {unsigned(ymd.day()), unsigned((ymd.year() / ymd.month() / date::last).day()),
          date::weekday{sd}.c_encoding()};
}

// The first wall-clock minute m (minutes since 1970-01-01 on the wall clock) with from <= m < to
// that matches.
std::optional<std::int64_t> first_wall_match(const CronExpr& e, std::int64_t from, std::int64_t to) {
  // The minute, hour and month masks must each hold a bit, or the jumps below have no target.
  // parse_field ensures it: each accepted item of these fields sets at least one.
  const std::uint64_t months = e.months.to_ullong();
  const std::uint64_t hours = e.hours.to_ullong();
  const std::uint64_t minutes = e.minutes.to_ullong();
  const int first_minute = next_bit(minutes, 0, 60);
  std::int64_t m = from;
  // Each `continue` moves m forward to midnight of a later day or month, so the loop advances and
  // the time of day restarts at 00:00.
  while (m < to) {
    const std::int64_t day = floor_div(m, kMinutesPerDay);
    const date::year_month_day ymd{date::sys_days{date::days{day}}};
    const int mo = int(unsigned(ymd.month()));
    if (!e.months[std::size_t(mo)]) {
      // With March alone set and m in May 2024, no later month is found and the search goes on at
      // 1 March 2025.
      const int next = next_bit(months, mo + 1, 13);
      const date::year_month_day first =
          next > 0 ? ymd.year() / date::month(unsigned(next)) / 1
                   : (ymd.year() + date::years{1}) / date::month(unsigned(next_bit(months, 1, 13))) / 1;
      m = std::int64_t(date::sys_days{first}.time_since_epoch().count()) * kMinutesPerDay;
      continue;
    }
    if (!day_matches_facts(e, facts_of(day, ymd))) {
      m = (day + 1) * kMinutesPerDay;
      continue;
    }
    // Within 0 to 1439 even before 1970, because the day was rounded down.
    const std::int64_t mod = m - day * kMinutesPerDay;
    int h = int(mod / 60);
    int mi = int(mod % 60);
    int hh = next_bit(hours, h, 24);
    if (hh < 0) {
      m = (day + 1) * kMinutesPerDay;
      continue;
    }
    // The minute within the hour counts for the starting hour alone; a later hour is searched from
    // its first minute.
    if (hh > h) mi = 0;
    int mm = next_bit(minutes, mi, 60);
    if (mm < 0) {
      // No minute is left in this hour, so the next allowed hour starts at its first one: "0,30
      // 9-17" searched from 09:50 gives 10:00.
      hh = next_bit(hours, hh + 1, 24);
      if (hh < 0) {
        m = (day + 1) * kMinutesPerDay;
        continue;
      }
      mm = first_minute;
    }
    const std::int64_t found = day * kMinutesPerDay + hh * 60 + mm;
    // The loop tests the starting point, not the result, and a match later on the last day can lie
    // at or past `to`.
    if (found >= to) return std::nullopt;
    return found;
  }
  return std::nullopt;
}

std::expected<timefmt::WideInstant, std::string> limit_exceeded() {
  return std::unexpected(std::string(kSearchLimitExceeded));
}

// ---- description ----

std::string join_list(const std::vector<std::string>& items, std::string_view conj) {
  if (items.empty()) return {};
  if (items.size() == 1) return items[0];
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return fmt::format("{} {} {}", out, conj, items.back());
}

// Values of a mask as list items, runs of three or more as "a-b".
std::vector<std::string> value_items(std::uint64_t mask, int lo, int hi,
                                     std::string (*name)(int)) {
  std::vector<std::string> out;
  for (int v = lo; v <= hi;) {
    if (!(mask & (std::uint64_t{1} << v))) {
      ++v;
      continue;
    }
    int end = v;
    while (end + 1 <= hi && (mask & (std::uint64_t{1} << (end + 1)))) ++end;
    // A run of two stays a pair of items: 1, 2, 3, 7 and 8 become "1-3", "7" and "8".
    if (end - v >= 2) {
      out.push_back(fmt::format("{}-{}", name(v), name(end)));
    } else {
      for (int x = v; x <= end; ++x) out.push_back(name(x));
    }
    v = end + 1;
  }
  return out;
}

std::string number_name(int v) { return std::to_string(v); }
std::string month_name(int v) { return std::string(kMonthWords[v - 1]); }
std::string day_name(int v) { return std::string(kDayWords[v]); }

// The step s when the mask is exactly lo, lo+s, lo+2s, ... up to hi, with s > 1 and three values
// at least (two read better as a list: "minute 0 and 30").
int step_of(std::uint64_t mask, int lo, int hi) {
  if (std::bitset<64>(mask).count() < 3) return 0;
  // Builds the mask of each step and compares it whole: 0, 7, ... 56 gives 7, while 5, 15, ... 55
  // gives 0 because it does not start at `lo`. A full mask also gives 0, since steps start at 2;
  // callers test for that themselves.
  for (int s = 2; s <= hi - lo; ++s) {
    std::uint64_t want = 0;
    for (int v = lo; v <= hi; v += s) want |= std::uint64_t{1} << v;
    if (want == mask) return s;
  }
  return 0;
}

std::uint64_t full_mask(int lo, int hi) {
  std::uint64_t m = 0;
  for (int v = lo; v <= hi; ++v) m |= std::uint64_t{1} << v;
  return m;
}

}  // namespace

bool CronExpr::day_matches(std::int64_t days_since_epoch) const {
  const date::year_month_day ymd{date::sys_days{date::days{days_since_epoch}}};
  return day_matches_facts(*this, facts_of(days_since_epoch, ymd));
}

std::expected<CronExpr, std::string> parse_cron(std::string_view text) {
  const std::string upper = text::to_ascii_uppercase(text);
  // Works byte by byte, so any non-ASCII character is refused. It runs before the fields are
  // counted, and its error quotes the text as written, not upper-cased.
  for (const char c : upper) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '*' || c == ',' ||
                    c == '-' || c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' ||
                    c == '\n' || c == '\r';
    if (!ok) return std::unexpected(fmt::format("Pattern contains illegal characters: '{}'", text));
  }
  // These views point into `upper` and hold for this call alone; the result keeps bits and flags,
  // no text.
  std::vector<std::string_view> fields;
  std::string_view rest = upper;
  while (true) {
    const auto b = rest.find_first_not_of(" \t\n\r");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    // find_first_of gives npos for the last field, and the minimum turns that into the rest of the
    // text.
    const auto e = std::min(rest.find_first_of(" \t\n\r"), rest.size());
    fields.push_back(rest.substr(0, e));
    rest.remove_prefix(e);
  }
  if (fields.size() != 5)
    return std::unexpected(
        fmt::format("Invalid pattern: expected 5 fields, found {}", fields.size()));
  CronExpr out;
  for (std::size_t i = 0; i < 5; ++i) {
    auto r = parse_field(kFields[i], fields[i], out);
    if (!r) return std::unexpected(r.error());
  }
  return out;
}

std::expected<timefmt::WideInstant, std::string> next_match(const CronExpr& e,
                                                            const Zone* zone,
                                                            timefmt::WideInstant after) {
  // Candidates are whole seconds t > after, so t >= after.seconds + 1 whatever its fraction.
  const std::int64_t lo = after.seconds + 1;
  // Exclusive, hence the 1 added to the last second: a match exactly on it still counts.
  const std::int64_t limit =
      std::min(after.seconds + kCycleDays * 86'400, timefmt::kWideLastSecond + 1);
  if (lo >= limit) return limit_exceeded();

  if (zone == nullptr) {
    // Rounding up gives the first whole minute at or after `lo`: after 12:00:00 the search starts
    // at 12:01, after 11:59:59 at 12:00.
    const auto m = first_wall_match(e, ceil_div(lo, 60), ceil_div(limit, 60));
    if (!m) return limit_exceeded();
    return timefmt::WideInstant{*m * 60, 0};
  }

  // Searched on the wall clock first and resolved to an instant afterwards, so a time inside a gap
  // is still found and can be moved to the gap's end.
  if (e.fixed_time()) {
    // Wall-clock days: each matching day resolves its one wall time to one instant.
    const ZoneInfo info = zone_info_at(*zone, after.seconds);
    std::int64_t from = floor_div(after.seconds + info.offset, 60) + 1;
    const std::int64_t to = from + kCycleDays * kMinutesPerDay;
    while (const auto m = first_wall_match(e, from, to)) {
      const LocalZoneInfo li = local_zone_info(*zone, *m * 60);
      std::int64_t t;
      if (li.result == LocalZoneInfo::nonexistent)
        t = li.second.begin;  // the first instant after the gap
      else
        t = *m * 60 - li.first.offset;  // unique, or the earlier of the two
      if (t > timefmt::kWideLastSecond) break;
      // A later wall time can resolve to an earlier instant. If 02:00-03:00 repeats and `after` is
      // 02:10 of the second pass, 02:30 resolves to the first pass, 40 minutes before `after`; it
      // is skipped and the search goes on from the next wall minute.
      if (t > after.seconds) return timefmt::WideInstant{t, 0};
      from = *m + 1;
    }
    return limit_exceeded();
  }

  // Real time: stretch by stretch of one UTC offset, the wall clock runs with the instant.
  std::int64_t t = lo;
  while (t < limit) {
    const ZoneInfo info = zone_info_at(*zone, t);
    const std::int64_t o = info.offset;
    const std::int64_t end = std::min<std::int64_t>(info.end, limit);
    // Shifting both ends by the offset gives the wall minutes of this stretch. Minutes inside a
    // gap belong to no stretch, and repeated ones belong to two, which yields the real-time rule
    // without a special case.
    if (const auto m = first_wall_match(e, ceil_div(t + o, 60), ceil_div(end + o, 60)))
      return timefmt::WideInstant{*m * 60 - o, 0};
    // Without this, a stretch that does not end after t would keep the loop from advancing.
    if (end <= t) break;
    t = end;
  }
  return limit_exceeded();
}

std::string describe_cron(const CronExpr& e) {
  std::vector<std::string> parts;
  const std::uint64_t minutes = e.minutes.to_ullong();
  const std::uint64_t hours = e.hours.to_ullong();
  const bool every_minute = minutes == full_mask(0, 59);
  const bool every_hour = hours == full_mask(0, 23);
  const int minute_step = step_of(minutes, 0, 59);
  const int hour_step = step_of(hours, 0, 23);

  if (e.minutes.count() == 1 && !every_hour && hour_step == 0) {
    const int mi = next_bit(minutes, 0, 60);
    std::vector<std::string> times;
    for (int h = 0; h < 24; ++h)
      if (e.hours[std::size_t(h)]) times.push_back(fmt::format("{:02}:{:02}", h, mi));
    parts.push_back(fmt::format("At {}", join_list(times, "and")));
  } else {
    std::string minute_text;
    if (every_minute)
      minute_text = "Every minute";
    else if (minute_step)
      minute_text = fmt::format("every {} minutes", minute_step);
    else
      minute_text =
          fmt::format("minute {}", join_list(value_items(minutes, 0, 59, number_name), "and"));
    if (every_hour) {
      if (e.minutes.count() == 1)
        parts.push_back(fmt::format("{} past every hour", minute_text));
      else
        parts.push_back(minute_text);
    } else {
      parts.push_back(minute_text);
      if (hour_step)
        parts.push_back(fmt::format("of every {} hours", hour_step));
      else
        parts.push_back(
            fmt::format("of hour {}", join_list(value_items(hours, 0, 23, number_name), "and")));
    }
  }

  // A field given as `*` or `?` adds no phrase, so with both unrestricted the day part is left
  // out.
  std::vector<std::string> dom_items, dow_items;
  if (!e.dom_any) {
    const std::uint64_t days = e.days.to_ullong();
    if (days) dom_items.push_back(fmt::format(
        "day {}", join_list(value_items(days, 1, 31, number_name), "and")));
    if (e.last_day) dom_items.push_back("the last day of the month");
    for (int n = 1; n <= 31; ++n)
      if (e.nearest[std::size_t(n)])
        dom_items.push_back(fmt::format("the weekday nearest day {}", n));
  }
  if (!e.dow_any) {
    const std::uint64_t wds = e.weekdays.to_ullong();
    if (wds == full_mask(0, 6)) {
      dow_items.push_back("every day of the week");
    } else if (wds) {
      dow_items.push_back(join_list(value_items(wds, 0, 6, day_name), "and"));
    }
    for (int d = 0; d < 7; ++d) {
      if (e.last_weekday[std::size_t(d)])
        dow_items.push_back(fmt::format("the last {} of the month", kDayWords[d]));
      for (int k = 0; k < 5; ++k)
        if (e.nth_weekday[d] & (1u << k))
          dow_items.push_back(fmt::format("the {} {} of the month", kOrdinals[k], kDayWords[d]));
    }
  }
  // The "or" mirrors day_matches_facts, where either restricted field is enough: "0 9 13 * 5"
  // gives "At 09:00, on day 13 or on Friday".
  if (!dom_items.empty() && !dow_items.empty()) {
    parts.push_back(fmt::format("on {} or on {}", join_list(dom_items, "and"),
                                join_list(dow_items, "and")));
  } else if (!dom_items.empty()) {
    parts.push_back(fmt::format("on {}", join_list(dom_items, "and")));
  } else if (!dow_items.empty()) {
    parts.push_back(fmt::format("on {}", join_list(dow_items, "and")));
  }

  const std::uint64_t months = e.months.to_ullong();
  if (months != full_mask(1, 12)) {
    if (const int s = step_of(months, 1, 12))
      parts.push_back(fmt::format("every {} months", s));
    else
      parts.push_back(fmt::format("in {}", join_list(value_items(months, 1, 12, month_name), "and")));
  }

  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  // Phrases such as "minute 0 and 30" are built in lower case, and whichever comes first gets its
  // capital here.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
  return out;
}

}  // namespace zorv::cron
