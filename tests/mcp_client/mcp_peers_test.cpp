// The MCP HTTP client against real MCP servers from npm (tests/peers): server-everything, which
// answers in event streams with session ids, and the SDK's server in JSON-reply mode.

#include "mcp_client/mcp_client.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_text.hpp"

#include "support/mcp_peer.hpp"

namespace zorv::mcp_client {
namespace {

using Json = nlohmann::json;
using test::mcp_text;
using test::McpPeerKind;

// Both peer kinds run the same body, so the client must give equal answers for event-stream and
// plain JSON replies.
class McpPeers : public ::testing::TestWithParam<McpPeerKind> {};

TEST_P(McpPeers, ListsAndCallsTools) {
  const test::McpPeer peer(GetParam());
  // A non-empty failure text ends the test here, before the peer's URL is used.
  ASSERT_EQ(peer.failure(), "");

  auto tools = list_tools(peer.url(), std::nullopt);
  ASSERT_TRUE(tools) << tools.error().message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  // The two finds return positions in names. Both are checked against end() before the order
  // comparison and the index arithmetic below rely on them.
  const auto echo = std::ranges::find(names, "echo");
  const auto sum = std::ranges::find(names, "get-sum");
  ASSERT_NE(echo, names.end());
  ASSERT_NE(sum, names.end());
  EXPECT_LT(echo, sum);  // the server's registration order
  // names was filled in step with *tools, so the offset of "echo" in names is also its index in
  // *tools.
  const auto& echo_tool = (*tools)[static_cast<std::size_t>(echo - names.begin())];
  EXPECT_EQ(echo_tool.description, "Echoes back the input string");
  const Json& schema = echo_tool.input_schema.value();
  EXPECT_EQ(schema.at("type"), "object");
  EXPECT_EQ(schema.at("properties").at("message").at("type"), "string");
  EXPECT_EQ(schema.at("required"), Json::array({"message"}));

  auto echoed = call_tool(peer.url(), std::nullopt, "echo", types::FreeJson(Json{{"message", "hello"}}));
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->value().at("content").at(0).at("text"), "Echo: hello");

  // Passing a token must not disturb a call to a server that does not ask for one; 2 and 40 come
  // back as 42.
  auto summed = call_tool(peer.url(), "unused-token", "get-sum", types::FreeJson(Json{{"a", 2}, {"b", 40}}));
  ASSERT_TRUE(summed) << summed.error().message();
  EXPECT_EQ(summed->value().at("content").at(0).at("text"), "The sum of 2 and 40 is 42.");

  // Without b the server refuses the arguments, and the client must report that as a protocol
  // error and not as a tool result.
  auto missing = call_tool(peer.url(), std::nullopt, "get-sum", types::FreeJson(Json{{"a", 2}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<app_error::McpProtocol>());
  // The server's own validation text, which differs only in its zod version's wording.
  const std::string text = mcp_text(missing.error());
  // The start and the end are matched separately so that the wording between them may vary.
  EXPECT_TRUE(text.starts_with(
      "MCP error -32602: Input validation error: Invalid arguments for tool get-sum: "))
      << text;
  // The ending names b, the argument left out of the call.
  EXPECT_TRUE(text.ends_with(" at b")) << text;
}

INSTANTIATE_TEST_SUITE_P(Servers, McpPeers,
                         ::testing::Values(McpPeerKind::Everything, McpPeerKind::SdkJson),
                         [](const auto& info) {
                           return info.param == McpPeerKind::Everything ? "ServerEverything"
                                                                        : "SdkJsonReplies";
                         });

}  // namespace
}  // namespace zorv::mcp_client
