// The chat message record: its fixed key order and what is left out, the tolerant
// tool-outcome field, the reading errors and the array form.
#include "chat/message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_test_util.hpp"

namespace zorv::chat {
namespace {

using test::round_trip;
using test::text_error;
using test::value_error;

// Checks a Message's JSON output byte for byte against fixed strings and its reading against exact
// error texts. Most input grows out of kMinimal: minimal_with splices in extra keys, and
// kValidOutcomes serves both as input and as expected output. Many tests take two routes, straight
// from text and through a parsed nlohmann value, because the two can differ, as with repeated
// keys. Since whole strings are compared, a change in key order or in what is left out breaks
// several tests at once.
const std::string kMinimal =
    R"({"id":"m1","role":"user","content":"hi","reasoning":null,"images":[],"model":null,)"
    R"("timestamp":"2026-01-02T03:04:05+00:00","plan":null,"tokens_in":null,"tokens_out":null,)"
    R"("latency_ms":null,"routing":null})";

// kMinimal without its closing brace, to append keys to.
std::string minimal_with(std::string_view extra) {
  // Drops the last character, the closing brace, so extra must be empty or start with a comma.
  // With `,"failed":false` the text ends in `"routing":null,"failed":false}`; with "" the result
  // is kMinimal again.
  return kMinimal.substr(0, kMinimal.size() - 1) + std::string(extra) + "}";
}

// The totals are the sums over the operations: attempted 2+1=3, succeeded 2+0=2, failed 0+1=1.
// Keep them in step when editing, as several tests need this value to be accepted.
const std::string kValidOutcomes =
    R"({"version":1,"attempted":3,"succeeded":2,"failed":1,"operations":[)"
    R"({"category":"board","attempted":2,"succeeded":2,"failed":0},)"
    R"({"category":"shell","attempted":1,"succeeded":0,"failed":1}]})";

TEST(MessageRecord, MinimalMessageWritesTwelveKeysInOrder) {
  Message m;
  m.id = "m1";
  m.role = "user";
  m.content = "hi";
  m.timestamp = "2026-01-02T03:04:05+00:00";
  // Four fields are set; the other eight keys come out as null or []. The fields failed,
  // tool_calls and tool_outcomes are unset and leave no key at all.
  EXPECT_EQ(json::to_compact(m), kMinimal);
  // Reading needs just these four keys, and the missing ones take the same defaults as a fresh
  // Message.
  EXPECT_EQ(test::from_text<Message>(R"({"id":"m1","role":"user","content":"hi",)"
                                     R"("timestamp":"2026-01-02T03:04:05+00:00"})"),
            m);
}

TEST(MessageRecord, OptionalFieldsKeepAbsentApartFromEmptyOrFalse) {
  struct Case {
    std::string extra;     // keys added to the minimal message
    std::string expected;  // the extra keys as written back
  } cases[] = {
      {R"(,"failed":null)", ""},
      {R"(,"failed":false)", R"(,"failed":false)"},
      {R"(,"tool_calls":[])", R"(,"tool_calls":[])"},
      {R"(,"tool_calls":null)", ""},
      {R"(,"unknown":{"a":[1,2]})", ""},
      {R"(,"tool_outcomes":)" + kValidOutcomes, R"(,"tool_outcomes":)" + kValidOutcomes},
  };
  // A null reads as absent and is dropped on writing, while false and [] are real values and come
  // back. Unknown keys are ignored, so they vanish on the way through.
  for (const Case& c : cases) {
    EXPECT_EQ(round_trip<Message>(minimal_with(c.extra)), minimal_with(c.expected)) << c.extra;
  }
  auto with_false = test::from_text<Message>(minimal_with(R"(,"failed":false)"));
  auto without = test::from_text<Message>(kMinimal);
  EXPECT_NE(json::to_compact(with_false), json::to_compact(without));
  EXPECT_EQ(json::to_compact(without), json::to_compact(test::from_text<Message>(kMinimal)));
}

TEST(MessageRecord, InvalidToolOutcomesLeaveTheFieldAbsentWithoutError) {
  // Builds eleven operations with one success each, "other" appearing twice. The header totals are
  // then 11 too, so the list itself is what gets rejected and not a wrong sum.
  std::string eleven_ops;
  std::uint32_t total = 0;
  const char* categories[] = {"explore", "board", "looks", "shotlist", "client", "research",
                              "media",   "shell", "agent", "other",    "other"};
  for (const char* c : categories) {
    if (!eleven_ops.empty()) eleven_ops += ",";
    eleven_ops += std::string(R"({"category":")") + c +
                  R"(","attempted":1,"succeeded":1,"failed":0})";
    ++total;
  }
  const std::string t = std::to_string(total);
  // Each entry is well-formed JSON that does not fit the field: another version, too long a list,
  // an extra key, or a value of the wrong kind.
  const std::string invalid[] = {
      R"({"version":2,"attempted":0,"succeeded":0,"failed":0,"operations":[]})",
      R"({"version":1,"attempted":)" + t + R"(,"succeeded":)" + t +
          R"(,"failed":0,"operations":[)" + eleven_ops + "]}",
      R"({"version":1,"attempted":0,"succeeded":0,"failed":0,"operations":[],"extra":1})",
      "7",
      R"("summary")",
      "null",
      "[1,0,0,0]",
  };
  for (const std::string& v : invalid) {
    const std::string text = minimal_with(R"(,"tool_outcomes":)" + v);
    auto m = json::from_text<Message>(text);
    // The streamed text is evaluated only on failure, so error() is not called on a result that
    // holds a record.
    ASSERT_TRUE(m.has_value()) << v << ": " << m.error().message();
    EXPECT_FALSE(m->tool_outcomes.has_value()) << v;
    // Equality with kMinimal also shows that the rejected value did not disturb the neighbouring
    // fields.
    EXPECT_EQ(json::to_compact(*m), kMinimal) << v;
    auto from_value = json::from_value<Message>(nlohmann::json::parse(text));
    ASSERT_TRUE(from_value.has_value()) << v;
    EXPECT_FALSE(from_value->tool_outcomes.has_value()) << v;
  }
  // Malformed JSON at that place still fails the message, as anywhere in the text.
  EXPECT_FALSE(json::from_text<Message>(minimal_with(R"(,"tool_outcomes":{"version":})")));
}

