/*
 * Feeds JSON text to the readers of push and pull replies and compares what comes back, either the
 * parsed structs or the exact error text. Small helpers turn text into bytes and build replies
 * from change fragments, and tables of cases run through them. The snapshot tests go one step
 * further: they write an envelope as text, read it with the pull reader and then flatten the
 * result in place, so they depend on the reader accepting that text. The last test goes the other
 * way and checks the JSON that a push sends.
 */
#include "sync/wire.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/deep_json.hpp"

namespace zorv::sync {
namespace {

using Json = nlohmann::json;

// Views the characters as unsigned bytes without copying them, so `text` has to live until the
// call returns. The length travels in the span, so no terminating zero is needed.
std::expected<PushResponse, json::JsonError> read_reply(std::string_view text) {
  return read_push_response(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// What a reply reads as, or its error text without the position.
std::string outcome(std::string_view text) {
  // `text` of the error leaves the position out, while `message()` adds it. Expected strings in
  // the tables therefore don't depend on columns.
  auto r = read_reply(text);
  if (!r) return "error: " + r.error().text;
  return "ok";
}

// One change with all eight members present. The cases that need a member missing, null or of the
// wrong type write their own text instead of altering this one.
const std::string kChange =
    R"({"seq":3,"workspace_id":"w1","entity_type":"project","entity_id":"p1","op":"upsert",)"
    R"("payload":{"id":"p1"},"actor_id":"u1","actor_name":"Ada"})";

// Both arguments are pasted in as raw JSON, so a broken change reaches the reader unaltered.
// `change` stands inside the list brackets: a single object gives a list of one. The cursor is 9
// unless a test passes another, which is where the 9 checked further down comes from.
std::string reply_with(const std::string& change, const std::string& cursor = "9") {
  return R"({"applied":[)" + change + R"(],"cursor":)" + cursor + "}";
}

// A struct is accepted as an object or as an array of its members in order. In the object form,
// unknown keys are skipped at both levels, a repeated known key is refused instead of the last one
// winning, and null is not a substitute for a missing optional name or workspace.
TEST(PushResponseRead, RefusesOrReadsEachShape) {
  struct Case {
    std::string name;
    std::string text;
    // Compared as a prefix of the outcome, so an entry may stop before the end of the message.
    std::string expected;  // "ok" or "error: <text>"
  };
  // The array cases follow from member order. Five values fill seq to op, the payload falls back
  // to its default, and the missing actor_id is then reported as length 6. Seven values reach
  // actor_id and only actor_name is defaulted, so that reads. A reply array holds two members;
  // with `[[],4,5]` both are read and the leftover 5 counts as trailing characters. For seq, `3e0`
  // is a floating point number just as `3.0` is, although its value is whole.
  const std::vector<Case> cases = {
      {"whole change", reply_with(kChange), "ok"},
      {"missing cursor", R"({"applied":[]})", "error: missing field `cursor`"},
      {"missing applied", R"({"cursor":1})", "error: missing field `applied`"},
      {"cursor twice", R"({"applied":[],"cursor":1,"cursor":2})", "error: duplicate field `cursor`"},
      {"cursor null", R"({"applied":[],"cursor":null})",
       "error: invalid type: null, expected i64"},
      {"unknown keys at the top and in a change",
       R"({"applied":[{"seq":1,"entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a",)"
       R"("extra":{"deep":[1,{"x":null}]}}],"cursor":1,"server_time":"now"})",
       "ok"},
      {"missing actor_id",
       reply_with(R"({"seq":1,"entity_type":"t","entity_id":"e","op":"upsert"})"),
       "error: missing field `actor_id`"},
      {"actor_name null",
       reply_with(R"({"seq":1,"entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a","actor_name":null})"),
       "error: invalid type: null, expected a string"},
      {"workspace_id null",
       reply_with(R"({"seq":1,"workspace_id":null,"entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a"})"),
       "error: invalid type: null, expected a string"},
      {"seq with a fraction",
       reply_with(R"({"seq":3.0,"entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a"})"),
       "error: invalid type: floating point `3.0`, expected i64"},
      {"seq with an exponent",
       reply_with(R"({"seq":3e0,"entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a"})"),
       "error: invalid type: floating point `3.0`, expected i64"},
      {"seq as text",
       reply_with(R"({"seq":"3","entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a"})"),
       "error: invalid type: string \"3\", expected i64"},
      {"seq beyond i64",
       reply_with(R"({"seq":9223372036854775808,"entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a"})"),
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"seq twice",
       reply_with(R"({"seq":1,"seq":2,"entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a"})"),
       "error: duplicate field `seq`"},
      {"trailing bytes", R"({"applied":[],"cursor":1} x)", "error: trailing characters"},
      {"trailing white space", "{\"applied\":[],\"cursor\":1} \t\r\n", "ok"},
      {"array form", R"([[],4])", "ok"},
      {"array form of one", R"([[]])",
       "error: invalid length 1, expected struct PushResponse with 2 elements"},
      {"array form of three", R"([[],4,5])",
       "error: trailing characters"},
      {"a number", "5", "error: invalid type: integer `5`, expected struct PushResponse"},
      {"change as a string", R"({"applied":["x"],"cursor":1})",
       "error: invalid type: string \"x\", expected struct RemoteChange"},
      {"change as an array of five (the payload's default counts as the sixth)",
       R"({"applied":[[1,"w","t","e","upsert"]],"cursor":1})",
       "error: invalid length 6, expected struct RemoteChange with 8 elements"},
      {"change as an array of seven", R"({"applied":[[1,"w","t","e","upsert",null,"a"]],"cursor":1})",
       "ok"},
  };
  for (const Case& c : cases) {
    // `substr` clamps to the length of the string, so an outcome shorter than the expected text
    // gives a plain mismatch and doesn't throw.
    std::string got = outcome(c.text);
    // The errors' positions are the reader's; the messages are fixed.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    // The prefix comparison alone would also accept a longer text that starts with "ok".
    if (c.expected == "ok") EXPECT_EQ(got, "ok") << c.name;
  }
}

// Missing names become empty strings, while a missing payload stays an empty optional, so callers
// can tell "no payload" from a payload that is an empty value.
TEST(PushResponseRead, DefaultsAndPayloadsOfEveryKind) {
  const auto absent = read_reply(reply_with(
      R"({"seq":1,"entity_type":"t","entity_id":"e","op":"delete","actor_id":"a"})"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->applied.at(0).workspace_id, "");
  EXPECT_EQ(absent->applied.at(0).actor_name, "");
  EXPECT_FALSE(absent->applied.at(0).payload.has_value());
  EXPECT_EQ(absent->cursor, 9);

  // The upper edge of the range: this value is still read, and the table above shows
  // 9223372036854775808, one more, refused as a seq.
  const auto max = read_reply(R"({"applied":[],"cursor":9223372036854775807})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->cursor, INT64_MAX);

  // The positions are seq, workspace, entity type, entity id, op, payload, actor id. The eighth,
  // the actor's name, is left out and comes back as "".
  const auto seven = read_reply(R"({"applied":[[2,"w","t","e","upsert",{"k":1},"a"]],"cursor":2})");
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->applied.at(0),
            (RemoteChange{2, "w", "t", "e", "upsert", Json{{"k", 1}}, "a", ""}));

  // Null is left out of this list because it doesn't produce a payload; it has its own check
  // below.
  for (const std::string payload : {R"({"a":[1]})", "[1,\"x\"]", "\"text\"", "-4", "2.5", "true",
                                    "false"}) {
    const auto r = read_reply(reply_with(
        R"({"seq":1,"entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a","payload":)" +
        payload + "}"));
    ASSERT_TRUE(r.has_value()) << payload << ": " << r.error().message();
    ASSERT_TRUE(r->applied.at(0).payload.has_value()) << payload;
    // Comparing the dumps is stricter than comparing the values: nlohmann treats 1 and 1.0 as
    // equal, but they print differently.
    EXPECT_EQ(r->applied.at(0).payload->dump(), Json::parse(payload).dump()) << payload;
  }
  // An explicit null reads the same as a missing payload: an empty optional, not an optional
  // holding a JSON null.
  const auto null_payload = read_reply(reply_with(
      R"({"seq":1,"entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a","payload":null})"));
  ASSERT_TRUE(null_payload.has_value());
  EXPECT_FALSE(null_payload->applied.at(0).payload.has_value());
}

TEST(PushResponseRead, ErrorsCarryTheirPosition) {
  const auto r = read_reply("{\"applied\":[],\n\"cursor\":\"1\"}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_NE(r.error().message().find(" at line 2 column "), std::string::npos);
}

// The pull counterpart of `read_reply`, with the same borrowed view of the text.
std::expected<PullResponse, json::JsonError> read_pull(std::string_view text) {
  return read_pull_response(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The entity id is derived from the seq, so seq 10 becomes "p10" and a test can tell which change
// ended up where. An empty `workspace` still writes the key with an empty string. Payload and
// actor name are left out and take their defaults.
std::string change_at(std::int64_t seq, std::string_view workspace = "w1") {
  return R"({"seq":)" + std::to_string(seq) + R"(,"workspace_id":")" + std::string(workspace) +
         R"(","entity_type":"project","entity_id":"p)" + std::to_string(seq) +
         R"(","op":"upsert","actor_id":"u1"})";
}

// Unlike in a push reply, the top-level cursor may be missing here, but null is still refused for
// it. Inside a snapshot both the cursor and the changes are required.
TEST(PullResponseRead, RefusesOrReadsEachShape) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // "ok" or "error: <text>"
  };
  // A repeated key counts even when both values are null, as with the snapshot given twice.
  // `Changes` is just an unknown key, so it is skipped and the error is about the missing
  // `changes`. The invalid UTF-8 case expects only "error: ", which through the prefix comparison
  // accepts whatever message the reader gives.
  const std::vector<Case> cases = {
      {"missing changes", R"({"cursor":1})", "error: missing field `changes`"},
      {"cursor null", R"({"changes":[],"cursor":null})",
       "error: invalid type: null, expected i64"},
      {"cursor twice", R"({"changes":[],"cursor":1,"cursor":2})",
       "error: duplicate field `cursor`"},
      {"snapshot twice", R"({"changes":[],"snapshot":null,"snapshot":null})",
       "error: duplicate field `snapshot`"},
      {"snapshot without cursor", R"({"changes":[],"snapshot":{"changes":[]}})",
       "error: missing field `cursor`"},
      {"snapshot without changes", R"({"changes":[],"snapshot":{"cursor":1}})",
       "error: missing field `changes`"},
      {"snapshot cursor null", R"({"changes":[],"snapshot":{"cursor":null,"changes":[]}})",
       "error: invalid type: null, expected i64"},
      {"snapshot as a number", R"({"changes":[],"snapshot":5})",
       "error: invalid type: integer `5`, expected struct ReplaySnapshot"},
      {"snapshot as an empty array", R"({"changes":[],"snapshot":[]})",
       "error: invalid length 0, expected struct ReplaySnapshot with 2 elements"},
      {"snapshot as an array of one", R"({"changes":[],"snapshot":[3]})",
       "error: invalid length 1, expected struct ReplaySnapshot with 2 elements"},
      {"reply as text", R"("changes")",
       "error: invalid type: string \"changes\", expected struct PullResponse"},
      {"reply as an empty array", "[]",
       "error: invalid length 0, expected struct PullResponse with 3 elements"},
      {"reply as an array of four", R"([[],1,null,2])", "error: trailing characters"},
      {"changes as an object", R"({"changes":{}})", "error: invalid type: map, expected a sequence"},
      {"change as a number", R"({"changes":[7]})",
       "error: invalid type: integer `7`, expected struct RemoteChange"},
      {"change without actor_id",
       R"({"changes":[{"seq":1,"entity_type":"t","entity_id":"e","op":"upsert"}]})",
       "error: missing field `actor_id`"},
      {"seq with a fraction in a snapshot",
       R"({"changes":[],"snapshot":{"cursor":3,"changes":[{"seq":3.0,"entity_type":"t",)"
       R"("entity_id":"e","op":"upsert","actor_id":"a"}]}})",
       "error: invalid type: floating point `3.0`, expected i64"},
      {"seq beyond i64",
       R"({"changes":[{"seq":9223372036854775808,"entity_type":"t","entity_id":"e","op":"u",)"
       R"("actor_id":"a"}]})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"key in another case is not the key", R"({"Changes":[]})", "error: missing field `changes`"},
      {"trailing bytes", R"({"changes":[]}x)", "error: trailing characters"},
      {"invalid UTF-8 in a key", "{\"chan\xffges\":[],\"changes\":[]}", "error: "},
      {"unknown keys at every level",
       R"({"changes":[{"seq":1,"entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a",)"
       R"("x":[{"y":null}]}],"server":{"v":[1,2]},"snapshot":{"cursor":0,"changes":[],)"
       R"("compacted":true}})",
       "ok"},
      {"trailing white space", "{\"changes\":[]} \t\r\n", "ok"},
  };
  for (const Case& c : cases) {
    auto r = read_pull(c.text);
    const std::string got = r ? std::string("ok") : "error: " + r.error().text;
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    if (c.expected == "ok") {
      EXPECT_EQ(got, "ok") << c.name;
    }
  }
}

// Compares whole structs, so a member that lands in the wrong place or gets a wrong default fails
// the case, which a bare "ok" would not show.
TEST(PullResponseRead, DefaultsNullAndArrayForms) {
  struct Case {
    std::string name;
    std::string text;
    PullResponse expected;
  };
  // The same change as a struct and as text; the two have to be edited together. The nested braces
  // of `Json{{"k", 1}}` build the object {"k":1}, because nlohmann reads a list of pairs with a
  // text first as an object.
  const RemoteChange seven{7, "w1", "board", "p1", "upsert", Json{{"k", 1}}, "u1", "Ada"};
  const std::string seven_text =
      R"({"seq":7,"workspace_id":"w1","entity_type":"board","entity_id":"p1","op":"upsert",)"
      R"("payload":{"k":1},"actor_id":"u1","actor_name":"Ada"})";
  // Array order differs between the two levels: a reply is changes, cursor, snapshot, but a
  // snapshot is cursor, then changes. So `[[],9,[3,[]]]` means reply cursor 9 and snapshot cursor
  // 3. Members cut off at the end of a reply array take their defaults, 0 for the cursor and none
  // for the snapshot.
  const std::vector<Case> cases = {
      {"only an empty list", R"({"changes":[]})", PullResponse{}},
      {"snapshot null", R"({"changes":[],"cursor":4,"snapshot":null})", PullResponse{{}, 4, {}}},
      {"array of two", "[[],5]", PullResponse{{}, 5, {}}},
      {"array of one", "[[]]", PullResponse{}},
      {"array with a snapshot array", "[[],9,[3,[]]]",
       PullResponse{{}, 9, ReplaySnapshot{3, {}}}},
      {"keys in any order", R"({"snapshot":{"changes":[)" + seven_text +
                                R"(],"cursor":7},"cursor":8,"changes":[]})",
       PullResponse{{}, 8, ReplaySnapshot{7, {seven}}}},
      {"change without workspace and name",
       R"({"changes":[{"op":"delete","entity_id":"c1","entity_type":"client","seq":2,)"
       R"("actor_id":"u2","payload":null}]})",
       PullResponse{{RemoteChange{2, "", "client", "c1", "delete", std::nullopt, "u2", ""}}, 0, {}}},
      {"largest cursor", R"({"changes":[],"cursor":9223372036854775807})",
       PullResponse{{}, INT64_MAX, {}}},
  };
  for (const Case& c : cases) {
    auto r = read_pull(c.text);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(PullResponseRead, PayloadsPassUnchangedAndNestingStopsAt127Levels) {
  // The null inside the first object has to survive; only a payload that is itself null turns into
  // no payload.
  for (const std::string payload : {R"({"b":[1],"a":null})", "[1,\"x\"]", "\"text\"", "-4", "2.5",
                                    "true"}) {
    auto r = read_pull(R"({"changes":[{"seq":1,"entity_type":"t","entity_id":"e","op":"upsert",)"
                       R"("actor_id":"a","payload":)" + payload + "}]}");
    ASSERT_TRUE(r.has_value()) << payload << ": " << r.error().message();
    ASSERT_TRUE(r->changes.at(0).payload.has_value()) << payload;
    EXPECT_TRUE(json::json_equal(*r->changes.at(0).payload, Json::parse(payload))) << payload;
  }
  // The reply, its list and the change are three levels; the payload brings the rest.
  const auto with_payload_depth = [](std::size_t depth) {
    // Builds `depth` nested empty arrays. With the three levels around them, 124 gives 127 levels
    // and is read, while 125 gives 128 and is refused.
    return R"({"changes":[{"seq":1,"entity_type":"t","entity_id":"e","op":"upsert",)"
           R"("actor_id":"a","payload":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}]}";
  };
  EXPECT_TRUE(read_pull(with_payload_depth(124)).has_value());
  const auto deep = read_pull(with_payload_depth(125));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text.substr(0, 24), "recursion limit exceeded");
  // The table of whole-page depths, each kind of nesting in the payload.
  for (const test::Nesting kind : test::kNestings) {
    for (const std::size_t depth : test::kDepthTable) {
      SCOPED_TRACE(std::string(test::nesting_name(kind)) + " " + std::to_string(depth));
      // The table counts levels of the whole page, so the three outer ones are taken off. The
      // subtraction is unsigned: a table entry below 3 would wrap to a huge depth.
      const std::string payload = test::nested(kind, depth - 3);
      const auto page = read_pull(R"({"changes":[{"seq":1,"entity_type":"t","entity_id":"e",)"
                                  R"("op":"upsert","actor_id":"a","payload":)" + payload + "}]}");
      if (depth <= test::kDeepestRead) {
        ASSERT_TRUE(page.has_value()) << page.error().message();
        // Compared as text, so the generated payload has to be in the compact form that
        // `dump_compact` writes.
        EXPECT_EQ(json::dump_compact(page->changes.at(0).payload.value()), payload);
      } else {
        ASSERT_FALSE(page.has_value());
        EXPECT_EQ(page.error().text, "recursion limit exceeded");
      }
    }
  }
}

// A reply built from seq lists: `tail` in the reply's own changes, `replay` in its snapshot.
struct Envelope {
  // Tests fill this struct by position, so the order of the members matters: snapshot seqs,
  // snapshot cursor, the reply's own seqs, reply cursor, then the two workspaces.
  std::vector<std::int64_t> replay;
  std::int64_t replay_cursor = 0;
  std::vector<std::int64_t> tail;
  std::int64_t cursor = 0;
  // Both workspaces default to the "w1" that the tests pass to `flatten_snapshot`, so a case names
  // them only to break the match.
  std::string replay_workspace = "w1";
  std::string tail_workspace = "w1";
};

// Goes through the JSON reader instead of filling the struct directly, so the envelopes are ones
// the reader really lets through: order, range and workspace are not its concern. `value()` throws
// if the text is refused, which fails the test that called it.
PullResponse reply_of(const Envelope& e) {
  std::string replay, tail;
  for (std::int64_t seq : e.replay)
    replay += (replay.empty() ? "" : ",") + change_at(seq, e.replay_workspace);
  for (std::int64_t seq : e.tail)
    tail += (tail.empty() ? "" : ",") + change_at(seq, e.tail_workspace);
  return read_pull(R"({"changes":[)" + tail + R"(],"cursor":)" + std::to_string(e.cursor) +
                   R"(,"snapshot":{"cursor":)" + std::to_string(e.replay_cursor) +
                   R"(,"changes":[)" + replay + "]}}")
      .value();
}

TEST(FlattenSnapshot, ValidEnvelopeBecomesOneListInOrder) {
  // Snapshot seqs 3, 7 and 10 lie within its cursor 10, and 11 and 12 lie above that and within
  // the reply cursor 12. Flattening puts the snapshot's changes first, then the reply's own, and
  // keeps the reply cursor.
  PullResponse r = reply_of({{3, 7, 10}, 10, {11, 12}, 12});
  const auto flattened = r.flatten_snapshot("w1", 0);
  ASSERT_TRUE(flattened.has_value()) << flattened.error().message();
  // The result carries a bool besides the possible error: true when a snapshot was merged, false
  // when there was none.
  EXPECT_TRUE(*flattened);
  EXPECT_FALSE(r.snapshot.has_value());
  std::vector<std::int64_t> seqs;
  for (const RemoteChange& c : r.changes) seqs.push_back(c.seq);
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{3, 7, 10, 11, 12}));
  EXPECT_EQ(r.changes.at(2).entity_id, "p10");
  EXPECT_EQ(r.cursor, 12);

  // Empty lists, and the reply's cursor equal to the snapshot's, hold as well.
  PullResponse empty = reply_of({{}, 0, {}, 0});
  // Comparing the result with `true` also fails if it holds an error, so no separate check is
  // needed.
  EXPECT_EQ(empty.flatten_snapshot("w1", 0), true);
  EXPECT_TRUE(empty.changes.empty());
}

// A refusal must come before anything is moved out of the snapshot, or the caller would be left
// with a half-merged reply.
TEST(FlattenSnapshot, EveryBrokenInvariantRefusesTheEnvelopeAndKeepsTheReply) {
  struct Case {
    std::string name;
    Envelope envelope;
    // Left at 0 in the other cases, since an envelope is only accepted for a pull that starts from
    // 0.
    std::int64_t since = 0;
  };
  // The rules at work: snapshot seqs rise strictly from at least 1 up to the snapshot cursor, the
  // reply's own seqs rise strictly above that cursor up to the reply cursor, and each change names
  // the requested workspace. Cases sit on the edges: with cursor 10, a tail seq of 10 is already
  // too low, and with reply cursor 12, 13 is too high. Snapshot seq 11 is refused against its own
  // cursor 10 even though the reply cursor is 12.
  const std::vector<Case> cases = {
      {"since above 0", {{3}, 10, {11}, 12}, 1},
      {"negative snapshot cursor", {{}, -1, {}, 0}},
      {"reply cursor below the snapshot's", {{3, 7, 10}, 10, {}, 9}},
      {"seq 3 twice in the snapshot", {{3, 3, 10}, 10, {11}, 12}},
      {"snapshot seq falling", {{7, 3}, 10, {}, 10}},
      {"snapshot seq 0", {{0, 3}, 10, {}, 10}},
      {"snapshot seq above its cursor", {{3, 11}, 10, {}, 12}},
      {"tail seq at the snapshot cursor", {{3, 7, 10}, 10, {10, 12}, 12}},
      {"tail seq above the reply cursor", {{3}, 10, {11, 13}, 12}},
      {"tail seq repeated", {{3}, 10, {11, 11}, 12}},
      {"snapshot change of another workspace", {{3}, 10, {11}, 12, "w2", "w1"}},
      {"snapshot change without a workspace", {{3}, 10, {11}, 12, "", "w1"}},
      {"tail change of another workspace", {{3}, 10, {11}, 12, "w1", "w2"}},
  };
  for (const Case& c : cases) {
    PullResponse r = reply_of(c.envelope);
    // A full copy taken before the call, since flattening works on `r` itself.
    const PullResponse before = r;
    const auto flattened = r.flatten_snapshot("w1", c.since);
    ASSERT_FALSE(flattened.has_value()) << c.name;
    EXPECT_EQ(std::string(flattened.error().kind()), "config") << c.name;
    // All the broken rules share one message, so the case name is what tells them apart when a
    // check fails.
    EXPECT_EQ(flattened.error().message(), kInvalidSnapshotEnvelope) << c.name;
    EXPECT_EQ(r, before) << c.name;
  }
}

TEST(FlattenSnapshot, WithoutSnapshotNothingIsCheckedOrChanged) {
  // Foreign and unordered changes are the page walk's business when no snapshot came.
  PullResponse r = read_pull(R"({"changes":[)" + change_at(9, "w2") + "," + change_at(4) +
                             R"(],"cursor":2,"snapshot":null})")
                       .value();
  const PullResponse before = r;
  // A `since` of 5 would be refused if there were a snapshot; without one the answer is false, not
  // an error.
  EXPECT_EQ(r.flatten_snapshot("w1", 5), false);
  EXPECT_EQ(r, before);
}

// Compares the exact text, so a member that is dropped when empty, or a change in key order, shows
// up here.
TEST(PushBody, KeysSortedEveryMemberPresentPayloadNullWhenNone) {
  // The payload is given with z before a and comes out sorted, as nlohmann objects keep their keys
  // in order. The second change has no payload and an empty summary, and both keys must still be
  // written.
  const std::vector<OutboxChange> changes = {
      {"w1", "project", "p1", "upsert", Json{{"z", 1}, {"a", 2}}, "u1", "Ada", "Updated project"},
      {"w1", "board", "p1", "delete", std::nullopt, "u1", "Ada", ""},
  };
  const Json body = push_body("w1", changes);
  EXPECT_EQ(body.dump(),
            R"({"changes":[{"actor_id":"u1","actor_name":"Ada","entity_id":"p1",)"
            R"("entity_type":"project","op":"upsert","payload":{"a":2,"z":1},)"
            R"("summary":"Updated project","workspace_id":"w1"},)"
            R"({"actor_id":"u1","actor_name":"Ada","entity_id":"p1","entity_type":"board",)"
            R"("op":"delete","payload":null,"summary":"","workspace_id":"w1"}],)"
            R"("workspace_id":"w1"})");
  // With no changes the list is still sent, as an empty array and not as null.
  EXPECT_EQ(push_body("w1", {}).dump(), R"({"changes":[],"workspace_id":"w1"})");
}

}  // namespace
}  // namespace zorv::sync
