// The tool-outcome summary: its validity rule, its strict reader and `validated`.
#include "chat/tool_outcome.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_test_util.hpp"

namespace zorv::chat {
namespace {

using C = ToolOperationCategory;
using test::text_error;
using test::value_error;

// A summary that passes, for the cases below to alter. The totals are the sums over the entries:
// attempted 3+2=5, succeeded 2+1=3, failed 1+0=1. Media has two attempts but one outcome, which
// shows that succeeded plus failed may stay below attempted.
ToolOutcomeSummary valid_summary() {
  return ToolOutcomeSummary{1, 5, 3, 1, {{C::Board, 3, 2, 1}, {C::Media, 2, 1, 0}}};
}

// The cases start from a passing summary and mostly break one rule, keeping the totals in step
// where they can, so that a rejection points at the rule named in `what`.
TEST(ToolOutcomeSummary, ValidityRule) {
  struct Case {
    const char* what;
    std::function<void(ToolOutcomeSummary&)> change;
    bool valid;
  } cases[] = {
      {"as made", [](ToolOutcomeSummary&) {}, true},
      {"empty with zero totals", [](ToolOutcomeSummary& s) { s = {1, 0, 0, 0, {}}; }, true},
      {"empty with a total", [](ToolOutcomeSummary& s) { s = {1, 1, 0, 0, {}}; }, false},
      {"version 2", [](ToolOutcomeSummary& s) { s.version = 2; }, false},
      {"version 0", [](ToolOutcomeSummary& s) { s.version = 0; }, false},
      {"category twice", [](ToolOutcomeSummary& s) { s.operations[1].category = C::Board; },
       false},
      {"entry without attempts",
       [](ToolOutcomeSummary& s) {
         // Adding zeros leaves the three totals correct, so the entry with no attempts is what
         // must be refused.
         s.operations.push_back({C::Shell, 0, 0, 0});
       },
       false},
      {"entry outcomes above attempts",
       [](ToolOutcomeSummary& s) {
         // Media now has 1 succeeded and 2 failed, 3 outcomes for 2 attempts. The overall failed
         // count goes up to 1+2=3 with it, so the per-field sums still match and cannot be what
         // fails.
         s.operations[1].failed = 2;
         s.failed = 3;
       },
       false},
      {"attempted total off", [](ToolOutcomeSummary& s) { s.attempted = 6; }, false},
      {"succeeded total off", [](ToolOutcomeSummary& s) { s.succeeded = 2; }, false},
      {"failed total off", [](ToolOutcomeSummary& s) { s.failed = 0; }, false},
      {"largest entry",
       [](ToolOutcomeSummary& s) { s = {1, 65535, 65535, 0, {{C::Agent, 65535, 65535, 0}}}; },
       true},
      {"entry above 65535",
       [](ToolOutcomeSummary& s) { s = {1, 65536, 0, 0, {{C::Agent, 65536, 0, 0}}}; }, false},
      {"total above 65535",
       [](ToolOutcomeSummary& s) {
         // Both entries are within the limit by themselves, and 65535+1=65536 is the correct sum,
         // so this fails on the limit for the total.
         s = {1, 65536, 0, 0, {{C::Agent, 65535, 0, 0}, {C::Other, 1, 0, 0}}};
       },
       false},
      {"ten categories",
       [](ToolOutcomeSummary& s) {
         // The values 0 to 9 cover the whole category list with one attempt each, which makes the
         // total 10. This is the longest list that can pass, because a category may appear once.
         s = {1, 10, 0, 0, {}};
         for (int c = 0; c < 10; ++c) s.operations.push_back({static_cast<C>(c), 1, 0, 0});
       },
       true},
      {"eleven entries",
       [](ToolOutcomeSummary& s) {
         s = {1, 11, 0, 0, {}};
         for (int c = 0; c < 10; ++c) s.operations.push_back({static_cast<C>(c), 1, 0, 0});
         // With ten categories in use, an eleventh entry has to repeat one, here Other. The total
         // of 11 agrees with the entries, so the sum is not the reason for the refusal.
         s.operations.push_back({C::Other, 1, 0, 0});
       },
       false},
  };
  // A fresh summary is made for each case, so one change cannot leak into the next.
  for (const Case& c : cases) {
    ToolOutcomeSummary s = valid_summary();
    c.change(s);
    EXPECT_EQ(s.is_valid(), c.valid) << c.what;
    // Broken summaries are written to JSON too, so the writer must not check the rule itself.
    // `validated` has to reach the same verdict from the JSON value as `is_valid` does from the
    // struct.
    EXPECT_EQ(validated(json::to_value(s)).has_value(), c.valid) << c.what;
  }
}

// The comparison is on exact text, so moving a key or renaming a category word fails here.
TEST(ToolOutcomeSummary, WritesKeysInOrderAndCategoriesAsWords) {
  EXPECT_EQ(json::to_compact(valid_summary()),
            R"({"version":1,"attempted":5,"succeeded":3,"failed":1,"operations":[)"
            R"({"category":"board","attempted":3,"succeeded":2,"failed":1},)"
            R"({"category":"media","attempted":2,"succeeded":1,"failed":0}]})");
  // The index of a word is the numeric value of its enumerator. Reordering the enum means
  // reordering this list, and the loop checks the pairing both when writing and when reading.
  const char* words[] = {"explore", "board", "looks", "shotlist", "client",
                         "research", "media", "shell", "agent",   "other"};
  for (int c = 0; c < 10; ++c) {
    EXPECT_EQ(json::to_compact(static_cast<C>(c)), std::string("\"") + words[c] + "\"");
    EXPECT_EQ(test::from_text<C>(std::string("\"") + words[c] + "\""), static_cast<C>(c));
  }
}

// Strict means that unknown, missing and repeated keys are errors, in the summary and in its
// entries. Key order is free, and an array with all five elements in field order is accepted as
// well. Reading does not replace the validity rule, which is a separate step.
TEST(ToolOutcomeSummary, StrictReader) {
  const std::string ops = R"([{"category":"board","attempted":1,"succeeded":1,"failed":0}])";
  // The version field is read as an 8-bit number, so 256 fails while reading, whereas version 2
  // would read and then fail the validity rule. Category words are matched with their case, so
  // `Board` is unknown.
  struct Case {
    std::string text;
    std::string error;  // "" reads
  } cases[] = {
      {R"({"version":1,"attempted":1,"succeeded":1,"failed":0,"operations":)" + ops + "}", ""},
      {R"({"operations":)" + ops + R"(,"failed":0,"succeeded":1,"attempted":1,"version":1})", ""},
      {R"([1,1,1,0,)" + ops + "]", ""},
      {R"([1,1,1,0])", "invalid length 4, expected struct ToolOutcomeSummary with 5 elements"},
      {R"({"version":1,"attempted":0,"succeeded":0,"failed":0,"operations":[],"note":1})",
       "unknown field `note`, expected one of `version`, `attempted`, `succeeded`, `failed`, "
       "`operations`"},
      {R"({"version":1,"attempted":0,"succeeded":0,"failed":0})", "missing field `operations`"},
      {R"({"attempted":0,"succeeded":0,"failed":0,"operations":[]})", "missing field `version`"},
      {R"({"version":256,"attempted":0,"succeeded":0,"failed":0,"operations":[]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"version":1,"attempted":1,"succeeded":1,"failed":0,"operations":[)"
       R"({"category":"board","attempted":1,"succeeded":1,"failed":0,"x":0}]})",
       "unknown field `x`, expected one of `category`, `attempted`, `succeeded`, `failed`"},
      {R"({"version":1,"attempted":1,"succeeded":1,"failed":0,"operations":[)"
       R"({"category":"Board","attempted":1,"succeeded":1,"failed":0}]})",
       "unknown variant `Board`, expected one of `explore`, `board`, `looks`, `shotlist`, "
       "`client`, `research`, `media`, `shell`, `agent`, `other`"},
      {R"({"version":1,"attempted":1,"succeeded":1,"failed":0,"operations":[)"
       R"({"category":"board","attempted":1,"succeeded":1}]})",
       "missing field `failed`"},
      {R"("summary")", "invalid type: string \"summary\", expected struct ToolOutcomeSummary"},
  };
  // Reading from text and reading from an already parsed value must give the same message.
  for (const Case& c : cases) {
    EXPECT_EQ(text_error<ToolOutcomeSummary>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<ToolOutcomeSummary>(c.text), c.error) << c.text;
  }
  // A parsed JSON object keeps one value per key, so a repeated key can be noticed only while
  // reading text. That is why this case has no value_error twin.
  EXPECT_EQ(text_error<ToolOutcomeSummary>(
                R"({"version":1,"version":1,"attempted":0,"succeeded":0,"failed":0,)"
                R"("operations":[]})"),
            "duplicate field `version`");
}

// Any input that cannot be read as a summary gives an empty optional. An exception escaping from
// `validated` would fail this test, so callers need no try block for wrong types or missing keys.
TEST(ToolOutcomeSummary, ValidatedNeverFails) {
  EXPECT_EQ(validated(json::to_value(valid_summary())), valid_summary());
  for (const char* v : {"null", "1", "\"x\"", "[]", "{}", "true", R"({"version":1})"}) {
    EXPECT_FALSE(validated(nlohmann::json::parse(v)).has_value()) << v;
  }
}

}  // namespace
}  // namespace zorv::chat
