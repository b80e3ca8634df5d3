// Usage records: telemetry entries, the flattened turn ledger line with its phase timings, and
// the rows the usage queries write.
#include "chat/usage_records.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_test_util.hpp"

namespace zorv::chat {
namespace {

using test::text_error;
using test::value_error;

// The six required fields without the outer braces, so that a test can append more keys before
// closing the object. They are in written order because the text is also used as expected output.
const std::string kEntry =
    R"("timestamp":"2026-01-02T03:04:05.123+00:00","model":"a/b","tokens_in":10,)"
    R"("tokens_out":20,"latency_ms":300,"success":true)";

// Absent error, step and cost are written as null and not dropped, so the entry has nine keys
// whatever is set.
TEST(TelemetryEntry, WritesEveryKey) {
  TelemetryEntry e = test::from_text<TelemetryEntry>("{" + kEntry + "}");
  EXPECT_FALSE(e.error || e.step || e.cost);
  EXPECT_EQ(json::to_compact(e), "{" + kEntry + R"(,"error":null,"step":null,"cost":null})");
  e.step = "brand_analysis";
  e.cost = 0.25;
  EXPECT_EQ(json::to_compact(e),
            "{" + kEntry + R"(,"error":null,"step":"brand_analysis","cost":0.25})");
  // JSON has no way to write infinity, so the cost comes out as null and would read back as
  // absent.
  e.cost = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::to_compact(e).find(R"("cost":null)"), std::string::npos);
}

// Object input may omit the nullable fields, but the array form needs all nine elements, nulls
// included. Unknown keys are ignored, even with nested content such as `x`.
TEST(TelemetryEntry, Reading) {
  // The bounds tell the field widths apart. Token counts are 32-bit, so 4294967296, one above the
  // maximum, fails, while a latency of 18446744073709551615, the largest 64-bit value, reads. In
  // the repeated tokens_in case the second value is also too large, yet the duplicate is what gets
  // reported.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"timestamp":"t","model":"m","tokens_in":1,"tokens_out":2,"latency_ms":3})",
       "missing field `success`"},
      {"{" + kEntry + R"(,"tokens_in":4294967296})", "duplicate field `tokens_in`"},
      {R"({"timestamp":"t","model":"m","tokens_in":4294967296,"tokens_out":2,"latency_ms":3,)"
       R"("success":true})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"timestamp":"t","model":"m","tokens_in":-2,"tokens_out":2,"latency_ms":3,)"
       R"("success":true})",
       "invalid value: integer `-2`, expected u32"},
      {R"({"timestamp":"t","model":"m","tokens_in":1,"tokens_out":2,)"
       R"("latency_ms":18446744073709551615,"success":false,"error":"boom","x":[{}]})",
       ""},
      {R"({"timestamp":null,"model":"m","tokens_in":1,"tokens_out":2,"latency_ms":3,)"
       R"("success":true})",
       "invalid type: null, expected a string"},
      {R"(["t","m",1,2,3,true,null,null,null])", ""},
      {R"(["t","m",1,2,3,true])",
       "invalid length 6, expected struct TelemetryEntry with 9 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_error<TelemetryEntry>(c.text), c.error) << c.text;
    // Parsing to a JSON value has already merged repeated keys, so the value reader cannot report
    // a duplicate.
    if (c.error.starts_with("duplicate")) continue;
    EXPECT_EQ(value_error<TelemetryEntry>(c.text), c.error) << c.text;
  }
}

// The seven required fields of a delta, again without braces. The value of tokens_in is the
// largest a 32-bit count can hold, and cost is left for the tests to add.
const std::string kDelta =
    R"("timestamp":"2026-01-02T03:04:05+00:00","model":"a/b","tokens_in":4294967295,)"
    R"("tokens_out":2,"latency_ms":3,"rounds":4,"tool_calls":5)";

// The delta has no object of its own: its keys sit at the top level next to `phases`. Inside
// phases the unset timings are written as null, so one given timing still yields five keys.
TEST(TurnLedgerLine, FlattenedForm) {
  TurnLedgerLine line = test::from_text<TurnLedgerLine>(
      "{" + kDelta + R"(,"cost":0.5,"phases":{"ttft_ms":10,"tool_ms":null}})");
  EXPECT_EQ(line.delta.tokens_in, 4294967295u);
  EXPECT_EQ(line.delta.cost, 0.5);
  ASSERT_TRUE(line.phases.has_value());
  EXPECT_EQ(line.phases->ttft_ms, 10u);
  EXPECT_FALSE(line.phases->tool_ms.has_value());
  EXPECT_EQ(json::to_compact(line),
            "{" + kDelta +
                R"(,"cost":0.5,"phases":{"ttft_ms":10,"queue_ms":null,"assembly_ms":null,)"
                R"("tool_ms":null,"deliver_ms":null}})");

  // Missing and null phases are the same and lead to no `phases` key, but an empty object counts
  // as present and is written with five nulls. The last case puts phases first and as a short
  // array, so 1 and 2 fill ttft_ms and queue_ms and the rest stay null. Its unknown `x` appears
  // twice without an error.
  struct Case {
    std::string text;
    bool has_phases;
    std::string written;  // what follows the delta's keys when written back
  } cases[] = {
      {"{" + kDelta + "}", false, R"(,"cost":null})"},
      {"{" + kDelta + R"(,"phases":null})", false, R"(,"cost":null})"},
      {"{" + kDelta + R"(,"phases":{}})", true,
       R"(,"cost":null,"phases":{"ttft_ms":null,"queue_ms":null,"assembly_ms":null,)"
       R"("tool_ms":null,"deliver_ms":null}})"},
      {R"({"phases":[1,2],"x":{"y":[]},)" + kDelta + R"(,"x":1,"cost":null})", true,
       R"(,"cost":null,"phases":{"ttft_ms":1,"queue_ms":2,"assembly_ms":null,)"
       R"("tool_ms":null,"deliver_ms":null}})"},
  };
  for (const Case& c : cases) {
    TurnLedgerLine l = test::from_text<TurnLedgerLine>(c.text);
    EXPECT_EQ(l.phases.has_value(), c.has_phases) << c.text;
    EXPECT_EQ(json::to_compact(l), "{" + kDelta + c.written) << c.text;
  }
}

