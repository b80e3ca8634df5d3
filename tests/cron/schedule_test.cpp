// Schedules: the JSON readers and writers, the check and normalisation of a given schedule, the
// next instant and the one-line text.

#include "cron/schedule.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "json/json.hpp"

namespace zorv::cron {
namespace {

using Json = nlohmann::json;
using timefmt::WideInstant;

// A text that fails to parse only records a test failure here and gives a default instant, so the
// test runs on. When several checks fail together, read the one carrying the timestamp text first,
// since later ones may merely follow from it.
WideInstant at(std::string_view text) {
  const auto t = timefmt::parse_rfc3339_wide(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(WideInstant{});
}

// These three helpers fill the variant directly and check nothing. That lets the tests build
// schedules that validate_schedule would change or refuse, such as every(0) or a cron text with
// four fields.
Schedule cron_of(std::string expr) { return Schedule{Schedule::Cron{std::move(expr)}}; }
Schedule every(std::uint64_t ms) { return Schedule{Schedule::EveryMs{ms}}; }
Schedule once(std::string instant) { return Schedule{Schedule::FireAt{std::move(instant)}}; }

// The error text of validate_schedule, checked to be a client error with status 400.
std::string validate_error(Schedule s, WideInstant now) {
  // The schedule arrives by value, so whatever validation rewrites stays in this copy and the
  // caller can call again with the same input. Only AppError is caught; another exception type
  // escapes and fails the test.
  try {
    validate_schedule(s, now);
  } catch (const AppError& e) {
    // The pointer is null when the error is of another kind. EXPECT_NE does not stop the function,
    // hence the second null check before the status is read and the fallback to what().
    const auto* client = e.get<app_error::Client>();
    EXPECT_NE(client, nullptr) << e.what();
    if (client) EXPECT_EQ(client->status, 400);
    return client ? client->text : e.what();
  }
  // This marker matches none of the expected error texts, so a schedule that is wrongly accepted
  // shows up as a failed comparison in the calling test.
  return "(validated)";
}

// Counterpart of validate_error for next_fire_after, whose errors come back in the result instead
// of being thrown. Bad stored data must be a Config error, not a Client one.
std::string config_text(const AppError& e) {
  const auto* config = e.get<app_error::Config>();
  EXPECT_NE(config, nullptr) << e.what();
  return config ? config->text : e.what();
}

// ---- JSON ----

TEST(ScheduleJson, ReadsEveryFormFromTextAndValue) {
  struct Case {
    const char* json;
    Schedule want;
  };
  // Reading checks shape and types but not meaning: an interval of 0, a cron text with leading
  // spaces and "not a time" all come through unchanged, and judging them is left to
  // validate_schedule. The array form is positional, with the kind first and its single value
  // second.
  const Case cases[] = {
      {R"({"kind":"cron","expr":"0 9 * * 1-5"})", cron_of("0 9 * * 1-5")},
      {R"({"expr":"  0 9 * * *","kind":"cron"})", cron_of("  0 9 * * *")},  // kind anywhere
      {R"({"kind":"every_ms","ms":0})", every(0)},
      {R"({"kind":"every_ms","ms":18446744073709551615})", every(UINT64_MAX)},
      {R"({"kind":"fire_at","at":"not a time"})", once("not a time")},
      // Members of other variants and unknown ones are skipped.
      {R"({"ms":"x","kind":"cron","at":5,"expr":"* * * * *","extra":[1]})", cron_of("* * * * *")},
      {R"(["every_ms",3600000])", every(3'600'000)},
      {R"(["cron","*/5 * * * *"])", cron_of("*/5 * * * *")},
  };
  // Each case goes through both readers, because text and an already parsed value must give equal
  // schedules. The ASSERT before each dereference stops the test if there is no value to read.
  for (const auto& c : cases) {
    const auto from_text = json::from_text<Schedule>(c.json);
    ASSERT_TRUE(from_text) << c.json << ": " << from_text.error().message();
    EXPECT_EQ(*from_text, c.want) << c.json;
    const auto from_value = json::from_value<Schedule>(Json::parse(c.json));
    ASSERT_TRUE(from_value) << c.json << ": " << from_value.error().message();
    EXPECT_EQ(*from_value, c.want) << c.json;
  }
}

TEST(ScheduleJson, RefusesWhatTheRulesRefuse) {
  struct Case {
    const char* json;
    const char* error_start;
  };
  // Kinds are case-sensitive, and a member belonging to another kind does not stand in for the
  // missing one: every_ms with only "at" still lacks "ms". A repeated member is refused even when
  // both values are equal. 18446744073709551616 is one above the largest 64-bit unsigned value, so
  // it must fail instead of wrapping to 0.
  const Case cases[] = {
      {R"({"kind":"Cron","expr":"* * * * *"})",
       "unknown variant `Cron`, expected one of `cron`, `every_ms`, `fire_at`"},
      {R"({"kind":"weekly"})", "unknown variant `weekly`, expected one of `cron`, `every_ms`, `fire_at`"},
      {R"({"expr":"* * * * *"})", "missing field `kind`"},
      {R"({"kind":"cron"})", "missing field `expr`"},
      {R"({"kind":"every_ms","at":"x"})", "missing field `ms`"},
      {R"({"kind":"cron","kind":"cron","expr":"* * * * *"})", "duplicate field `kind`"},
      {R"({"kind":"fire_at","at":"a","at":"b"})", "duplicate field `at`"},
      {R"({"kind":"every_ms","ms":-1})", "invalid value: integer `-1`"},
      {R"({"kind":"every_ms","ms":18446744073709551616})", "invalid"},
      {R"({"kind":"every_ms","ms":1.5})", "invalid type: floating point `1.5`"},
      {R"({"kind":"cron","expr":null})", "invalid type: null, expected a string"},
      {R"({"kind":7,"expr":"x"})", "invalid type: integer `7`"},
      {R"("cron")", "invalid type: string \"cron\""},
  };
  // Only the text reader is exercised here. An nlohmann object holds one value per key, so a
  // repeated member could no longer be seen after parsing into a Json value.
  for (const auto& c : cases) {
    const auto r = json::from_text<Schedule>(c.json);
    ASSERT_FALSE(r) << c.json;
    // Comparing only the start leaves the tail of the message free to change without breaking this
    // test.
    EXPECT_TRUE(r.error().text.starts_with(c.error_start)) << c.json << ": " << r.error().text;
  }
}

TEST(ScheduleJson, WritesKindFirstAndTheValueFormSorted) {
  // The direct writers put "kind" first, while to_value gives an nlohmann object, which sorts its
  // keys; hence "expr" and "at" come before "kind" in the two dump() checks below.
  EXPECT_EQ(json::to_compact(cron_of("0 9 * * 1-5")), R"({"kind":"cron","expr":"0 9 * * 1-5"})");
  EXPECT_EQ(json::to_compact(every(UINT64_MAX)), R"({"kind":"every_ms","ms":18446744073709551615})");
  EXPECT_EQ(json::to_pretty(once("2030-01-01T08:00:00+00:00")),
            "{\n  \"kind\": \"fire_at\",\n  \"at\": \"2030-01-01T08:00:00+00:00\"\n}");
  EXPECT_EQ(json::to_value(cron_of("* * * * *")).dump(), R"({"expr":"* * * * *","kind":"cron"})");
  EXPECT_EQ(json::to_value(once("x")).dump(), R"({"at":"x","kind":"fire_at"})");
  // Whatever is written must read back equal through both the text and the value path. 61'500 is
  // no whole number of seconds, so a writer that rounded would be caught.
  for (const auto& s : {cron_of("0 9 * * *"), every(61'500), once("2030-01-01T08:00:00+00:00")}) {
    EXPECT_EQ(json::from_text<Schedule>(json::to_compact(s)).value(), s);
    EXPECT_EQ(json::from_value<Schedule>(json::to_value(s)).value(), s);
  }
}

// ---- validate_schedule ----

TEST(ValidateSchedule, IntervalsAreRaisedToOneMinute) {
  // One minute is a lower bound, not a step: 59'999 is raised to 60'000, but 60'001 is kept as it
  // is. There is no upper bound at this stage, even though next_fire_after finds no instant for
  // the largest value.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 60'000}, {1000, 60'000}, {59'999, 60'000}, {60'000, 60'000}, {60'001, 60'001},
      {UINT64_MAX, UINT64_MAX}};
  for (const auto& [given, stored] : cases) {
    Schedule s = every(given);
    // Validation rewrites the schedule in place, so the comparison has to follow the call.
    validate_schedule(s, at("2030-01-01T00:00:00Z"));
    EXPECT_EQ(s, every(stored)) << given;
  }
}

TEST(ValidateSchedule, CronExpressionsAreNormalisedOrRefused) {
  const auto now = at("2030-01-01T00:00:00Z");
  struct Case {
    const char* given;
    const char* stored_or_error;  // the normalised text, or the error
  };
  // The expression is split at white space and rejoined with single spaces, and errors quote that
  // joined form: " 60  9 * * *" is reported as "60 9 * * *". The field count is tested before
  // parsing, so "@daily" is refused as one field. An expression that parses must also have a next
  // occurrence: 30 February has none, while 29 February passes because the search reaches 2032.
  const Case cases[] = {
      {"0 9 * * 1-5", "0 9 * * 1-5"},
      {"  0   9\t* *  1-5 \n", "0 9 * * 1-5"},
      {"0\u00a09 * * 1-5", "0 9 * * 1-5"},  // no-break space is white space too
      {"0 9 * jan,Jul mon-Fri", "0 9 * jan,Jul mon-Fri"},  // the case as given
      {"", "invalid_cron: expected a 5-field expression (minute hour day-of-month month "
           "day-of-week), got 0 field(s)."},
      {"   \t ", "invalid_cron: expected a 5-field expression (minute hour day-of-month month "
                 "day-of-week), got 0 field(s)."},
      {"0 9 * *", "invalid_cron: expected a 5-field expression (minute hour day-of-month month "
                  "day-of-week), got 4 field(s)."},
      {"0 0 9 * * *", "invalid_cron: expected a 5-field expression (minute hour day-of-month "
                      "month day-of-week), got 6 field(s)."},
      {"@daily", "invalid_cron: expected a 5-field expression (minute hour day-of-month month "
                 "day-of-week), got 1 field(s)."},
      {" 60  9 * * *", "invalid_cron: \"60 9 * * *\" does not parse (Component error: "},
      {"0 9 * * MON!", "invalid_cron: \"0 9 * * MON!\" does not parse (Pattern contains illegal "
                       "characters: "},
      {"0  0 30 2 *", "invalid_cron: \"0 0 30 2 *\" never fires (CronScheduler time search limit "
                      "exceeded.)."},
      {"0 0 31 4,6,9,11 *", "invalid_cron: \"0 0 31 4,6,9,11 *\" never fires (CronScheduler time "
                            "search limit exceeded.)."},
      // Either day field may match: the 31st of a 30-day month or any Monday.
      {"0 0 31 4 1", "0 0 31 4 1"},
      {"0 0 29 2 *", "0 0 29 2 *"},
  };
  for (const auto& c : cases) {
    Schedule s = cron_of(c.given);
    const std::string want = c.stored_or_error;
    // The expected text itself selects the branch: with the error prefix it is a message,
    // otherwise it is the normalised expression.
    if (want.starts_with("invalid_cron")) {
      // A prefix is compared because some messages go on with detail from the cron parser, which
      // the table cuts off after the opening words.
      EXPECT_TRUE(validate_error(s, now).starts_with(want)) << c.given << ": "
                                                            << validate_error(s, now);
    } else {
      validate_schedule(s, now);
      EXPECT_EQ(s, cron_of(want)) << c.given;
    }
  }
}

TEST(ValidateSchedule, OneShotInstantsAreRewrittenInUtcOrRefused) {
  const auto now = at("2030-06-01T10:00:00Z");
  struct Case {
    const char* given;
    const char* stored_or_error;
  };
  // Accepted instants are stored in UTC with the shortest fraction of 0, 3, 6 or 9 digits that
  // loses nothing: .5 becomes .500 and .000 disappears. 08:00 at -05:30 becomes 13:30. The instant
  // must be strictly later than now, so equality is refused, also when written with another
  // offset. 9999-12-31T23:30:00-01:00 would be 00:30 UTC in the year 10000, so it does not count
  // as a timestamp. Surrounding white space is dropped on success, but the error quotes the text
  // as given.
  const Case cases[] = {
      {"2030-06-01T10:00:00.001Z", "2030-06-01T10:00:00.001+00:00"},
      {"2030-06-01T10:00:00.000001Z", "2030-06-01T10:00:00.000001+00:00"},
      {"2030-06-01T10:00:00.5Z", "2030-06-01T10:00:00.500+00:00"},
      {"2030-06-01T10:00:00.123456789Z", "2030-06-01T10:00:00.123456789+00:00"},
      {"2030-06-01T10:00:01.000Z", "2030-06-01T10:00:01+00:00"},
      {"2030-06-02T10:00:00Z", "2030-06-02T10:00:00+00:00"},
      {"2030-06-02T08:00:00+01:00", "2030-06-02T07:00:00+00:00"},
      {"2030-06-02T08:00:00-05:30", "2030-06-02T13:30:00+00:00"},
      {" \t2030-06-02T10:00:00Z \n", "2030-06-02T10:00:00+00:00"},
      {"2300-01-01T00:00:00Z", "2300-01-01T00:00:00+00:00"},  // past what SystemTime holds
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"2030-06-01T10:00:00Z",
       "invalid_fire_at: the instant is in the past — a one-shot job needs a future time."},
      {"2030-06-01T11:00:00+01:00",  // the same instant as now
       "invalid_fire_at: the instant is in the past — a one-shot job needs a future time."},
      {"1999-01-01T00:00:00Z",
       "invalid_fire_at: the instant is in the past — a one-shot job needs a future time."},
      {" tomorrow ", "invalid_fire_at: \" tomorrow \" is not an RFC3339 timestamp."},
      {"2030-06-02 10:00", "invalid_fire_at: \"2030-06-02 10:00\" is not an RFC3339 timestamp."},
      {"2030-06-02T10:00:00", "invalid_fire_at: \"2030-06-02T10:00:00\" is not an RFC3339 timestamp."},
      {"2030-02-30T10:00:00Z",
       "invalid_fire_at: \"2030-02-30T10:00:00Z\" is not an RFC3339 timestamp."},
      {"9999-12-31T23:30:00-01:00",
       "invalid_fire_at: \"9999-12-31T23:30:00-01:00\" is not an RFC3339 timestamp."},
  };
  for (const auto& c : cases) {
    Schedule s = once(c.given);
    const std::string want = c.stored_or_error;
    if (want.starts_with("invalid_fire_at")) {
      // These messages contain no library text, so they are compared whole.
      EXPECT_EQ(validate_error(s, now), want) << c.given;
    } else {
      validate_schedule(s, now);
      EXPECT_EQ(s, once(want)) << c.given;
    }
  }
}

// ---- next_fire_after ----

TEST(NextFireAfter, IntervalsAddToTheAnchorAndNeverPassTheYear9999) {
  // The quarter second in the anchor shows that the sum is exact and is not rounded to a whole
  // second.
  const auto after = at("2030-01-01T00:00:00.250Z");
  struct Case {
    std::uint64_t ms;
    std::optional<const char*> next;
  };
  // The one-minute minimum applies here too, so a stored 0 cannot fire at once. 61'750 ms added to
  // .250 gives exactly 62 seconds, printed without a fraction. 2^63 does not fit a signed 64-bit
  // integer and must give no instant, not a negative step into the past.
  const Case cases[] = {
      {0, "2030-01-01T00:01:00.250+00:00"},
      {59'999, "2030-01-01T00:01:00.250+00:00"},
      {3'600'000, "2030-01-01T01:00:00.250+00:00"},
      {61'750, "2030-01-01T00:01:02+00:00"},
      {std::uint64_t{1} << 63, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto next = next_fire_after(every(c.ms), std::nullopt, after);
    ASSERT_TRUE(next) << c.ms;
    // The result has two layers: the outer one tells whether the calculation succeeded, the inner
    // one whether the schedule fires again. An unreachable instant is a success with an empty
    // inner value, not an error.
    ASSERT_EQ(next->has_value(), c.next.has_value()) << c.ms;
    if (c.next) EXPECT_EQ(timefmt::rfc3339(**next), *c.next) << c.ms;
  }
  // The last representable instant is still reached; one millisecond more is not.
  const auto late = at("9999-12-31T23:58:59.999Z");
  // 23:58:59.999 plus 60'000 ms is 23:59:59.999 on the last day of 9999; 60'001 ms would enter the
  // year 10000.
  EXPECT_EQ(timefmt::rfc3339(next_fire_after(every(60'000), std::nullopt, late).value().value()),
            "9999-12-31T23:59:59.999+00:00");
  EXPECT_FALSE(next_fire_after(every(60'001), std::nullopt, late).value().has_value());
}

TEST(NextFireAfter, OneShotInstants) {
  const auto s = once("2030-06-01T10:00:00+00:00");
  // A one-shot fires only strictly after the given instant. Asked one millisecond before, it
  // returns its time; asked at that time or later, it returns nothing, so it cannot fire twice.
  EXPECT_EQ(next_fire_after(s, std::nullopt, at("2030-06-01T09:59:59.999Z")).value(),
            at("2030-06-01T10:00:00Z"));
  EXPECT_EQ(next_fire_after(s, std::nullopt, at("2030-06-01T10:00:00Z")).value(), std::nullopt);
  EXPECT_EQ(next_fire_after(s, std::nullopt, at("2031-01-01T00:00:00Z")).value(), std::nullopt);
  // The year 2400 lies beyond what a signed 64-bit count of nanoseconds since 1970 can hold, which
  // ends in 2262, so this needs the wide instant type.
  EXPECT_EQ(next_fire_after(once("2400-01-01T00:00:00+00:00"), std::nullopt,
                            at("2030-01-01T00:00:00Z")).value(),
            at("2400-01-01T00:00:00Z"));
  // Stored texts are not trimmed again.
  const auto bad = next_fire_after(once(" 2030-06-01T10:00:00+00:00"), std::nullopt,
                                   at("2030-01-01T00:00:00Z"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(config_text(bad.error()), "cron: stored fire_at \" 2030-06-01T10:00:00+00:00\" is invalid");
}

TEST(NextFireAfter, CronInAZoneAndInTheSystemZone) {
  const auto s = cron_of("0 9 * * *");
  const std::optional<std::string> berlin = "Europe/Berlin";
  struct Case {
    std::optional<std::string> zone;
    const char* after;
    const char* next;
  };
  // The expression is matched on the zone's wall clock and the result is given in UTC. 09:00 in
  // Berlin is 08:00 UTC in winter and 07:00 in summer; in Kathmandu, at +05:45, it is 03:15.
  // Starting exactly on a match moves to the next day, while one millisecond earlier still finds
  // the same day.
  const Case cases[] = {
      {berlin, "2030-01-10T06:00:00Z", "2030-01-10T08:00:00+00:00"},   // CET
      {berlin, "2030-07-10T06:00:00Z", "2030-07-10T07:00:00+00:00"},   // CEST
      {berlin, "2030-07-10T07:00:00Z", "2030-07-11T07:00:00+00:00"},   // exactly on a match
      {berlin, "2030-07-10T06:59:59.999Z", "2030-07-10T07:00:00+00:00"},
      {std::string("Asia/Kathmandu"), "2030-07-10T00:00:00Z", "2030-07-10T03:15:00+00:00"},
      {std::string("UTC"), "2030-07-10T09:00:00Z", "2030-07-11T09:00:00+00:00"},
  };
  for (const auto& c : cases) {
    const auto next = next_fire_after(s, c.zone, at(c.after));
    ASSERT_TRUE(next) << c.after << ": " << next.error().what();
    EXPECT_EQ(timefmt::rfc3339(next->value()), c.next) << c.zone.value_or("-") << " " << c.after;
  }

  // The system zone is shared state outside this test; the call returns the previous setting so
  // that it can be put back.
  const auto saved = replace_system_zone(std::string("America/New_York"));
  const auto in_system = next_fire_after(s, std::nullopt, at("2030-01-10T06:00:00Z"));
  // The zone is restored before any ASSERT, because a failing ASSERT leaves the function at once
  // and later tests would then run in New York time.
  replace_system_zone(saved);
  ASSERT_TRUE(in_system) << in_system.error().what();
  // 09:00 in New York in January, at UTC-5, is 14:00 UTC.
  EXPECT_EQ(timefmt::rfc3339(in_system->value()), "2030-01-10T14:00:00+00:00");
}

TEST(NextFireAfter, StoredDataThatNoLongerPassesIsAConfigError) {
  const auto after = at("2030-01-01T00:00:00Z");
  struct Case {
    Schedule s;
    std::optional<std::string> zone;
    const char* error_start;
  };
  // Zone names must match exactly, so a different letter case, a leading space or a path with ".."
  // is refused. The other rows separate expressions that do not parse, through a missing field or
  // a weekday of 8, from one that parses but has no occurrence, which gets its own message.
  const Case cases[] = {
      {cron_of("0 9 * * *"), std::string("Mars/Olympus"), "cron: stored timezone \"Mars/Olympus\" is invalid"},
      {cron_of("0 9 * * *"), std::string("europe/berlin"), "cron: stored timezone \"europe/berlin\" is invalid"},
      {cron_of("0 9 * * *"), std::string(" Europe/Berlin"), "cron: stored timezone \" Europe/Berlin\" is invalid"},
      {cron_of("0 9 * * *"), std::string(""), "cron: stored timezone \"\" is invalid"},
      {cron_of("0 9 * * *"), std::string("Europe/../Europe/Berlin"),
       "cron: stored timezone \"Europe/../Europe/Berlin\" is invalid"},
      {cron_of("0 9 * *"), std::nullopt,
       "cron: stored expression \"0 9 * *\" no longer parses: Invalid pattern: "},
      {cron_of("0 9 * * 8"), std::string("UTC"),
       "cron: stored expression \"0 9 * * 8\" no longer parses: Component error: "},
      {cron_of("0 0 30 2 *"), std::string("Europe/Berlin"),
       "cron: no next occurrence: CronScheduler time search limit exceeded."},
  };
  for (const auto& c : cases) {
    const auto next = next_fire_after(c.s, c.zone, after);
    ASSERT_FALSE(next) << c.error_start;
    // config_text also checks the kind of error, so a Client error with the right words would
    // still fail.
    EXPECT_TRUE(config_text(next.error()).starts_with(c.error_start)) << config_text(next.error());
  }
}

// ---- humanize_schedule ----

TEST(HumanizeSchedule, IntervalsOneShotsAndCron) {
  const std::optional<std::string> none;
  const std::optional<std::string> berlin = "Europe/Berlin";
  struct Case {
    Schedule s;
    std::optional<std::string> zone;
    const char* text;
  };
  // Intervals are first raised to one minute, then shown in the largest unit that divides them
  // exactly: 5'400'000 ms is 90 minutes, not 1.5 hours, and 90'000 ms is 90 seconds. Seconds are
  // the last resort and are cut off, so 61'500 ms reads as 61. The zone matters only for cron,
  // where it is printed as given even if unknown; an expression that does not parse is shown as
  // raw text.
  const Case cases[] = {
      {every(1000), none, "every 1 minute"},
      {every(59'999), berlin, "every 1 minute"},
      {every(60'000), none, "every 1 minute"},
      {every(120'000), none, "every 2 minutes"},
      {every(90'000), none, "every 90 seconds"},
      {every(61'500), none, "every 61 seconds"},
      {every(3'600'000), none, "every 1 hour"},
      {every(7'200'000), none, "every 2 hours"},
      {every(5'400'000), none, "every 90 minutes"},
      {every(UINT64_MAX), none, "every 18446744073709551 seconds"},
      {once("2030-01-01T08:00:00+00:00"), berlin, "once at 2030-01-01T08:00:00+00:00"},
      {once("whatever"), none, "once at whatever"},
      {cron_of("0 9 * * 1-5"), berlin, "At 09:00, on Monday-Friday (Europe/Berlin)"},
      {cron_of("0 9 * * 1-5"), none, "At 09:00, on Monday-Friday (system time)"},
      {cron_of("0 9 * * *"), std::string("Mars/Olympus"), "At 09:00 (Mars/Olympus)"},
      {cron_of("not a cron"), none, "not a cron (system time)"},
      {cron_of("0 9 * *"), berlin, "0 9 * * (Europe/Berlin)"},
  };
  // The function returns plain text with no error path in use here, so even a schedule with
  // invalid stored data can be displayed.
  for (const auto& c : cases) EXPECT_EQ(humanize_schedule(c.s, c.zone), c.text);
}

}  // namespace
}  // namespace zorv::cron
