/*
 * Pins how transports and server records are read from JSON and written back, when two of them are
 * equal, and how a tool is looked up in a per-server disabled list. The two reading tests pair an
 * input text with the compact text expected back, or with the reading error after the prefix
 * "error: ", and hand the table to a shared helper. The other tests compare values built directly
 * or read with from_text.
 */
#include "types/mcp_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/record_round_trip.hpp"

namespace zorv::types {
namespace {

using Json = nlohmann::json;
using zorv::testing::expect_round_trips;
using Case = zorv::testing::RecordCase;

// The type tag picks the form wherever it stands in the object; the second row has it last. Absent
// lists are read as empty and written as [], but a null list is an error. Keys the chosen form
// does not have are dropped, such as command on an http transport.
TEST(McpTransport, ReadingAndWriting) {
  const Case cases[] = {
      {R"({"type":"stdio","command":"node"})",
       R"({"type":"stdio","command":"node","args":[],"env":[]})"},
      {R"({"env":[{"key":"TOKEN","x":1}],"args":["a","b"],"command":"npx","type":"stdio"})",
       R"({"type":"stdio","command":"npx","args":["a","b"],"env":[{"key":"TOKEN"}]})"},
      {R"({"url":"u","type":"http"})", R"({"type":"http","url":"u","headers":[]})"},
      {R"({"type":"http","url":"u","command":"x","extra":1,"headers":[{"key":"Authorization"}]})",
       R"({"type":"http","url":"u","headers":[{"key":"Authorization"}]})"},
      {R"({"type":"http","url":""})", R"({"type":"http","url":"","headers":[]})"},
      {R"({"type":"HTTP","url":"u"})", "error: unknown variant `HTTP`, expected `http` or `stdio`"},
      {R"({"type":"http"})", "error: missing field `url`"},
      {R"({"type":"stdio","args":[]})", "error: missing field `command`"},
      {R"({"command":"x"})", "error: missing field `type`"},
      {R"({"type":"http","type":"http","url":"u"})", "error: duplicate field `type`"},
      {R"({"type":"http","url":"u","url":"v"})", "error: duplicate field `url`"},
      {R"({"type":5,"url":"u"})", "error: invalid type: integer `5`, expected variant identifier"},
      {R"({"type":"stdio","command":"x","args":null})",
       "error: invalid type: null, expected a sequence"},
      {R"({"type":"stdio","command":"x","args":[1]})",
       "error: invalid type: integer `1`, expected a string"},
      {R"({"type":"http","url":"u","headers":[{}]})", "error: missing field `key`"},
      {R"({"type":"http","url":null})", "error: invalid type: null, expected a string"},
      {R"("stdio")", R"(error: invalid type: string "stdio", expected internally tagged enum McpTransport)"},
      {"null", "error: invalid type: null, expected internally tagged enum McpTransport"},
  };
  expect_round_trips<McpTransport>(cases);
}

TEST(McpTransport, EqualityIsFormAndMembersInOrder) {
  // Fixes the command to "node", so args and env are all that can differ between two results.
  auto stdio = [](std::vector<std::string> args, std::vector<McpSecretEntry> env) {
    return McpTransport{McpTransport::Stdio{"node", std::move(args), std::move(env)}};
  };
  EXPECT_EQ(stdio({"a", "b"}, {{"K"}}), stdio({"a", "b"}, {{"K"}}));
  EXPECT_NE(stdio({"a", "b"}, {}), stdio({"b", "a"}, {}));
  // Both sides hold the same two keys; their order alone makes them unequal.
  EXPECT_NE(stdio({}, {{"A"}, {"B"}}), stdio({}, {{"B"}, {"A"}}));
  // Both forms have empty members here, so the form itself must make them unequal.
  McpTransport http{McpTransport::Http{"", {}}};
  McpTransport empty_stdio{McpTransport::Stdio{"", {}, {}}};
  EXPECT_NE(http, empty_stdio);
}

// Absent optional keys are written out: builtin as false, transport and created_at as null. The
// spelling createdAt is an unknown key, so created_at stays null in the second row. For builtin,
// absent gives false but null is an error. An empty array is taken as the array form and fails on
// its length.
TEST(McpServerConfig, ReadingAndWriting) {
  const Case cases[] = {
      {R"({"id":"a","name":"A","url":"http://127.0.0.1:1","enabled":true})",
       R"({"id":"a","name":"A","url":"http://127.0.0.1:1","enabled":true,"builtin":false,"transport":null,"created_at":null})"},
      {R"({"id":"a","name":"A","url":"u","enabled":false,"transport":null,"createdAt":"t"})",
       R"({"id":"a","name":"A","url":"u","enabled":false,"builtin":false,"transport":null,"created_at":null})"},
      {R"({"created_at":"t","transport":{"type":"http","url":"v"},"builtin":true,"enabled":true,"url":"u","name":"N","id":"x"})",
       R"({"id":"x","name":"N","url":"u","enabled":true,"builtin":true,"transport":{"type":"http","url":"v","headers":[]},"created_at":"t"})"},
      {R"({"id":"a","name":"A","url":"u"})", "error: missing field `enabled`"},
      {R"({"id":"a","name":"A","url":"u","enabled":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"id":"a","id":"a","name":"A","url":"u","enabled":true})", "error: duplicate field `id`"},
      {R"({"id":"a","name":"A","url":"u","enabled":true,"builtin":null})",
       "error: invalid type: null, expected a boolean"},
      {R"({"id":"a","name":"A","url":"u","enabled":true,"transport":{"type":"ws"}})",
       "error: unknown variant `ws`, expected `http` or `stdio`"},
      {"[]", "error: invalid length 0, expected struct McpServerConfig with 7 elements"},
  };
  expect_round_trips<McpServerConfig>(cases);
}

TEST(McpServerConfig, AbsentAndNullTransportReadAlike) {
  auto a = zorv::json::from_text<McpServerConfig>(R"({"id":"a","name":"A","url":"u","enabled":true})");
  auto b = zorv::json::from_text<McpServerConfig>(
      R"({"id":"a","name":"A","url":"u","enabled":true,"transport":null})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The copy differs in its transport alone, so the inequality shows that equality looks at that
  // member.
  McpServerConfig c = *a;
  c.transport = McpTransport{McpTransport::Http{"u", {}}};
  EXPECT_NE(*a, c);
}

// Names match exactly, with no trimming or case folding, so "rm " and " srv" find nothing.
TEST(McpToolDisabled, ExactMatchOnly) {
  // The server "empty" has an entry with no tools, while "other" has no entry; neither disables a
  // tool.
  TextMap<std::vector<std::string>> disabled = {{"srv", {"rm", "write file"}}, {"empty", {}}};
  const struct {
    const char* server;
    const char* tool;
    bool disabled;
  } cases[] = {
      {"srv", "rm", true},
      {"srv", "write file", true},
      {"srv", "RM", false},
      {"srv", "rm ", false},
      {"SRV", "rm", false},
      {" srv", "rm", false},
      {"other", "rm", false},
      {"empty", "rm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mcp_tool_disabled(disabled, c.server, c.tool), c.disabled)
        << c.server << "/" << c.tool;
  }
  EXPECT_FALSE(mcp_tool_disabled({}, "srv", "rm"));
}

}  // namespace
}  // namespace zorv::types
