#include "sync/wire.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv::sync {
namespace {

using Json = nlohmann::json;

std::expected<PushResponse, json::JsonError> read_reply(std::string_view text) {
  return read_push_response(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// What a reply reads as, or its error text without the position.
std::string outcome(std::string_view text) {
  auto r = read_reply(text);
  if (!r) return "error: " + r.error().text;
  return "ok";
}

const std::string kChange =
    R"({"seq":3,"workspace_id":"w1","entity_type":"project","entity_id":"p1","op":"upsert",)"
    R"("payload":{"id":"p1"},"actor_id":"u1","actor_name":"Ada"})";

std::string reply_with(const std::string& change, const std::string& cursor = "9") {
  return R"({"applied":[)" + change + R"(],"cursor":)" + cursor + "}";
}

TEST(PushResponseRead, RefusesOrReadsEachShape) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;  // "ok" or "error: <text>"
  };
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
    std::string got = outcome(c.text);
    // The errors' positions are the reader's; the messages are fixed.
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
    if (c.expected == "ok") EXPECT_EQ(got, "ok") << c.name;
  }
}

TEST(PushResponseRead, DefaultsAndPayloadsOfEveryKind) {
  const auto absent = read_reply(reply_with(
      R"({"seq":1,"entity_type":"t","entity_id":"e","op":"delete","actor_id":"a"})"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->applied.at(0).workspace_id, "");
  EXPECT_EQ(absent->applied.at(0).actor_name, "");
  EXPECT_FALSE(absent->applied.at(0).payload.has_value());
  EXPECT_EQ(absent->cursor, 9);

  const auto max = read_reply(R"({"applied":[],"cursor":9223372036854775807})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->cursor, INT64_MAX);

  const auto seven = read_reply(R"({"applied":[[2,"w","t","e","upsert",{"k":1},"a"]],"cursor":2})");
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->applied.at(0),
            (RemoteChange{2, "w", "t", "e", "upsert", Json{{"k", 1}}, "a", ""}));

  for (const std::string payload : {R"({"a":[1]})", "[1,\"x\"]", "\"text\"", "-4", "2.5", "true",
                                    "false"}) {
    const auto r = read_reply(reply_with(
        R"({"seq":1,"entity_type":"t","entity_id":"e","op":"upsert","actor_id":"a","payload":)" +
        payload + "}"));
    ASSERT_TRUE(r.has_value()) << payload << ": " << r.error().message();
    ASSERT_TRUE(r->applied.at(0).payload.has_value()) << payload;
    EXPECT_EQ(r->applied.at(0).payload->dump(), Json::parse(payload).dump()) << payload;
  }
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

TEST(PushBody, KeysSortedEveryMemberPresentPayloadNullWhenNone) {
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
  EXPECT_EQ(push_body("w1", {}).dump(), R"({"changes":[],"workspace_id":"w1"})");
}

}  // namespace
}  // namespace zorv::sync
