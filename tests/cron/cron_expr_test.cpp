// The cron parser and its search: day forms, the either-day rule, parse errors, daylight-saving
// days by hand, the English description, and the next instants against npm croner.

#include "cron/cron_expr.hpp"

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/time.hpp"
#include "platform/process.hpp"
#include "support/mcp_peer.hpp"

namespace zorv::cron {
namespace {

using timefmt::WideInstant;

// Checks cron expressions from text to result: how they parse, which instants the search finds and
// how they read in English. The search tables go through next_n, which parses an expression and
// repeats next_match, with each found instant as the bound for the next search. It returns texts
// only, so a parse error or an exhausted search is compared in the same way as a time. The last
// test draws expressions from a seeded generator, gives them in one batch to a Node script that
// runs croner, and compares the answers line by line with next_n.
WideInstant instant(std::string_view text) {
  const auto t = timefmt::parse_rfc3339_wide(text);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a bad text the
  // caller goes on from a default instant, and the test is already marked as failed.
  EXPECT_TRUE(t) << text;
  return t.value_or(WideInstant{});
}

// A null name stays a null zone. The day-form table depends on that meaning UTC, since its matches
// are expected at 00:00:00+00:00.
const Zone* zone_named(const char* name) { return name ? named_zone(name) : nullptr; }

// The next `n` instants strictly after `after`, as RFC 3339 texts; the error text ends the list.
std::vector<std::string> next_n(std::string_view expr, const char* zone_name,
                                std::string_view after, int n) {
  std::vector<std::string> out;
  const auto e = parse_cron(expr);
  // A parse error becomes the only element, so a comparison with expected times fails with the
  // parser's own message in view.
  if (!e) {
    out.push_back(e.error());
    return out;
  }
  WideInstant t = instant(after);
  for (int i = 0; i < n; ++i) {
    const auto next = next_match(*e, zone_named(zone_name), t);
    if (!next) {
      // The times found before the search gave up stay in the list. Two matches asked for near the
      // end of the year 9999 give one time and then the error text.
      out.push_back(next.error());
      break;
    }
    out.push_back(timefmt::rfc3339(*next));
    // The search is strictly after its bound, so handing back the match itself moves on to the
    // following one and does not repeat it.
    t = *next;
  }
  return out;
}

// The suffix has to match the spelling that timefmt::rfc3339 writes, with +00:00 and not Z:
// "2028-01-31" becomes "2028-01-31T00:00:00+00:00".
std::vector<std::string> utc_list(std::initializer_list<const char*> texts) {
  std::vector<std::string> out;
  for (const char* t : texts) out.push_back(std::string(t) + "T00:00:00+00:00");
  return out;
}

// Three matches for each case show the skipped months too. For 1#5 from January 2026, January and
// February have only four Mondays, so the first match is 30 March.
TEST(CronDayForms, MatchTheDaysTheyName) {
  struct Case {
    const char* expr;
    const char* after;
    std::vector<std::string> days;  // the next matches at midnight UTC
  };
  const Case cases[] = {
      {"0 0 L * *", "2028-01-15T00:00:00Z", utc_list({"2028-01-31", "2028-02-29", "2028-03-31"})},
      {"0 0 * * 5L", "2026-01-01T00:00:00Z", utc_list({"2026-01-30", "2026-02-27", "2026-03-27"})},
      {"0 0 * * friL", "2026-01-01T00:00:00Z", utc_list({"2026-01-30", "2026-02-27", "2026-03-27"})},
      {"0 0 * * 2#3", "2026-01-01T00:00:00Z", utc_list({"2026-01-20", "2026-02-17", "2026-03-17"})},
      {"0 0 * * 1#5", "2026-01-01T00:00:00Z", utc_list({"2026-03-30", "2026-06-29", "2026-08-31"})},
      {"0 0 * * 7#1", "2026-01-01T00:00:00Z", utc_list({"2026-01-04", "2026-02-01", "2026-03-01"})},
      // 15 Feb 2026 is a Sunday, 15 Mar a Sunday, 15 Aug a Saturday.
      {"0 0 15W * *", "2026-02-01T00:00:00Z", utc_list({"2026-02-16", "2026-03-16", "2026-04-15"})},
      {"0 0 15W 8 *", "2026-01-01T00:00:00Z", utc_list({"2026-08-14", "2027-08-16", "2028-08-15"})},
      // 1 Aug 2026 is a Saturday: Monday the 3rd, not Friday 31 July.
      {"0 0 1W 8 *", "2026-01-01T00:00:00Z", utc_list({"2026-08-03", "2027-08-02", "2028-08-01"})},
      // 31 May 2026 is a Sunday: Friday the 29th; months of 30 days have no 31W.
      {"0 0 31W * *", "2026-05-01T00:00:00Z", utc_list({"2026-05-29", "2026-07-31", "2026-08-31"})},
      {"0 0 1,15W * *", "2026-02-02T00:00:00Z", utc_list({"2026-02-16", "2026-03-01", "2026-03-16"})},
      {"0 0 ? * MON", "2026-01-01T00:00:00Z", utc_list({"2026-01-05", "2026-01-12", "2026-01-19"})},
      {"0 0 1 * ?", "2026-01-01T00:00:00Z", utc_list({"2026-02-01", "2026-03-01", "2026-04-01"})},
      // Both restricted: the 13th or any Friday. Restricted alone: that field decides.
      {"0 0 13 * 5", "2026-02-01T00:00:00Z", utc_list({"2026-02-06", "2026-02-13", "2026-02-20"})},
      {"0 0 13 * *", "2026-02-01T00:00:00Z", utc_list({"2026-02-13", "2026-03-13", "2026-04-13"})},
      {"0 0 * * 5", "2026-02-01T00:00:00Z", utc_list({"2026-02-06", "2026-02-13", "2026-02-20"})},
      {"0 0 */10 * 0", "2026-02-01T00:00:00Z", utc_list({"2026-02-08", "2026-02-11", "2026-02-15"})},
      {"0 0 L * 5#1", "2026-02-01T00:00:00Z", utc_list({"2026-02-06", "2026-02-28", "2026-03-06"})},
      {"0 0 29 2 *", "2026-01-01T00:00:00Z", utc_list({"2028-02-29", "2032-02-29", "2036-02-29"})},
      {"0 0 29 2 *", "2096-03-01T00:00:00Z", utc_list({"2104-02-29", "2108-02-29", "2112-02-29"})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_n(c.expr, nullptr, c.after, 3), c.days) << c.expr << " after " << c.after;
}

// Only the start of each message is compared, so the wording after the kind can change without
// touching this table.
TEST(CronParse, ErrorsBeginWithTheirKind) {
  struct Case {
    const char* expr;
    const char* error_start;  // empty: parses
  };
  // The kinds separate three checks: the number of fields, the characters, and the meaning of a
  // field. MON! fails on its character, while MONDAY has only legal letters and fails as a
  // component. Six fields are refused, so there is no form with seconds. A step needs a star or a
  // range before it, which is why 5/10 fails and 5-55/10 parses.
  const Case cases[] = {
      {"*/15 9-17 * jan-MAR,Oct mon-fri", ""},
      {"0 0 * * 0-7", ""},
      {"5-55/10 */2 1-31/2 */3 1-5/2", ""},
      {"0 0 l * *", ""},
      {"0 0 15w * *", ""},
      {"", "Invalid pattern: "},
      {"* * * *", "Invalid pattern: "},
      {"* * * * * *", "Invalid pattern: "},
      {"0 9 * * MON!", "Pattern contains illegal characters: "},
      {"0 9 * * 1;2", "Pattern contains illegal characters: "},
      {"0.5 9 * * *", "Pattern contains illegal characters: "},
      {"60 * * * *", "Component error: "},
      {"* 24 * * *", "Component error: "},
      {"* * 0 * *", "Component error: "},
      {"* * 32 * *", "Component error: "},
      {"* * * 13 *", "Component error: "},
      {"* * * * 8", "Component error: "},
      {"* * * JANUARY *", "Component error: "},
      {"* * * * MONDAY", "Component error: "},
      {"5/10 * * * *", "Component error: "},
      {"*/0 * * * *", "Component error: "},
      {"*/61 * * * *", "Component error: "},
      {"10-5 * * * *", "Component error: "},
      {"1,,2 * * * *", "Component error: "},
      {"* * * * 2#6", "Component error: "},
      {"* * * * 2#0", "Component error: "},
      {"* * L-2 * *", "Component error: "},
      {"* * 0W * *", "Component error: "},
      {"* * * * 8L", "Component error: "},
      {"L * * * *", "Component error: "},
      {"? * * * *", "Component error: "},
      {"* * * ? *", "Component error: "},
      {"* * * * #2", "Component error: "},
  };
  for (const auto& c : cases) {
    const auto r = parse_cron(c.expr);
    if (*c.error_start == '\0') {
      // The streamed text is evaluated only when the check fails, so error() is read only when
      // there is an error.
      EXPECT_TRUE(r) << c.expr << ": " << r.error();
    } else {
      // ASSERT, because the next lines read error(), which a parsed result does not have.
      ASSERT_FALSE(r) << c.expr;
      EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.expr << ": " << r.error();
      // The message must stay on one line, whatever the expression was.
      EXPECT_EQ(r.error().find('\n'), std::string::npos) << r.error();
    }
  }
}

// Transition days checked by hand. Berlin: 29 March 2026 02:00 CET becomes 03:00 CEST; 25 October
// 2026 03:00 CEST becomes 02:00 CET. New York: 8 March 2026 02:00 EST becomes 03:00 EDT; 1 November
// 2026 02:00 EDT becomes 01:00 EST.
TEST(CronDaylightSaving, FixedTimesFireOnceAndOthersRunByRealTime) {
  struct Case {
    const char* expr;
    const char* zone;
    const char* after;
    // The length of this list is also the number of matches asked for.
    std::vector<std::string> next;
  };
  const Case cases[] = {
      // A fixed time inside the gap fires at its end, on that day only.
      {"30 2 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z",
       {"2026-03-29T01:00:00+00:00", "2026-03-30T00:30:00+00:00"}},
      // Inside the repeated hour: the earlier instant only.
      {"30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z",
       {"2026-10-25T00:30:00+00:00", "2026-10-26T01:30:00+00:00"}},
      // `after` inside the second pass: that day's fire has gone.
      {"30 2 * * *", "Europe/Berlin", "2026-10-25T01:10:00Z", {"2026-10-26T01:30:00+00:00"}},
      {"*/30 * * * *", "Europe/Berlin", "2026-03-29T00:15:00Z",
       {"2026-03-29T00:30:00+00:00", "2026-03-29T01:00:00+00:00", "2026-03-29T01:30:00+00:00"}},
      {"*/30 * * * *", "Europe/Berlin", "2026-10-24T23:45:00Z",
       {"2026-10-25T00:00:00+00:00", "2026-10-25T00:30:00+00:00", "2026-10-25T01:00:00+00:00",
        "2026-10-25T01:30:00+00:00", "2026-10-25T02:00:00+00:00"}},
      // A list of hours is not a fixed time: its gap times never occur, its repeated ones twice.
      {"30 2,4 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z",
       {"2026-03-29T02:30:00+00:00", "2026-03-30T00:30:00+00:00"}},
      {"30 2,4 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z",
       {"2026-10-25T00:30:00+00:00", "2026-10-25T01:30:00+00:00", "2026-10-25T03:30:00+00:00"}},
      {"0 2 * * *", "America/New_York", "2026-03-07T12:00:00Z",
       {"2026-03-08T07:00:00+00:00", "2026-03-09T06:00:00+00:00"}},
      {"30 1 * * *", "America/New_York", "2026-10-31T12:00:00Z",
       {"2026-11-01T05:30:00+00:00", "2026-11-02T06:30:00+00:00"}},
      {"*/30 * * * *", "America/New_York", "2026-11-01T04:45:00Z",
       {"2026-11-01T05:00:00+00:00", "2026-11-01T05:30:00+00:00", "2026-11-01T06:00:00+00:00",
        "2026-11-01T06:30:00+00:00", "2026-11-01T07:00:00+00:00"}},
      {"*/30 * * * *", "America/New_York", "2026-03-08T06:15:00Z",
       {"2026-03-08T06:30:00+00:00", "2026-03-08T07:00:00+00:00", "2026-03-08T07:30:00+00:00"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_n(c.expr, c.zone, c.after, int(c.next.size())), c.next)
        << c.expr << " in " << c.zone << " after " << c.after;
}

// The search has two ends, a limited window for dates that never come and the last instant of the
// year 9999, and both give the same error text.
TEST(CronSearch, StopsAtTheWindowAndTheYear9999) {
  // April has no 31st day, so nothing but the window can end this search.
  EXPECT_EQ(next_n("0 0 31 4 *", "Europe/Berlin", "2026-01-01T00:00:00Z", 1),
            std::vector<std::string>{std::string(kSearchLimitExceeded)});
  EXPECT_EQ(next_n("0 0 * * *", nullptr, "9999-12-30T12:00:00Z", 2),
            (std::vector<std::string>{"9999-12-31T00:00:00+00:00", std::string(kSearchLimitExceeded)}));
  // Midnight of 31 December in New York is still in the year 9999 in UTC; the next one is not.
  EXPECT_EQ(next_n("0 0 * * *", "America/New_York", "9999-12-30T12:00:00Z", 2),
            (std::vector<std::string>{"9999-12-31T05:00:00+00:00", std::string(kSearchLimitExceeded)}));
  // The year is judged in UTC and not in the zone: after 23:50 the next match would be 19:00 on 31
  // December in New York, but that is already the year 10000 in UTC.
  EXPECT_EQ(next_n("*/10 * * * *", "America/New_York", "9999-12-31T23:45:00Z", 2),
            (std::vector<std::string>{"9999-12-31T23:50:00+00:00", std::string(kSearchLimitExceeded)}));
  // A year of fractions: the next whole minute strictly after.
  EXPECT_EQ(next_n("* * * * *", nullptr, "2030-01-01T00:00:59.999999999Z", 1),
            std::vector<std::string>{"2030-01-01T00:01:00+00:00"});
}

TEST(CronDescribe, OneLineFromThePhrases) {
  struct Case {
    const char* expr;
    const char* text;
  };
  // A fixed minute with plain hours is written as clock times, so 30 8,17 gives 08:30 and 17:30.
  // With a step in the hours the two fields are described apart, as in "Minute 0, of every 2
  // hours". The "or" in the phrase for 13 * 5 mirrors the either-day rule of the search.
  const Case cases[] = {
      {"* * * * *", "Every minute"},
      {"*/5 * * * *", "Every 5 minutes"},
      {"0 9 * * 1-5", "At 09:00, on Monday-Friday"},
      {"30 8,17 * * *", "At 08:30 and 17:30"},
      {"0 9,12,18 * * *", "At 09:00, 12:00 and 18:00"},
      {"15 * * * *", "Minute 15 past every hour"},
      {"0,30 * * * *", "Minute 0 and 30"},
      {"*/15 9-17 * * *", "Every 15 minutes, of hour 9-17"},
      {"0 */2 * * *", "Minute 0, of every 2 hours"},
      {"0 0 1,15 * *", "At 00:00, on day 1 and 15"},
      {"0 0 L * *", "At 00:00, on the last day of the month"},
      {"0 0 15W * *", "At 00:00, on the weekday nearest day 15"},
      {"0 0 * * 5L", "At 00:00, on the last Friday of the month"},
      {"0 0 * * 2#3", "At 00:00, on the third Tuesday of the month"},
      {"0 0 13 * 5", "At 00:00, on day 13 or on Friday"},
      {"0 0 * * sun,SAT", "At 00:00, on Sunday and Saturday"},
      {"0 0 1 jan,jul *", "At 00:00, on day 1, in January and July"},
      {"*/20 * * * *", "Every 20 minutes"},
      {"0 0 1 */3 *", "At 00:00, on day 1, every 3 months"},
      {"0 0 * 3-5 *", "At 00:00, in March-May"},
  };
  for (const auto& c : cases) {
    const auto e = parse_cron(c.expr);
    // ASSERT, since describe_cron is given *e, which needs a parsed value.
    ASSERT_TRUE(e) << c.expr;
    EXPECT_EQ(describe_cron(*e), c.text) << c.expr;
  }
}

// ---- the oracle ----

// 200 expressions of the forms of the dialect, drawn from a fixed seed.
std::vector<std::string> oracle_expressions() {
  // The standard fixes the numbers of mt19937 for a seed, but not how uniform_int_distribution
  // maps them, so another standard library may draw another list. The test needs no particular
  // list, because both sides get the same strings.
  std::mt19937 rng(20261229);
  // Both bounds are included, so pick(0, 5) has six outcomes and the largest falls to the default
  // branch of the switch.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The mixed letter case makes the comparison cover names in any case as well.
  static constexpr const char* kMonths[] = {"jan", "Feb", "MAR", "apr", "May", "jun",
                                            "JUL", "aug", "Sep", "oct", "NOV", "dec"};
  static constexpr const char* kDays[] = {"sun", "Mon", "TUE", "wed", "Thu", "fri", "SAT"};
  auto minute = [&]() -> std::string {
    switch (pick(0, 5)) {
      case 0: return std::to_string(pick(0, 59));
      case 1: return fmt::format("*/{}", pick(2, 30));
      // The halves do not overlap, so the two values differ and stand in rising order.
      case 2: return fmt::format("{},{}", pick(0, 29), pick(30, 59));
      case 3: { const int a = pick(0, 40); return fmt::format("{}-{}", a, a + pick(1, 19)); }
      // The range ends at 20 + 39 = 59 at the latest. It spans at least 10 with a step of at most
      // 9, so it holds two or more minutes.
      case 4: { const int a = pick(0, 20); return fmt::format("{}-{}/{}", a, a + pick(10, 39), pick(2, 9)); }
      default: return "*";
    }
  };
  auto hour = [&]() -> std::string {
    switch (pick(0, 4)) {
      case 0: return std::to_string(pick(0, 23));
      case 1: return fmt::format("*/{}", pick(2, 8));
      case 2: return fmt::format("{},{}", pick(4, 11), pick(12, 23));
      // The largest end is 16 + 7 = 23, so the range stays within the day.
      case 3: { const int a = pick(4, 16); return fmt::format("{}-{}", a, a + pick(1, 7)); }
      default: return "*";
    }
  };
  auto month = [&]() -> std::string {
    switch (pick(0, 4)) {
      // The first month comes from January to June and the second from July to December, so the
      // range never runs backwards.
      case 0: return fmt::format("{}-{}", kMonths[pick(0, 5)], kMonths[pick(6, 11)]);
      case 1: return fmt::format("*/{}", pick(2, 4));
      case 2: return fmt::format("{},{},{}", pick(1, 4), pick(5, 8), pick(9, 12));
      default: return "*";
    }
  };
  auto dom = [&]() -> std::string {
    switch (pick(0, 6)) {
      case 0: return std::to_string(pick(1, 28));
      case 1: return fmt::format("{}-{}", pick(1, 10), pick(11, 28));
      case 2: return "L";
      case 3: return fmt::format("{}W", pick(1, 31));
      // Up to 31W, so some expressions have no match in the shorter months and the search must
      // skip them.
      case 4: return fmt::format("*/{}", pick(2, 9));
      case 5: return "?";
      default: return "*";
    }
  };
  auto dow = [&]() -> std::string {
    switch (pick(0, 6)) {
      // Both 0 and 7 can be drawn, and both mean Sunday.
      case 0: return std::to_string(pick(0, 7));
      case 1: return fmt::format("{}-{}", kDays[pick(0, 2)], kDays[pick(3, 6)]);
      case 2: return fmt::format("{}L", pick(0, 6));
      // The number stops at 4, because a month can lack a fifth weekday but has four of each.
      case 3: return fmt::format("{}#{}", pick(0, 6), pick(1, 4));
      case 4: return fmt::format("{},{}", kDays[pick(0, 3)], pick(4, 6));
      case 5: return "?";
      default: return "*";
    }
  };
  std::vector<std::string> out;
  while (out.size() < 200) {
    std::string d = dom(), w = dow();
    // Keep croner's `?` to one day field: it reads `? ... ?` as both unrestricted, as we do,
    // but a pattern with a `?` beside a restricted field is where dialects disagree the most.
    if (d == "?" && w == "?") w = "*";
    out.push_back(fmt::format("{} {} {} {} {}", minute(), hour(), d, month(), w));
  }
  return out;
}

TEST(CronOracle, NextInstantsAgreeWithCroner) {
  const std::string node = test::node_path();
  const std::string script = test::peer_file("croner_peer.mjs");
  ASSERT_FALSE(node.empty()) << "node is not installed (scripts/setup)";
  ASSERT_FALSE(test::peer_file("node_modules/croner/package.json").empty())
      << "the npm peers are not installed (scripts/setup)";
  // Six zones of stable rules: a 30-minute daylight-saving shift (Lord Howe), a 45-minute offset
  // (Kathmandu), two northern zones with daylight saving, one without and UTC. The instants lie
  // away from every transition.
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe",
                         "Asia/Kathmandu", "Asia/Tokyo"};
  // The starts cover a whole minute, odd seconds, half a second and the last second of an hour, so
  // rounding up to the next minute is tested from each side.
  const char* starts[] = {"2026-01-14T10:17:23Z", "2026-06-09T04:41:00Z", "2027-02-20T13:05:09.5Z",
                          "2027-08-02T21:59:59Z"};
  struct Case {
    std::string zone, after, expr;
  };
  std::vector<Case> cases;
  const auto exprs = oracle_expressions();
  // The start rotates with the expression and the zone: 200 expressions in 6 zones give 1200 cases
  // instead of the 4800 of every combination, and each zone still meets all four starts.
  for (std::size_t i = 0; i < exprs.size(); ++i)
    for (std::size_t z = 0; z < std::size(zones); ++z)
      cases.push_back({zones[z], starts[(i + z) % std::size(starts)], exprs[i]});
  std::string input;
  // One line for each case, with tabs between zone, start, count and expression, because the
  // expression itself contains spaces. The 5 must agree with the size check and the next_n call
  // below.
  for (const auto& c : cases) input += c.zone + "\t" + c.after + "\t5\t" + c.expr + "\n";
  auto run = process::run(node, process::Options{.args = {script}, .stdin_data = input});
  ASSERT_TRUE(run) << run.error().what();
  ASSERT_TRUE(run->ok()) << run->err;
  std::istringstream lines(run->out);
  int compared = 0;
  for (const auto& c : cases) {
    std::string line;
    // Answers are matched to cases by position only, so a missing line has to end the test.
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_FALSE(line.starts_with("error")) << c.expr << ": " << line;
    std::vector<std::string> theirs;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      // The answers are parsed and written again in our own form, so another spelling of the same
      // instant, such as Z for +00:00, still compares equal.
      const auto t = timefmt::parse_rfc3339_wide(w);
      ASSERT_TRUE(t) << w;
      theirs.push_back(timefmt::rfc3339(*t));
    }
    ASSERT_EQ(theirs.size(), 5u) << c.expr << " in " << c.zone << ": " << line;
    EXPECT_EQ(next_n(c.expr, c.zone.c_str(), c.after, 5), theirs)
        << c.expr << " in " << c.zone << " after " << c.after;
    ++compared;
  }
  // 200 expressions times 6 zones. A change to either number has to be made here too.
  EXPECT_EQ(compared, 1200);
}

}  // namespace
}  // namespace zorv::cron