// Errors inside the nested phases and errors in the flattened fields come out as plain messages
// with no path to the field.
TEST(TurnLedgerLine, Reading) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"timestamp":"t","model":"m","tokens_in":1,"tokens_out":2,"latency_ms":3,)"
       R"("tool_calls":5})",
       "missing field `rounds`"},
      {R"({"timestamp":"t","model":"m","tokens_in":1,"tokens_out":2,"latency_ms":3,"rounds":4})",
       "missing field `tool_calls`"},
      {"{" + kDelta + R"(,"phases":{"ttft_ms":-1}})", "invalid value: integer `-1`, expected u64"},
      {"{" + kDelta + R"(,"phases":7})",
       "invalid type: integer `7`, expected struct TurnPhaseTimings"},
      {"[]", "invalid type: sequence, expected struct TurnLedgerLine"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_error<TurnLedgerLine>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<TurnLedgerLine>(c.text), c.error) << c.text;
  }
  // Repeats are caught both for a flattened delta field and for `phases`. A first `phases` of null
  // still counts as seen, so the second one is an error.
  EXPECT_EQ(text_error<TurnLedgerLine>("{" + kDelta + R"(,"model":"c/d"})"),
            "duplicate field `model`");
  EXPECT_EQ(text_error<TurnLedgerLine>("{" + kDelta + R"(,"phases":null,"phases":{}})"),
            "duplicate field `phases`");
  // Neither the ledger line nor the delta has an array form, even when the elements would fit the
  // fields in order. They can be read by key only.
  EXPECT_EQ(text_error<TurnUsageDelta>(R"(["t","m",1,2,3,4,5,null])"),
            "invalid type: sequence, expected struct TurnUsageDelta");
  TurnUsageDelta d = test::from_text<TurnUsageDelta>("{" + kDelta + R"(,"other":1})");
  EXPECT_EQ(json::to_compact(d), "{" + kDelta + R"(,"cost":null})");
  // The timings do accept an array. It may be shorter than five, as with `[1,2]` above, but not
  // longer.
  EXPECT_EQ(test::from_text<TurnPhaseTimings>("[1,2,3,4,5]").deliver_ms, 5u);
  EXPECT_NE(text_error<TurnPhaseTimings>("[1,2,3,4,5,6]"), "");
}

// The rows are filled by position, so changing the field order of a struct changes both these
// initialisers and the JSON key order.
TEST(UsageRows, WrittenInFieldOrderWithNulls) {
  // A success rate that is not a number has no JSON form and is written as null.
  ModelStats stats{3, 100, 200, 42, std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(json::to_compact(stats),
            R"({"calls":3,"tokens_in":100,"tokens_out":200,"avg_latency_ms":42,)"
            R"("success_rate":null})");
  // A missing percentile keeps its key with null, so the row has the same keys with or without
  // timings.
  EXPECT_EQ(json::to_compact(TurnModelUsage{"a/b", 2, 10, 20, 3, 4, 0.5, 120, std::nullopt}),
            R"({"model":"a/b","turns":2,"tokens_in":10,"tokens_out":20,"rounds":3,)"
            R"("tool_calls":4,"cost":0.5,"ttft_p50_ms":120,"ttft_p95_ms":null})");
  // A whole-number cost is still written as a floating-point number, 1.0 and not 1.
  EXPECT_EQ(json::to_compact(ScopeCost30d{"home", 1.0}), R"({"scope_id":"home","cost_30d":1.0})");
  EXPECT_EQ(json::to_compact(UsageDay{"2026-01-02", 0, 0}),
            R"({"date":"2026-01-02","tokens":0,"messages":0})");
  EXPECT_EQ(json::to_compact(UsageModel{"a/b", 5, 0.25}),
            R"({"model":"a/b","tokens":5,"share":0.25})");
  EXPECT_EQ(json::to_compact(ProjectUsage{"p1", "Launch", 1.5, 0.5}),
            R"({"project_id":"p1","title":"Launch","session":1.5,"today":0.5})");
}

}  // namespace
}  // namespace zorv::chat
