// The chat request: required and optional fields, the turn kind in its two forms, the quirky
// positional form, and the errors the command layer passes on.
#include "chat/chat_request.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_test_util.hpp"

namespace zorv::chat {
namespace {

using test::text_error;
using test::value_error;

// The seven keys a request can't do without, kept without braces so that the helpers below can add
// further keys before closing the object.
const std::string kRequired =
    R"("workspace_id":"proj-1","message":"hello","images":[],"api_key":"","history":[],)"
    R"("auto_route":true,"enable_planning":false)";

// The extra text must be empty or start with a comma. It is pasted in unparsed, so a repeated key
// or odd spacing reaches the reader unchanged.
std::string request_with(std::string_view extra) {
  return "{" + kRequired + std::string(extra) + "}";
}

// The required keys with `key` given `value` instead.
std::string request_where(std::string_view key, std::string_view value) {
  // An ordered object keeps the keys in their written order, and assigning to an existing key
  // replaces its value in place. The value must itself be valid JSON, or parse throws.
  nlohmann::ordered_json r = nlohmann::ordered_json::parse("{" + kRequired + "}");
  r[std::string(key)] = nlohmann::ordered_json::parse(value);
  return r.dump();
}

TEST(ChatRequest, RequiredFieldsOnly) {
  ChatRequest r = test::from_text<ChatRequest>(request_with(""));
  EXPECT_EQ(r.workspace_id, "proj-1");
  EXPECT_EQ(r.message, "hello");
  EXPECT_EQ(r.turn_kind, ChatTurnKind::Legacy);
  EXPECT_TRUE(r.auto_route);
  // Comparing whole structs also covers the fields not set here: each one left out of the JSON
  // must read as its default, and enable_planning, given as false, must match its default too.
  ChatRequest expected;
  expected.workspace_id = "proj-1";
  expected.message = "hello";
  expected.auto_route = true;
  EXPECT_EQ(r, expected);
}

TEST(ChatRequest, Fields) {
  // dump() writes no blanks, so position 1 is just after the opening brace. The inserted keys
  // therefore end with a comma to join the first required one. The nested unknown key must be
  // skipped as a whole for the keys after it to be read.
  ChatRequest r = test::from_text<ChatRequest>(
      request_where("history", R"([{"id":"1","role":"user","content":"hi","timestamp":"t"}])")
          .insert(1, R"("org_id":"","account_generation":0,"request_id":null,"turn_kind":)"
                     R"("recap","unknown":{"deep":[1,{"x":null}]},"focus":"client:c1",)"
                     R"("model":"a/b",)"));
  // An empty string and a zero count as given values, whereas null leaves request_id without one.
  EXPECT_EQ(r.org_id, "");
  EXPECT_EQ(r.account_generation, 0u);
  EXPECT_FALSE(r.request_id.has_value());
  EXPECT_EQ(r.turn_kind, ChatTurnKind::Recap);
  EXPECT_EQ(r.focus, "client:c1");
  EXPECT_EQ(r.model, "a/b");
  ASSERT_EQ(r.history.size(), 1u);
  EXPECT_EQ(r.history[0].content, "hi");
}

TEST(ChatRequest, ReadingErrors) {
  // Where several fields are missing, the first in declaration order is named: the second case
  // lacks both message and history and reports message, and the empty object reports workspace_id.
  // For account_generation, -1 is an integer out of range and so an invalid value, while 1.5 is an
  // invalid type.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"workspace_id":"w","message":"m","images":[],"history":[],"auto_route":true,)"
       R"("enable_planning":true})",
       "missing field `api_key`"},
      {R"({"workspace_id":"w","images":[],"api_key":"","auto_route":true,)"
       R"("enable_planning":true})",
       "missing field `message`"},
      {"{}", "missing field `workspace_id`"},
      {request_where("images", "null"), "invalid type: null, expected a sequence"},
      {request_where("api_key", "null"), "invalid type: null, expected a string"},
      {request_where("auto_route", R"("yes")"),
       "invalid type: string \"yes\", expected a boolean"},
      {request_where("auto_route", "null"), "invalid type: null, expected a boolean"},
      {request_with(R"(,"account_generation":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {request_with(R"(,"account_generation":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"workspace_id":"w","message":"m","images":[],"api_key":"","auto_route":true,)"
       R"("enable_planning":true,"history":[{"id":"1","role":"user","content":"a",)"
       R"("timestamp":"t"},{"id":"2","role":"assistant","content":"b"}]})",
       "missing field `timestamp`"},
      {"7", "invalid type: integer `7`, expected struct ChatRequest"},
      {"null", "invalid type: null, expected struct ChatRequest"},
  };
  // The text reader and the value reader must agree on the wording, so every case runs through
  // both.
  for (const Case& c : cases) {
    EXPECT_EQ(text_error<ChatRequest>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<ChatRequest>(c.text), c.error) << c.text;
  }
  EXPECT_EQ(text_error<ChatRequest>(request_with(R"(,"message":"again")")),
            "duplicate field `message`");
}

TEST(ChatRequest, TurnKindForms) {
  // A turn kind is either a bare string or an object with exactly one key whose value is null.
  // Names are case-sensitive, so "Recap" fails, and so does {"recap":1} because of its payload.
  struct Case {
    std::string value;
    std::optional<ChatTurnKind> kind;  // none: fails
  } cases[] = {
      {R"("recap")", ChatTurnKind::Recap},
      {R"({"recap":null})", ChatTurnKind::Recap},
      {R"( { "continuation" : null } )", ChatTurnKind::Continuation},
      {R"("user")", ChatTurnKind::User},
      {R"("legacy")", ChatTurnKind::Legacy},
      {R"("Recap")", std::nullopt},
      {"{}", std::nullopt},
      {R"({"user":null,"recap":null})", std::nullopt},
      {R"({"recap":1})", std::nullopt},
      {"null", std::nullopt},
      {"3", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    // The same value is read alone, as a request field and from a parsed value, since a form
    // accepted by one route must be accepted by all three.
    auto from_text = json::from_text<ChatTurnKind>(c.value);
    auto in_request = json::from_text<ChatRequest>(request_with(R"(,"turn_kind":)" + c.value));
    auto from_value = json::from_value<ChatTurnKind>(nlohmann::json::parse(c.value));
    EXPECT_EQ(from_text.has_value(), c.kind.has_value()) << c.value;
    EXPECT_EQ(in_request.has_value(), c.kind.has_value()) << c.value;
    EXPECT_EQ(from_value.has_value(), c.kind.has_value()) << c.value;
    // EXPECT_EQ doesn't stop the test, so a mismatch above could leave one of these empty; the
    // guard keeps it from being dereferenced.
    if (c.kind && from_text && in_request && from_value) {
      EXPECT_EQ(*from_text, *c.kind);
      EXPECT_EQ(in_request->turn_kind, *c.kind);
      EXPECT_EQ(*from_value, *c.kind);
    }
  }
  EXPECT_EQ(value_error<ChatTurnKind>(R"("Recap")"),
            "unknown variant `Recap`, expected one of `legacy`, `user`, `continuation`, `recap`");
  EXPECT_EQ(value_error<ChatTurnKind>("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<ChatTurnKind>("null"), "invalid type: null, expected string or map");
  EXPECT_EQ(json::to_compact(ChatTurnKind::Continuation), R"("continuation")");
}

TEST(ChatRequest, PositionalForm) {
  // workspace_id .. enable_planning, in declaration order.
  const std::vector<std::string> elements = {
      R"("w")", "null", "7", "null", "null", R"("initial words")", R"("continuation")",
      R"("m")", "[]", R"("a/b")", R"("")", "[]", "false", "true",
      R"("req")", R"("thread")", R"("resp")", R"("project:p")", R"("agent")"};
  // Builds an array of the first n elements. Past the 19 listed it pads with null, so array_of(20)
  // is a full request plus one surplus element.
  auto array_of = [&](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ",";
      s += i < elements.size() ? elements[i] : "null";
    }
    return s + "]";
  };
  // Fourteen elements end exactly at enable_planning, the last required field. The five after it,
  // from request_id to agent_id, may be left off.
  ChatRequest fourteen = test::from_text<ChatRequest>(array_of(14));
  EXPECT_EQ(fourteen.account_generation, 7u);
  EXPECT_EQ(fourteen.turn_kind, ChatTurnKind::Continuation);
  EXPECT_EQ(fourteen.model, "a/b");
  EXPECT_TRUE(fourteen.enable_planning);
  EXPECT_FALSE(fourteen.request_id.has_value());
  EXPECT_FALSE(fourteen.agent_id.has_value());
  EXPECT_EQ(test::from_text<ChatRequest>(array_of(19)).agent_id, "agent");

  const std::string with19 = "struct ChatRequest with 19 elements";
  // The reported length is the index of the first required element not found, not always the
  // array's size. With 1, 5 or 7 elements, the positions up to 6 may be absent, so reading fails
  // at message, index 7, and reports 7. With 8, 10 or 13 the next element is itself required, so
  // the number equals n.
  struct Case {
    std::size_t n;
    std::string error;
  } cases[] = {
      {0, "invalid length 0, expected " + with19},
      {1, "invalid length 7, expected " + with19},
      {5, "invalid length 7, expected " + with19},
      {7, "invalid length 7, expected " + with19},
      {8, "invalid length 8, expected " + with19},
      {10, "invalid length 10, expected " + with19},
      {13, "invalid length 13, expected " + with19},
      {20, "invalid length 20, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_error<ChatRequest>(array_of(c.n)), c.error) << c.n;
    // For 20 elements the exact wording is pinned for the value reader only; the text reader just
    // has to fail, as checked after the loop.
    if (c.n <= 19) {
      EXPECT_EQ(text_error<ChatRequest>(array_of(c.n)), c.error) << c.n;
    }
  }
  EXPECT_NE(text_error<ChatRequest>(array_of(20)), "");
}

}  // namespace
}  // namespace zorv::chat