TEST(MessageRecord, ReadingErrors) {
  // Holds the four required fields without braces, so a case can append one faulty key and close
  // the object itself.
  const std::string base = R"("id":"m","role":"user","content":"c","timestamp":"t")";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":"m","role":"user","content":"c"})", "missing field `timestamp`"},
      {R"({"content":"c","timestamp":"t"})", "missing field `id`"},
      {"{" + base + R"(,"images":null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"content":"d"})", "duplicate field `content`"},
      {"{" + base + R"(,"tokens_in":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"tokens_in":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"tokens_in":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"{" + base + R"(,"failed":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"{" + base + R"(,"images":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct Message"},
      {R"(["m","user","c",null,[],null,"t",null,null,null,null])",
       "invalid length 11, expected struct Message with 15 elements"},
  };
  // In the array case, 11 elements are one short of the twelve that must be there. The message
  // still names 15, the full count including the three trailing fields that may be left off.
  for (const Case& c : cases) {
    EXPECT_EQ(text_error<Message>(c.text), c.error) << c.text;
    // A value tree cannot hold a repeated key.
    if (c.error.starts_with("duplicate")) continue;
    EXPECT_EQ(value_error<Message>(c.text), c.error) << c.text;
  }
}

TEST(MessageRecord, IntegerLimits) {
  // These are the largest 32-bit and 64-bit unsigned values. The second has no exact double, so
  // passing it through floating point would change it.
  auto m = test::from_text<Message>(
      R"({"id":"m","role":"user","content":"c","timestamp":"t","tokens_in":4294967295,)"
      R"("latency_ms":18446744073709551615})");
  EXPECT_EQ(m.tokens_in, 4294967295u);
  EXPECT_EQ(m.latency_ms, 18446744073709551615ull);
}

