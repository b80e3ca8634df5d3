// Tool-call events: the builders' summaries and byte-bound cuts, the turn's one-entry-per-call
// list, the live payload, and the record's JSON form.
#include "chat/tool_call_event.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_test_util.hpp"
#include "core/text.hpp"

namespace zorv::chat {
namespace {

using namespace std::chrono_literals;
using test::text_error;
using test::value_error;

// The ellipsis takes three bytes in UTF-8, which is where the + 3 in the size check below comes
// from.
const std::string kEventEllipsis(text::kEllipsis);

// Id, server, tool and round are fixed, so each test varies only the arguments, or changes the id
// when it needs a second call.
ToolCallFacts facts(std::string args) {
  return ToolCallFacts{"call_1", "zorv-canvas", "add_note", std::move(args), 2};
}

// A call that has only started has no duration, result or truncation flag, and those four keys are
// left out rather than written as null. The order is the record's own, with argsFull after round.
TEST(ToolCallEvent, StartedEventHasSevenKeysInOrder) {
  ToolCallEvent e = tool_call_started(facts(R"({"text":"hi"})"));
  EXPECT_EQ(json::to_compact(e),
            R"({"id":"call_1","server":"zorv-canvas","tool":"add_note",)"
            R"("argsSummary":"{\"text\":\"hi\"}","status":"started","round":2,)"
            R"("argsFull":"{\"text\":\"hi\"}"})");
}

TEST(ToolCallEvent, OutcomeEventsAndTruncation) {
  // The duration is cut to whole milliseconds, not rounded: 1999999 microseconds give 1999.
  ToolCallEvent done = tool_call_finished(facts("{}"), "ok", false, false, 1999999us);
  EXPECT_EQ(json::to_compact(done),
            R"({"id":"call_1","server":"zorv-canvas","tool":"add_note","argsSummary":"{}",)"
            R"("status":"done","durationMs":1999,"round":2,"resultSummary":"ok",)"
            R"("argsFull":"{}","resultFull":"ok"})");

  // A result of 70000 bytes exceeds the 65536-byte bound, so the full text is cut and flagged. Its
  // summary is cut separately at 500 characters, a tighter limit than the 600 for arguments.
  ToolCallEvent failed =
      tool_call_finished(facts("{}"), std::string(70000, 'r'), true, false, 5ms);
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.payload_truncated, true);
  EXPECT_EQ(failed.result_full->size(), kFullPayloadBytes + 3);
  EXPECT_EQ(failed.result_summary, std::string(500, 'r') + kEventEllipsis);
  // Ten keys, as in the finished event above, plus payloadTruncated make eleven, so no field is
  // absent here.
  EXPECT_EQ(json::to_value(failed).size(), 11u);

  // The replay mark is put in front of both the summary and the full text. A duration of zero is
  // still recorded, as 0 and not as absent.
  ToolCallEvent replayed = tool_call_finished(facts("{}"), "cached", false, true, 0ns);
  EXPECT_EQ(replayed.result_summary, "replayed: true cached");
  EXPECT_EQ(replayed.result_full, "replayed: true cached");
  EXPECT_EQ(replayed.duration_ms, 0u);
  // A negative duration is clamped to 0; converted straight to the unsigned field it would become
  // a huge number.
  EXPECT_EQ(tool_call_finished(facts("{}"), "x", false, false, -5ms).duration_ms, 0u);
}

// The cut falls back to a character start so that no partial UTF-8 sequence is kept. With 65534
// letters the euro sign would end at byte 65537, one past the bound, so it goes entirely and 65534
// bytes stay. With 65533 letters it ends exactly at 65536 and is kept.
TEST(ToolCallEvent, FullTextsAreBoundByBytesAtCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string text;
    std::size_t kept;  // bytes kept before the ellipsis; npos: unchanged
  } cases[] = {
      {std::string(65536, 'a'), std::string::npos},
      {std::string(65537, 'a'), 65536},
      {std::string(65534, 'a') + euro + "tail", 65534},
      {std::string(65535, 'a') + euro + "tail", 65535},
      {std::string(65533, 'a') + euro + "tail", 65536},
  };
  for (const Case& c : cases) {
    ToolCallEvent e = tool_call_started(facts(c.text));
    if (c.kept == std::string::npos) {
      EXPECT_EQ(e.args_full, c.text);
      // An uncut text leaves the flag absent rather than false, which keeps the key out of the
      // JSON.
      EXPECT_FALSE(e.payload_truncated.has_value());
    } else {
      EXPECT_EQ(e.args_full, c.text.substr(0, c.kept) + kEventEllipsis) << c.kept;
      EXPECT_EQ(e.payload_truncated, true);
    }
  }
}

