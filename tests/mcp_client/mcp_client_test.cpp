// The MCP HTTP client's readers: reply bodies, tool rows and the shortening of error texts.

#include "mcp_client/mcp_client.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_text.hpp"

#include "support/deep_json.hpp"

namespace zorv::mcp_client {
namespace {

using Json = nlohmann::json;
using test::mcp_text;

TEST(McpTruncate, CountsCharactersNotBytes) {
  const std::string exact(300, 'a');
  EXPECT_EQ(truncate(exact, 300), exact);
  EXPECT_EQ(truncate(exact + "b", 300), exact + "\u2026");
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\u4e2d";
  EXPECT_EQ(truncate(wide, 300), wide);  // 600 bytes, 200 characters
}

TEST(McpShownServer, NameThenSchemeHostAndPortOrTheCommand) {
  struct Case {
    std::string name;
    std::string where;  // an address, or a stdio command with `stdio`
    bool stdio;
    std::string shown;
  };
  const std::string long_name(120, 'n');
  const Case cases[] = {
      {"Docs", "https://mcp.example.com/v1/sk-live-KEY/mcp", false,
       R"("Docs" (https://mcp.example.com))"},
      {"Docs", "https://me:pw@MCP.example.com:443/x?key=K#f", false,
       R"("Docs" (https://mcp.example.com))"},
      {"Docs", " http://127.0.0.1:8931/KEY ", false, R"("Docs" (http://127.0.0.1:8931))"},
      {"Docs", "https://[::1]:9000/mcp", false, R"("Docs" (https://[::1]:9000))"},
      {"", "https://h.example:8443/KEY", false, "https://h.example:8443"},
      {"Docs", "not an address /KEY", false, R"("Docs" ([unreadable address]))"},
      {"Docs", "", false, R"("Docs" ([unreadable address]))"},
      {"Files", "/usr/bin/node", true, R"("Files" (/usr/bin/node))"},
      {"", "/usr/bin/node", true, "/usr/bin/node"},
      {long_name, "/usr/bin/node", true,
       "\"" + std::string(100, 'n') + "\u2026\" (/usr/bin/node)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(c.stdio ? shown_stdio_server(c.name, c.where) : shown_server_at(c.name, c.where),
              c.shown);
    const ResolvedTransport transport =
        c.stdio ? ResolvedTransport{ResolvedTransport::Stdio{c.where, {}, {}}, c.name}
                : ResolvedTransport{ResolvedTransport::Http{c.where, {}}, c.name};
    EXPECT_EQ(shown_server(transport), c.shown);
  }
}

struct BodyCase {
  const char* name;
  std::string body;
  std::string expected;  // the value as compact JSON, or the error message
  bool fails = false;
};

TEST(McpParseBody, DocumentsAndEventStreams) {
  const BodyCase cases[] = {
      {"one document", R"(  {"result":{"a":1}}  )", R"({"result":{"a":1}})"},
      {"two data lines, the second wins", "data: {\"n\":1}\ndata: {\"n\":2}\n\n", R"({"n":2})"},
      {"two events, the second wins", "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n", R"({"n":2})"},
      {"no space after the colon", "data:{\"n\":1}", R"({"n":1})"},
      {"carriage returns and event names", "event: message\r\nid: 7\r\ndata: {\"n\":1}\r\n\r\n",
       R"({"n":1})"},
      {"the only data line is not JSON", "data: hello\n\n", "MCP server returned an empty response",
       true},
      {"capital prefix ignored", "DATA: {\"n\":1}\n", "MCP server returned an empty response", true},
      {"an array body", R"([{"n":1}])", "MCP server returned an empty response", true},
      {"a reply spread over data lines of one event",
       "event: message\ndata: {\"result\":\ndata:   {\"n\":1}}\n\n", R"({"result":{"n":1}})"},
      {"a notification after the reply",
       "data: {\"id\":2,\"result\":{\"n\":1}}\n\n"
       "data: {\"method\":\"notifications/message\",\"params\":{}}\n\n",
       R"({"id":2,"result":{"n":1}})"},
      {"a request of the server after the reply",
       "data: {\"id\":2,\"result\":{}}\n\ndata: {\"id\":9,\"method\":\"ping\"}\n\n", R"({"id":2,"result":{}})"},
      {"only notifications", "data: {\"method\":\"notifications/progress\"}\n\n",
       "MCP server returned an empty response", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_mcp_body(c.body);
    if (c.fails) {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().is<app_error::McpProtocol>());
      EXPECT_EQ(mcp_text(v.error()), c.expected);
    } else {
      ASSERT_TRUE(v) << mcp_text(v.error());
      EXPECT_EQ(v->value(), Json::parse(c.expected));
    }
  }
}

TEST(McpParseBody, BrokenAndDeepDocumentsFailWithTheReadersMessage) {
  for (const std::string& body : {std::string(R"({"result":{"a":)"), test::nested_objects(200)}) {
    auto v = parse_mcp_body(body);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is<app_error::McpProtocol>());
    EXPECT_TRUE(mcp_text(v.error()).starts_with("bad MCP response: ")) << mcp_text(v.error());
    EXPECT_GT(mcp_text(v.error()).size(), std::string("bad MCP response: ").size());
  }
  // A deep data line is skipped like any other that does not parse.
  auto v = parse_mcp_body("data: " + test::nested_arrays(200) + "\n\n");
  ASSERT_FALSE(v);
  EXPECT_EQ(mcp_text(v.error()), "MCP server returned an empty response");
}

TEST(McpParseTools, KeepsNamedRowsInOrderWithSchemasAsSent) {
  const auto result = types::FreeJson(Json::parse(R"({"tools":[
    {"name":"search","description":"Find things","inputSchema":{"type":"object","required":["q"]}},
    {"name":"   ","description":"blank"},
    {"description":"no name"},
    {"name":" spaced ","inputSchema":null,"description":7},
    "not an object",
    {"name":"plain"}
  ]})"));
  const auto tools = parse_tools(result);
  ASSERT_EQ(tools.size(), 3U);
  EXPECT_EQ(tools[0].name, "search");
  EXPECT_EQ(tools[0].description, "Find things");
  EXPECT_EQ(tools[0].input_schema.value(), Json::parse(R"({"type":"object","required":["q"]})"));
  EXPECT_EQ(tools[1].name, " spaced ");
  EXPECT_EQ(tools[1].description, "");
  EXPECT_TRUE(tools[1].input_schema.value().is_null());
  EXPECT_EQ(tools[2].input_schema.value(), Json::parse(R"({"type":"object","properties":{}})"));

  for (const char* other : {"null", "[]", R"({"tools":{}})", R"({"tools":null})", R"({})"})
    EXPECT_TRUE(parse_tools(types::FreeJson(Json::parse(other))).empty()) << other;
}

}  // namespace
}  // namespace zorv::mcp_client