TEST(MessageRecord, ArrayForm) {
  // Elements follow the written key order, so 1, 2 and 3 are tokens_in, tokens_out and latency_ms.
  // The closing bracket is left off so that more elements can be appended.
  const std::string twelve = R"(["m","user","c",null,["a.png"],null,"t",null,1,2,3,null)";
  auto m = test::from_text<Message>(twelve + "]");
  EXPECT_EQ(m.images, std::vector<std::string>{"a.png"});
  EXPECT_EQ(m.tokens_in, 1u);
  EXPECT_EQ(m.latency_ms, 3u);
  // The last three elements may be missing, and their fields are then absent, as with missing
  // keys.
  EXPECT_FALSE(m.failed.has_value());
  EXPECT_FALSE(m.tool_calls.has_value());
  EXPECT_FALSE(m.tool_outcomes.has_value());

  // Elements 13 to 15 are failed, tool_calls and tool_outcomes. The empty list must arrive as a
  // present but empty value.
  const std::string fifteen = twelve + R"(,true,[],)" + kValidOutcomes;
  auto full = test::from_text<Message>(fifteen + "]");
  EXPECT_EQ(full.failed, true);
  ASSERT_TRUE(full.tool_calls.has_value());
  EXPECT_TRUE(full.tool_calls->empty());
  EXPECT_TRUE(full.tool_outcomes.has_value());
  // A sixteenth element fails on both routes. The exact wording is checked just for the value
  // route.
  EXPECT_NE(text_error<Message>(fifteen + ",null]"), "");
  EXPECT_EQ(value_error<Message>(fifteen + ",null]"),
            "invalid length 16, expected fewer elements in array");
}

TEST(MessageRecord, ValueTreeSortsKeysAndReadsBack) {
  Message m = test::from_text<Message>(
      minimal_with(R"(,"failed":true,"tool_calls":[],"tool_outcomes":)" + kValidOutcomes));
  // Filling the nested records as well makes the final comparison cover plan and routing on the
  // way back.
  m.plan = std::vector<PlanStep>{{1, "Look", "auto", "pending"}};
  m.routing = RoutingInfo{std::nullopt, "x/y", "why", {}, 1, 300};
  const std::string printed = json::dump_compact(json::to_value(m));
  // Searching backwards from position 0 is a starts-with test. nlohmann::json keeps object keys
  // sorted, so "content" comes first here, where the direct writer begins with "id".
  EXPECT_EQ(printed.rfind(R"({"content":)", 0), 0u) << printed;
  EXPECT_NE(printed.find(R"("tool_calls":[],"tool_outcomes":{"attempted":3)"), std::string::npos)
      << printed;
  // Reading goes by key name, so the sorted order gives back an equal record.
  EXPECT_EQ(test::from_text<Message>(printed), m);
}

TEST(MessageRecord, IndentedFormOpensALevelPerNesting) {
  Message m;
  m.id = "m";
  m.role = "assistant";
  m.content = "c";
  m.timestamp = "t";
  m.plan = std::vector<PlanStep>{{1, "Look", "auto", "pending"}};
  const std::string pretty = json::to_pretty(m);
  // An empty list stays on one line, while a filled one opens a deeper level of two spaces for
  // each nesting.
  EXPECT_NE(pretty.find("\n  \"images\": [],\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\n  \"plan\": [\n    {\n      \"step\": 1,\n"), std::string::npos)
      << pretty;
  EXPECT_EQ(test::from_text<Message>(pretty), m);
}

}  // namespace
}  // namespace zorv::chat