// Summary limits count characters, not bytes: 600 two-byte letters take 1200 bytes and still pass
// whole, and only the 601st character brings the ellipsis.
TEST(ToolCallEvent, SummariesCountCharacters) {
  const std::string e_acute = "\xC3\xA9";
  std::string six_hundred_wide;
  for (int i = 0; i < 600; ++i) six_hundred_wide += e_acute;
  EXPECT_EQ(tool_call_started(facts(std::string(600, 'a'))).args_summary, std::string(600, 'a'));
  EXPECT_EQ(tool_call_started(facts(std::string(601, 'a'))).args_summary,
            std::string(600, 'a') + kEventEllipsis);
  EXPECT_EQ(tool_call_started(facts(six_hundred_wide)).args_summary, six_hundred_wide);
  EXPECT_EQ(tool_call_started(facts(six_hundred_wide + "b")).args_summary,
            six_hundred_wide + kEventEllipsis);
}

// The finished event replaces the started one with the same id in place, so the first call stays
// first although it is updated last.
TEST(ToolCallEvent, TurnListKeepsOneEntryPerCallInStartOrder) {
  std::vector<ToolCallEvent> list;
  ToolCallFacts a = facts("{}");
  ToolCallFacts b = facts("{}");
  b.id = "call_2";
  upsert_tool_call(list, tool_call_started(a));
  upsert_tool_call(list, tool_call_started(b));
  upsert_tool_call(list, tool_call_finished(a, "ok", false, false, 1ms));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "call_1");
  EXPECT_EQ(list[0].status, "done");
  EXPECT_EQ(list[1].status, "started");
}

// Within a value tree the keys come out sorted, so argsFull leads here, unlike in the event's own
// text form. An absent request id is written as null, so the key is present either way.
TEST(ToolCallEvent, LivePayloadIsAValueTree) {
  ToolCallEvent e = tool_call_started(facts("{}"));
  EXPECT_EQ(json::dump_compact(tool_call_payload("proj-1", std::nullopt, e)),
            R"({"call":{"argsFull":"{}","argsSummary":"{}","id":"call_1","round":2,)"
            R"("server":"zorv-canvas","status":"started","tool":"add_note"},)"
            R"("requestId":null,"workspaceId":"proj-1"})");
  EXPECT_EQ(tool_call_payload("home", std::string("r-1"), e)["requestId"], "r-1");
}

// The round must fit 32 bits: 4294967295 is the largest value accepted and one more fails. In list
// form the round is the seventh element and the last one required, so seven elements read and six
// do not, although the message speaks of eleven.
TEST(ToolCallEvent, Reading) {
  const std::string base = R"("id":"c","server":"s","tool":"t","argsSummary":"a","status":"done")";
  struct Case {
    std::string text;
    std::string error;  // "" reads
  } cases[] = {
      {"{" + base + R"(,"round":4294967295})", ""},
      {"{" + base + R"(,"round":1,"durationMs":null,"extra":[1]})", ""},
      {"{" + base + "}", "missing field `round`"},
      {R"({"id":"c","server":"s","argsSummary":"a","round":1})", "missing field `tool`"},
      {"{" + base + R"(,"round":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"round":-1})", "invalid value: integer `-1`, expected u32"},
      {"{" + base + R"(,"round":2.5})", "invalid type: floating point `2.5`, expected u32"},
      {"{" + base + R"(,"round":null})", "invalid type: null, expected u32"},
      {R"(["c","s","t","a","done",null,1])", ""},
      {R"(["c","s","t","a","done",5,1,"r","af","rf",false])", ""},
      {R"(["c","s","t","a","done",null])",
       "invalid length 6, expected struct ToolCallEvent with 11 elements"},
      {R"(["c","s","t","a"])", "invalid length 4, expected struct ToolCallEvent with 11 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_error<ToolCallEvent>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<ToolCallEvent>(c.text), c.error) << c.text;
  }
  EXPECT_EQ(text_error<ToolCallEvent>("{" + base + R"(,"round":1,"id":"d"})"),
            "duplicate field `id`");
  // A twelfth element must be refused, but the wording is left open, so only a non-empty error is
  // asked for.
  EXPECT_NE(text_error<ToolCallEvent>(R"(["c","s","t","a","done",5,1,"r","af","rf",false,1])"),
            "");

  // A null duration reads as absent and is not written again, an explicit false for
  // payloadTruncated is kept, and the unknown key x is lost.
  EXPECT_EQ(test::round_trip<ToolCallEvent>(
                "{" + base + R"(,"round":1,"durationMs":null,"payloadTruncated":false,"x":1})"),
            "{" + base + R"(,"round":1,"payloadTruncated":false})");
}

}  // namespace
}  // namespace zorv::chat
