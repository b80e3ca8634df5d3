// The hook records' readers and writers: defaults and catch-alls written back, the failures that
// make a whole hooks file unreadable (with their texts and the expected names), firing rows and
// counters, and the exact bytes of the pretty file and the compact state.

#include "hooks/hook_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace zorv::hooks {
namespace {

// The file read and written back (pretty), or the reader's message.
std::string round_trip(const std::string& text) {
  // The prefix on a failure lets one table hold both outcomes, and the loop below uses it to
  // choose how to compare. A successful read is written in compact form, so the expected text fits
  // in a string without layout.
  auto read = json::from_text<HooksFile>(text);
  if (!read) return "error: " + read.error().message();
  return json::to_compact(*read);
}

// Reading and writing are checked together, so each expected text shows both what the reader
// accepted and what a saved file would then contain.
TEST(HookRecords, DocumentsReadAndWriteBack) {
  struct Case {
    const char* what;
    std::string file;
    std::string written;  // compact, or "error: " and the message
  };
  // Unknown event names and action types are accepted but not kept: "turn.exploded" is written
  // back as "Unknown" and "shell" as "unknown", so saving loses the original names. Matching is
  // exact, so "LOG" is unknown too. Keys that the chosen action does not use are dropped, and
  // `type` may come after them. Absent `enabled`, `scope` and `filter` are written out as true,
  // null and null. A filter needs `equals` to be present, though its value may be null. A wrong
  // type or a repeated key fails the whole file, not just the hook it is in.
  const std::vector<Case> cases = {
      {"no key", "{}", R"({"hooks":[]})"},
      {"empty list", R"({"hooks": []})", R"({"hooks":[]})"},
      {"0 bytes", "", "error: EOF while parsing a value at line 1 column 0"},
      {"defaults", R"({"hooks":[{"event":"turn.started","action":{"type":"log"}}]})",
       R"({"hooks":[{"event":"turn.started","action":{"type":"log"},"enabled":true,"scope":null,"filter":null}]})"},
      {"catch-alls and unknown keys at every level",
       R"({"x":1,"hooks":[{"event":"turn.exploded","z":2,"action":{"cmd":"x","type":"shell"},"enabled":false,)"
       R"("scope":"  ","filter":{"key":"a.b","equals":null,"y":3}}]})",
       R"({"hooks":[{"event":"Unknown","action":{"type":"unknown"},"enabled":false,"scope":"  ","filter":{"key":"a.b","equals":null}}]})"},
      {"names are exact", R"({"hooks":[{"event":"unknown","action":{"type":"LOG"}},{"event":"","action":{"type":"unknown"}}]})",
       R"({"hooks":[{"event":"Unknown","action":{"type":"unknown"},"enabled":true,"scope":null,"filter":null},)"
       R"({"event":"Unknown","action":{"type":"unknown"},"enabled":true,"scope":null,"filter":null}]})"},
      {"type after the member's key, other keys dropped",
       R"({"hooks":[{"event":"tool.after","action":{"url":"http://127.0.0.1:9/x","text":"t","type":"webhook"}},)"
       R"({"event":"tool.before","action":{"type":"log","url":"u"}},{"event":"turn.failed","action":{"type":"inject_guidance","text":"Be brief"}}]})",
       R"({"hooks":[{"event":"tool.after","action":{"type":"webhook","url":"http://127.0.0.1:9/x"},"enabled":true,"scope":null,"filter":null},)"
       R"({"event":"tool.before","action":{"type":"log"},"enabled":true,"scope":null,"filter":null},)"
       R"({"event":"turn.failed","action":{"type":"inject_guidance","text":"Be brief"},"enabled":true,"scope":null,"filter":null}]})"},
      {"webhook without url", R"({"hooks":[{"event":"turn.started","action":{"type":"webhook"}}]})",
       "error: missing field `url` at line 1 column 56"},
      {"url but no type", R"({"hooks":[{"event":"turn.started","action":{"url":"u"}}]})",
       "error: missing field `type` at line 1 column 53"},
      {"filter without equals", R"({"hooks":[{"event":"turn.started","action":{"type":"log"},"filter":{"key":"tool"}}]})",
       "error: missing field `equals` at line 1 column 80"},
      {"event and action missing: event first", R"({"hooks":[{}]})", "error: missing field `event` at line 1 column 12"},
      {"a repeated key", R"({"hooks":[{"event":"turn.started","event":"turn.failed","action":{"type":"log"}}]})",
       "error: duplicate field `event` at line 1 column 42"},
      {"a repeated type", R"({"hooks":[{"event":"turn.started","action":{"type":"log","type":"count"}}]})",
       "error: duplicate field `type` at line 1 column 69"},
      {"enabled null", R"({"hooks":[{"event":"turn.started","action":{"type":"log"},"enabled":null}]})",
       "error: invalid type: null, expected a boolean at line 1 column 72"},
      {"enabled text", R"({"hooks":[{"event":"turn.started","action":{"type":"log"},"enabled":"yes"}]})",
       "error: invalid type: string \"yes\", expected a boolean at line 1 column 75"},
      {"hooks null", R"({"hooks":null})", "error: invalid type: null, expected a sequence at line 1 column 13"},
      {"scope a number", R"({"hooks":[{"event":"turn.started","action":{"type":"log"},"scope":5}]})",
       "error: invalid type: integer `5`, expected a string at line 1 column 67"},
      {"filter a string", R"({"hooks":[{"event":"turn.started","action":{"type":"log"},"filter":"tool"}]})",
       "error: invalid type: string \"tool\", expected struct HookFilter at line 1 column 74"},
      {"action a string", R"({"hooks":[{"event":"turn.started","action":"log"}]})",
       "error: invalid type: string \"log\", expected internally tagged enum HookAction at line 1 column 48"},
      {"a hook as an array", R"({"hooks":[["turn.started",{"type":"log"}]]})",
       "error: invalid type: sequence, expected struct Hook at line 1 column 11"},
      {"the root as an array", R"([[]])", "error: invalid type: sequence, expected struct HooksFile at line 1 column 1"},
      {"an event as a one-key object", R"({"hooks":[{"event":{"turn.started":null},"action":{"type":"log"}}]})",
       "error: invalid type: map, expected a hook event name at line 1 column 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = round_trip(c.file);
    if (c.written.starts_with("error: ")) {
      // Positions are the reader's; the problem text is what the settings screen shows.
      const std::string problem = c.written.substr(0, c.written.find(" at line"));
      EXPECT_EQ(got.substr(0, got.find(" at line")), problem) << got;
      // The position still has to be there. Without this check a message lacking it would pass,
      // because substr with npos keeps the whole text.
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.written);
    }
  }
}

TEST(HookRecords, ThePrettyFileAndTheCompactStateAreExact) {
  // The first hook leaves out `enabled` and `filter`, the second `scope`, so the output also shows
  // the defaults of the struct itself: true and null.
  HooksFile file{.hooks = {Hook{.event = HookEvent::TurnCompleted, .action = {.kind = HookAction::Kind::Count}, .scope = "p-7"},
                           Hook{.event = HookEvent::Unknown,
                                .action = {.kind = HookAction::Kind::InjectGuidance, .text = "Keep it short"},
                                .enabled = false,
                                .filter = HookFilter{.key = "tool.name", .equals = {{"b", 1}, {"a", nullptr}}}}}};
  // Two blanks per level and no line break at the end. The `equals` object is built with b before
  // a but printed with a first, because nlohmann's default object keeps its keys sorted; the
  // hook's own fields keep a fixed order instead.
  EXPECT_EQ(json::to_pretty(file),
            "{\n"
            "  \"hooks\": [\n"
            "    {\n"
            "      \"event\": \"turn.completed\",\n"
            "      \"action\": {\n"
            "        \"type\": \"count\"\n"
            "      },\n"
            "      \"enabled\": true,\n"
            "      \"scope\": \"p-7\",\n"
            "      \"filter\": null\n"
            "    },\n"
            "    {\n"
            "      \"event\": \"Unknown\",\n"
            "      \"action\": {\n"
            "        \"type\": \"inject_guidance\",\n"
            "        \"text\": \"Keep it short\"\n"
            "      },\n"
            "      \"enabled\": false,\n"
            "      \"scope\": null,\n"
            "      \"filter\": {\n"
            "        \"key\": \"tool.name\",\n"
            "        \"equals\": {\n"
            "          \"a\": null,\n"
            "          \"b\": 1\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty list stays on one line as [] and is not opened over two.
  EXPECT_EQ(json::to_pretty(HooksFile{}), "{\n  \"hooks\": []\n}");
  // An absent warning is written as null, not left out, unlike the detail of a firing row below.
  EXPECT_EQ(json::to_compact(HooksState{}), R"({"hooks":[],"warning":null,"counts":{}})");
  EXPECT_EQ(json::to_compact(HooksState{.warning = "w", .counts = {{"turn.completed", 3}}}),
            R"({"hooks":[],"warning":"w","counts":{"turn.completed":3}})");
  // There are two spellings for the catch-all event: this function gives lower-case "unknown",
  // while the file above holds "Unknown". Changing one must not change the other.
  EXPECT_EQ(event_name(HookEvent::Unknown), std::string("unknown"));
  EXPECT_EQ(action_type_name({.kind = HookAction::Kind::EmitUi}), "emit_ui");
}

TEST(HookRecords, FiringRowsAndCounters) {
  // With no detail set, the key is left out of the row altogether.
  const FiringRecord row{.ts = "2026-12-28T10:00:00.120+00:00", .event = "tool.before", .action = "webhook", .status = "error"};
  EXPECT_EQ(json::to_compact(row),
            R"({"ts":"2026-12-28T10:00:00.120+00:00","event":"tool.before","action":"webhook","status":"error"})");
  FiringRecord with_detail = row;
  with_detail.detail = nlohmann::json("refused");
  // The row without detail ends in a closing brace, so its size less one is where the two texts
  // part. What remains is the added member and the brace, which shows that detail is written last.
  EXPECT_EQ(json::to_compact(with_detail).substr(json::to_compact(row).size() - 1), R"(,"detail":"refused"})");

  // A null detail reads the same as a missing one, the unknown key `extra` is ignored, and blanks
  // after the closing brace are allowed.
  auto read = json::from_text<FiringRecord>(
      R"({"ts":"t","event":"e","action":"a","status":"ok","detail":null,"extra":[1]}  )");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->detail);
  // All four text fields are required; this row has no status.
  EXPECT_FALSE(json::from_text<FiringRecord>(R"({"ts":"t","event":"e","action":"a"})"));
  // Anything but blanks after the object makes the row unreadable, so two rows run together on one
  // line are not half accepted.
  EXPECT_FALSE(json::from_text<FiringRecord>(R"({"ts":"t","event":"e","action":"a","status":"ok"} x)"));

  // A counter of zero is kept as an entry, not dropped as if it were missing.
  EXPECT_EQ(json::from_text<Counts>(R"({"turn.completed": 4, "tool.after": 0})").value(),
            (Counts{{"turn.completed", 4}, {"tool.after", 0}}));
  // Counters are whole numbers from zero up, held in an object: a negative or fractional value, an
  // array and a bare number each make the read fail instead of giving an empty or rounded result.
  for (const char* bad : {R"({"turn.completed": -1})", "[]", R"({"a": 1.5})", "7"}) {
    EXPECT_FALSE(json::from_text<Counts>(bad)) << bad;
  }
}

}  // namespace
}  // namespace zorv::hooks
