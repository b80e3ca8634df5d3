#include "core/time.hpp"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "support/python_oracle.hpp"

namespace zorv {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace tf = timefmt;

// 2026-12-16T19:04:03Z
constexpr std::int64_t kBaseSeconds = 1797447843;
SystemTime base() { return SystemTime{seconds(kBaseSeconds)}; }

// ---- RFC 3339 ----

TEST(Rfc3339, WritesUtcWithTheFewestFractionDigitsOfThreeSixOrNine) {
  struct Case {
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {0ns, "2026-12-16T19:04:03+00:00"},
      {120ms, "2026-12-16T19:04:03.120+00:00"},
      {1ms, "2026-12-16T19:04:03.001+00:00"},
      {123456us, "2026-12-16T19:04:03.123456+00:00"},
      {5us, "2026-12-16T19:04:03.000005+00:00"},
      {1ns, "2026-12-16T19:04:03.000000001+00:00"},
      {999999999ns, "2026-12-16T19:04:03.999999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(tf::rfc3339(base() + c.frac), c.want);
    EXPECT_EQ(tf::parse_rfc3339(c.want), base() + c.frac);
  }
}

TEST(Rfc3339, WritesCalendarEdges) {
  EXPECT_EQ(tf::rfc3339(SystemTime{}), "1970-01-01T00:00:00+00:00");
  // Before the epoch the day and the time of day must not go negative.
  EXPECT_EQ(tf::rfc3339(SystemTime{} - 1ns), "1969-12-31T23:59:59.999999999+00:00");
  EXPECT_EQ(tf::rfc3339(SystemTime{} - 1500ms), "1969-12-31T23:59:58.500+00:00");
  EXPECT_EQ(tf::rfc3339(*tf::parse_rfc3339("2024-02-29T23:59:59Z") + 1s),
            "2024-03-01T00:00:00+00:00");
}

TEST(Rfc3339, ParsesOffsetsToTheSameInstant) {
  const SystemTime want = base() + 250ms;
  for (const char* text : {
           "2026-12-16T19:04:03.25Z",
           "2026-12-16t19:04:03.250z",
           "2026-12-16 19:04:03.250000+00:00",
           "2026-12-17T00:34:03.250+05:30",
           "2026-12-16T11:04:03.250-08:00",
           "2026-12-16T19:04:03.250-00:00",
           "2026-12-16T19:04:03.2500000000000Z",  // digits past nanoseconds are dropped
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tf::parse_rfc3339(text), want);
  }
  // An offset can move the instant across a day and a year.
  EXPECT_EQ(tf::rfc3339(*tf::parse_rfc3339("2027-01-01T01:00:00+02:00")),
            "2026-12-31T23:00:00+00:00");
}

TEST(Rfc3339, RejectsMalformedAndImpossibleTimes) {
  for (const char* text : {
           "",
           "2026-12-16",
           "2026-12-16T19:04:03",          // no offset
           "2026-12-16T19:04Z",            // no seconds
           "2026-12-16T19:04:03.Z",        // empty fraction
           "2026-12-16T19:04:03,5Z",
           "2026-12-16T19:04:03+0530",
           "2026-12-16T19:04:03+05",
           "2026-12-16T19:04:03+05:60",
           "2026-12-16T19:04:03+24:00",
           "2026-12-16T19:04:03Z ",
           " 2026-12-16T19:04:03Z",
           "2026-12-16X19:04:03Z",
           "26-12-16T19:04:03Z",
           "2026-1-16T19:04:03Z",
           "2026-13-01T00:00:00Z",
           "2026-00-10T00:00:00Z",
           "2026-04-31T00:00:00Z",
           "2026-12-00T00:00:00Z",
           "2025-02-29T00:00:00Z",         // not a leap year
           "1900-02-29T00:00:00Z",         // century, not a leap year
           "2026-12-16T24:00:00Z",
           "2026-12-16T23:60:00Z",
           "2026-12-16T23:59:61Z",
           "+2026-12-16T19:04:03Z",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tf::parse_rfc3339(text).has_value());
  }
  EXPECT_TRUE(tf::parse_rfc3339("2024-02-29T00:00:00Z").has_value());
  EXPECT_TRUE(tf::parse_rfc3339("2000-02-29T00:00:00Z").has_value());
  // A leap second reads as the first second of the next minute.
  EXPECT_EQ(tf::parse_rfc3339("2016-12-31T23:59:60Z"), tf::parse_rfc3339("2017-01-01T00:00:00Z"));
}

TEST(Rfc3339, DatesOutsideTheRepresentableRangeAreRejectedNotWrapped) {
  // SystemTime holds 64-bit nanoseconds: years 1677 to 2262. "0001-01-01T00:00:00Z" is a
  // common "no time" value from servers; it used to overflow into a wrong instant.
  for (const char* text : {"0001-01-01T00:00:00Z", "1600-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                           "2300-01-01T00:00:00+14:00"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(tf::parse_rfc3339(text).has_value());
  }
  EXPECT_FALSE(tf::parse_date_ymd("0001-01-01").has_value());
  EXPECT_FALSE(tf::parse_stamp_millis("99991231T235959999").has_value());
  EXPECT_FALSE(tf::parse_stamp_seconds_z("00010101T000000Z").has_value());
  EXPECT_EQ(tf::rfc3339(*tf::parse_rfc3339("1677-09-23T01:00:00+23:59")),
            "1677-09-22T01:01:00+00:00");
  EXPECT_EQ(tf::rfc3339(*tf::parse_rfc3339("2262-04-09T23:00:00-23:00")),
            "2262-04-10T22:00:00+00:00");
  // Formatting the extreme instants stays exact.
  EXPECT_EQ(tf::rfc3339(SystemTime::min()), "1677-09-21T00:12:43.145224192+00:00");
  EXPECT_EQ(tf::rfc3339(SystemTime::max()), "2262-04-11T23:47:16.854775807+00:00");
}

TEST(Rfc3339, RoundTrips) {
  for (nanoseconds frac : std::initializer_list<nanoseconds>{0ns, 7ns, 40us, 999ms, 123456789ns}) {
    const SystemTime t = base() + frac;
    EXPECT_EQ(tf::parse_rfc3339(tf::rfc3339(t)), t);
  }
  for (const char* text : {"2026-12-16T19:04:03+00:00", "2000-01-01T00:00:00.000001+00:00",
                           "1969-07-20T20:17:40.500+00:00"}) {
    EXPECT_EQ(tf::rfc3339(*tf::parse_rfc3339(text)), text);
  }
}

// ---- stamps and dates ----

TEST(Stamps, WriteAndReadBack) {
  const SystemTime t = base() + 120ms + 999us;  // below the millisecond is dropped
  EXPECT_EQ(tf::stamp_millis(t), "20261216T190403120");
  EXPECT_EQ(tf::parse_stamp_millis("20261216T190403120"), base() + 120ms);
  EXPECT_EQ(tf::stamp_millis(base()), "20261216T190403000");
  EXPECT_EQ(tf::stamp_nanos(t + 7ns), "20261216T190403120999007");
  EXPECT_EQ(tf::stamp_nanos(base()), "20261216T190403000000000");
  EXPECT_EQ(tf::stamp_seconds_z(t), "20261216T190403Z");
  EXPECT_EQ(tf::parse_stamp_seconds_z("20261216T190403Z"), base());
  EXPECT_EQ(tf::date_ymd(t), "2026-12-16");
  EXPECT_EQ(tf::parse_date_ymd("2026-12-16"), base() - 19h - 4min - 3s);
  EXPECT_EQ(tf::date_ymd(SystemTime{} - 1ns), "1969-12-31");
  // Stamps sort in time order as plain text.
  EXPECT_LT(tf::stamp_millis(base() + 999ms), tf::stamp_millis(base() + 1s));
  EXPECT_LT(tf::stamp_nanos(base() + 999'999'999ns), tf::stamp_nanos(base() + 1s));
}

TEST(Stamps, RejectMalformedText) {
  for (const char* s : {"", "20261216T190403", "20261216T19040312", "20261216T1904031200",
                        "20261216 190403120", "20261316T190403120", "20250229T000000000",
                        "2026121xT190403120", "20261216T190403120Z"})
    EXPECT_FALSE(tf::parse_stamp_millis(s).has_value()) << s;
  for (const char* s : {"20261216T190403", "20261216T190403z", "20261216T250403Z",
                        "20261216T190403ZZ", "20261232T190403Z"})
    EXPECT_FALSE(tf::parse_stamp_seconds_z(s).has_value()) << s;
  for (const char* s : {"2026-12-1", "2026/12/16", "2026-02-29", "2026-12-16T00:00:00Z",
                        "2026-12-16 ", "20261216"})
    EXPECT_FALSE(tf::parse_date_ymd(s).has_value()) << s;
}

TEST(UnixMillis, ConvertsBothWays) {
  EXPECT_EQ(tf::unix_millis(base() + 120ms + 999us), kBaseSeconds * 1000 + 120);
  EXPECT_EQ(tf::from_unix_millis(kBaseSeconds * 1000 + 120), base() + 120ms);
  EXPECT_EQ(tf::unix_millis(tf::from_unix_millis(-86'400'000)), -86'400'000);
  EXPECT_EQ(tf::rfc3339(tf::from_unix_millis(0)), "1970-01-01T00:00:00+00:00");
  // Floor before the epoch, like the stamps and the RFC 3339 text.
  EXPECT_EQ(tf::unix_millis(SystemTime{} - 1ns), -1);
  EXPECT_EQ(tf::stamp_millis(SystemTime{} - 1ns), "19691231T235959999");
  // Out-of-range values saturate instead of overflowing.
  EXPECT_EQ(tf::from_unix_millis(INT64_MAX), SystemTime::max());
  EXPECT_EQ(tf::from_unix_millis(INT64_MIN), SystemTime::min());
  EXPECT_EQ(tf::from_unix_millis(9'223'372'036'854), SystemTime{milliseconds(9'223'372'036'854)});
}

// ---- FakeClock ----

// Installs a replacement clock or random source for one test and restores the real one.
class HooksGuard {
 public:
  ~HooksGuard() {
    set_clock(nullptr);
    set_random(nullptr);
  }
};

TEST(FakeClock, MovesOnlyWhenTold) {
  HooksGuard guard;
  auto fake = std::make_shared<FakeClock>(base());
  set_clock(fake);
  EXPECT_EQ(clock().now_utc(), base());
  const MonoTime m0 = clock().now_mono();
  EXPECT_EQ(clock().now_mono(), m0);

  clock().sleep_for(1500ms);  // advances instead of blocking
  EXPECT_EQ(clock().now_utc(), base() + 1500ms);
  EXPECT_EQ(clock().now_mono(), m0 + 1500ms);
  EXPECT_EQ(tf::now_rfc3339(), "2026-12-16T19:04:04.500+00:00");

  fake->advance(-5s);  // time never runs backwards
  EXPECT_EQ(clock().now_mono(), m0 + 1500ms);

  // Setting the wall clock (a user changing the system time) leaves the monotonic one.
  fake->set(base() - 24h);
  EXPECT_EQ(clock().now_utc(), base() - 24h);
  EXPECT_EQ(clock().now_mono(), m0 + 1500ms);
}

TEST(FakeClock, SetClockRestoresTheRealClock) {
  HooksGuard guard;
  auto fake = std::make_shared<FakeClock>(SystemTime{});
  set_clock(fake);
  const auto previous = set_clock(nullptr);
  EXPECT_EQ(previous, fake);
  // The real clock reads the current time, well after 2020.
  EXPECT_GT(clock().now_utc(), SystemTime{seconds(1'577'836'800)});
}

// ---- random sources ----

TEST(SeededRandom, IsTheSplitMix64Stream) {
  SeededRandom r(0);
  EXPECT_EQ(r.next_u64(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(r.next_u64(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(r.next_u64(), 0x06c45d188009454fULL);
}

TEST(SeededRandom, SameSeedSameBytes) {
  SeededRandom a(42), b(42), c(43);
  std::vector<std::byte> x(37), y(37), z(37);
  a.fill(x);
  b.fill(y);
  c.fill(z);
  EXPECT_EQ(x, y);
  EXPECT_NE(x, z);
  EXPECT_EQ(a.next_u64(), b.next_u64());
}

// Returns the values it was given, in order.
class ScriptedRandom final : public Random {
 public:
  explicit ScriptedRandom(std::deque<std::uint64_t> v) : values_(std::move(v)) {}
  void fill(std::span<std::byte> out) override {
    ASSERT_EQ(out.size(), 8u);
    ASSERT_FALSE(values_.empty());
    std::uint64_t v = values_.front();
    values_.pop_front();
    std::memcpy(out.data(), &v, 8);
  }
  std::size_t left() const { return values_.size(); }

 private:
  std::deque<std::uint64_t> values_;
};

TEST(RandomBelow, RejectsTheBiasedTopOfTheRange) {
  // For a bound of 10 the last 6 values of the 64-bit range would favour 0..5.
  ScriptedRandom r({UINT64_MAX, UINT64_MAX - 5, UINT64_MAX - 6, 17});
  EXPECT_EQ(r.below(10), (UINT64_MAX - 6) % 10);
  EXPECT_EQ(r.left(), 1u);
  EXPECT_EQ(r.below(10), 7u);
}

TEST(RandomBelow, StaysInBoundsAndCoversTheRange) {
  SeededRandom r(7);
  EXPECT_EQ(r.below(0), 0u);
  EXPECT_EQ(r.below(1), 0u);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t v = r.below(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  for (std::uint64_t bound : {std::uint64_t{3}, (std::uint64_t{1} << 63) + 1, UINT64_MAX}) {
    for (int i = 0; i < 200; ++i) ASSERT_LT(r.below(bound), bound);
  }
}

// The local minute of an instant in several zones (half and three-quarter hours, both sides of a
// change of summer time), against Python's zoneinfo.
TEST(LocalMinuteText, FollowsTheZoneThatTzNames) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::vector<std::string> zones = {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata",
                                          "Pacific/Chatham", "America/St_Johns", "Australia/Lord_Howe"};
  // 2026-03-29 00:59:59Z / 01:00:00Z (Berlin springs forward), 2026-11-01 05:59 / 06:00Z (New
  // York falls back), a New Year's Eve evening, and an instant with seconds and nanoseconds.
  const std::vector<std::int64_t> seconds = {1774745999, 1774746000, 1793512740, 1793512800, 1798750800,
                                             1785000000};
  std::string input;
  for (const std::string& zone : zones) {
    for (std::int64_t s : seconds) input += zone + " " + std::to_string(s) + "\n";
  }
  const std::string oracle = test::python_oracle(
      "import sys, datetime, zoneinfo\n"
      "for line in sys.stdin:\n"
      "    z, s = line.split()\n"
      "    t = datetime.datetime.fromtimestamp(int(s), zoneinfo.ZoneInfo(z))\n"
      "    print(t.strftime('%Y-%m-%dT%H:%M'))\n",
      input);
  std::istringstream want(oracle);
  for (const std::string& zone : zones) {
    ::setenv("TZ", zone.c_str(), 1);
    for (std::int64_t s : seconds) {
      SCOPED_TRACE(zone + " " + std::to_string(s));
      std::string expected;
      std::getline(want, expected);
      const SystemTime t = SystemTime(std::chrono::seconds(s)) + std::chrono::nanoseconds(999'999'999);
      EXPECT_EQ(tf::local_minute_text(t), expected);
    }
  }
  if (previous) ::setenv("TZ", previous->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace zorv

namespace zorv::timefmt {
namespace {

TEST(WideRfc3339, ReadsYearsBeyondWhatSystemTimeHolds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"3000-01-01T00:00:00+00:00", 32503680000},
      {"0001-01-01T00:00:00Z", -62135596800},
      {"9999-12-31T23:59:59-01:00", 253402304399},
      {"3000-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"3000-01-01T00:00:00", std::nullopt},   // no offset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto w = parse_rfc3339_wide(c.text);
    ASSERT_EQ(w.has_value(), c.seconds.has_value());
    if (w) {
      EXPECT_EQ(w->seconds, *c.seconds);
    }
  }
  EXPECT_FALSE(parse_rfc3339("3000-01-01T00:00:00Z").has_value());
  EXPECT_EQ(parse_rfc3339_wide("2026-12-16T19:04:03.5Z")->nanos, 500'000'000);
}

TEST(WideRfc3339, WritesUtcWithTheFewestFractionDigitsAndReadsBack) {
  struct Case {
    WideInstant t;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{-1, 999'000'000}, "1969-12-31T23:59:59.999+00:00"},
      {{0, 120'000'000}, "1970-01-01T00:00:00.120+00:00"},
      {{0, 1'000}, "1970-01-01T00:00:00.000001+00:00"},
      {{0, 1}, "1970-01-01T00:00:00.000000001+00:00"},
      {{0, 100'100'000}, "1970-01-01T00:00:00.100100+00:00"},
      {{32503680000, 0}, "3000-01-01T00:00:00+00:00"},  // beyond SystemTime
      {{kWideFirstSecond, 0}, "0000-01-01T00:00:00+00:00"},
      {{kWideLastSecond, 999'999'999}, "9999-12-31T23:59:59.999999999+00:00"},
      {{-62135596800 - 86'400, 0}, "0000-12-31T00:00:00+00:00"},  // year 0 is a leap year
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339(c.t), c.text);
    EXPECT_EQ(parse_rfc3339_wide(c.text), c.t) << c.text;
  }
  // The same text as the SystemTime writer where both hold the instant.
  const SystemTime sys = *parse_rfc3339("2026-12-16T19:04:03.12+05:00");
  EXPECT_EQ(rfc3339(*parse_rfc3339_wide("2026-12-16T19:04:03.12+05:00")), rfc3339(sys));
}

}  // namespace
}  // namespace zorv::timefmt

namespace zorv::timefmt {
namespace {

TEST(CalendarDate, ReadsOneOrTwoDigitMonthsAndDaysOfRealDaysOnly) {
  struct Case {
    const char* text;
    std::optional<CalendarDate> want;
  };
  const Case cases[] = {
      {"2026-09-14", CalendarDate{2026, 9, 14}},
      {"2026-9-14", CalendarDate{2026, 9, 14}},
      {"2026-09-4", CalendarDate{2026, 9, 4}},
      {"2026-1-1", CalendarDate{2026, 1, 1}},
      {"2024-02-29", CalendarDate{2024, 2, 29}},  // leap year
      {"2000-2-29", CalendarDate{2000, 2, 29}},   // divisible by 400
      {"0000-01-01", CalendarDate{0, 1, 1}},
      {"9999-12-31", CalendarDate{9999, 12, 31}},
      {"2026-02-30", std::nullopt},
      {"2026-02-29", std::nullopt},  // common year
      {"1900-02-29", std::nullopt},  // century, not a leap year
      {"2026-13-01", std::nullopt},
      {"2026-00-10", std::nullopt},
      {"2026-04-31", std::nullopt},
      {"2026-05-0", std::nullopt},
      {"2026-05-00", std::nullopt},
      {"+2026-05-01", std::nullopt},
      {"-2026-05-01", std::nullopt},
      {"2026-+5-01", std::nullopt},
      {"2026- 5-01", std::nullopt},
      {"2026-05- 1", std::nullopt},
      {" 2026-05-01", std::nullopt},
      {"2026-05-01 ", std::nullopt},
      {"2026-05-01T00:00", std::nullopt},
      {"2026-05-01x", std::nullopt},
      {"2026-005-01", std::nullopt},
      {"2026-05-001", std::nullopt},
      {"26-05-01", std::nullopt},
      {"20260-05-01", std::nullopt},
      {"2026/05/01", std::nullopt},
      {"03/01/2025", std::nullopt},
      {"2026--01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_calendar_date(c.text), c.want);
  }
}

TEST(CalendarDate, WeekdaysAgreeWithPython) {
  std::vector<CalendarDate> days;
  std::string input;
  for (int year : {1, 1582, 1899, 1900, 1970, 2000, 2024, 2025, 2026, 2100, 2400, 9999}) {
    for (unsigned month = 1; month <= 12; ++month) {
      for (unsigned day : {1u, 13u, 28u}) {
        days.push_back(CalendarDate{year, month, day});
        input += fmt::format("{} {} {}\n", year, month, day);
      }
    }
    days.push_back(CalendarDate{year, 12, 31});
    input += fmt::format("{} 12 31\n", year);
  }
  const std::string out = test::python_oracle(
      "import sys, datetime\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    y, m, d = map(int, line.split())\n"
      "    print(datetime.date(y, m, d).strftime('%a'))\n",
      input);
  std::istringstream want(out);
  for (const CalendarDate& day : days) {
    std::string name;
    ASSERT_TRUE(std::getline(want, name));
    EXPECT_EQ(weekday_name(day), name) << day.year << "-" << day.month << "-" << day.day;
  }
  EXPECT_EQ(weekday_name(*parse_calendar_date("2025-03-03")), "Mon");
}

}  // namespace
}  // namespace zorv::timefmt
