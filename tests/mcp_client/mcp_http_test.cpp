// The MCP HTTP client against a scripted server: the exchange, its failures, and hostile replies.

#include "mcp_client/mcp_client.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_text.hpp"

#include "core/clock.hpp"
#include "core/clock_wait.hpp"
#include "support/deep_json.hpp"
#include "support/fake_mcp.hpp"
#include "support/log_capture.hpp"
#include "support/temp_root.hpp"

namespace zorv::mcp_client {
namespace {

using Json = nlohmann::json;
using test::mcp_text;
using test::FakeMcpServer;
using test::FakeResponse;
using namespace std::chrono_literals;

// The server as error texts show its address: scheme, host and port.
std::string address_of(FakeMcpServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.http().port());
}

std::string replace_url(std::string text, const std::string& url) {
  for (auto at = text.find("{url}"); at != std::string::npos; at = text.find("{url}"))
    text.replace(at, 5, url);
  return text;
}

enum class Op { List, Call };

// The outcome of a listing or a call as one comparable text: the value as JSON, or the error's
// kind and message.
std::string run(Op op, const std::string& url, const std::optional<std::string>& token = {},
                const std::vector<NameValue>& headers = {}) {
  if (op == Op::List) {
    auto tools = list_tools_with_headers(url, token, headers);
    if (!tools) return std::string(tools.error().kind()) + ": " + mcp_text(tools.error());
    Json names = Json::array();
    for (const auto& t : *tools) names.push_back(t.name);
    return names.dump();
  }
  auto result = call_tool_with_headers(url, token, headers, "echo",
                                       types::FreeJson(Json{{"message", "hi"}}));
  if (!result) return std::string(result.error().kind()) + ": " + mcp_text(result.error());
  return result->value().dump();
}

struct ExchangeCase {
  const char* name;
  std::function<void(FakeMcpServer&)> arrange;
  Op op;
  std::string outcome;  // "{url}" stands for the server's URL
};

TEST(McpHttpExchange, EdgeCasesOfTheExchange) {
  const std::string long_body(301, 'x');
  const std::string cut_body = std::string(300, 'x') + "\u2026";
  const auto rpc_error = [](const Json& error) {
    return FakeMcpServer::json({{"jsonrpc", "2.0"}, {"id", 2}, {"error", error}});
  };
  const auto call_result = [](const Json& result) {
    return FakeMcpServer::json(FakeMcpServer::result(result));
  };
  const ExchangeCase cases[] = {
      {"401 on initialize", [](auto& s) { s.script("initialize", FakeResponse::text(401, "no")); },
       Op::List, "mcp_auth_required: {url} rejected the credentials (HTTP 401)"},
      {"403 on initialize", [](auto& s) { s.script("initialize", FakeResponse::text(403, "no")); },
       Op::Call, "mcp_auth_required: {url} rejected the credentials (HTTP 403)"},
      {"401 on the notification is ignored",
       [](auto& s) { s.script("notifications/initialized", FakeResponse::text(401, "no")); },
       Op::Call, R"({"content":[{"text":"ok","type":"text"}]})"},
      {"402 with a long body",
       [&](auto& s) { s.script("tools/list", FakeResponse::text(402, long_body)); }, Op::List,
       "mcp_protocol: HTTP 402 from {url}: " + cut_body},
      {"404 on initialize",
       [&](auto& s) { s.script("initialize", FakeResponse::text(404, long_body)); }, Op::List,
       "mcp_protocol: HTTP 404 from {url}: " + cut_body},
      {"500 with a short body",
       [](auto& s) { s.script("tools/call", FakeResponse::text(500, "down")); }, Op::Call,
       "mcp_protocol: HTTP 500 from {url}: down"},
      {"empty body to a listing", [](auto& s) { s.script("tools/list", FakeResponse::text(200, "")); },
       Op::List, "[]"},
      {"blank body to a call", [](auto& s) { s.script("tools/call", FakeResponse::text(200, " \n")); },
       Op::Call, "null"},
      {"empty body to initialize is accepted",
       [](auto& s) { s.script("initialize", FakeResponse::text(200, "")); }, Op::Call,
       R"({"content":[{"text":"ok","type":"text"}]})"},
      {"cut-off JSON",
       [](auto& s) { s.script("tools/list", FakeResponse::text(200, R"({"result":{"tools":[)")); },
       Op::List, "mcp_protocol: bad MCP response: "},
      {"event stream without JSON",
       [](auto& s) { s.script("tools/list", FakeMcpServer::events("data: nope\n\n")); }, Op::List,
       "mcp_protocol: MCP server returned an empty response"},
      {"event stream, the last reply wins",
       [](auto& s) {
         s.script("tools/list",
                  FakeMcpServer::events("event: message\ndata: {\"result\":{\"tools\":[{\"name\":\"a\"}]}}\n"
                                        "data:{\"result\":{\"tools\":[{\"name\":\"b\"}]}}\n\n"));
       },
       Op::List, R"(["b"])"},
      {"error member with a message",
       [&](auto& s) { s.script("tools/call", rpc_error({{"code", -32000}, {"message", "boom"}})); },
       Op::Call, "mcp_protocol: {url}: boom"},
      {"error member without a text message",
       [&](auto& s) { s.script("tools/list", rpc_error({{"code", -32000}, {"message", 5}})); },
       Op::List, "mcp_protocol: {url}: request failed"},
      {"null error member", [&](auto& s) { s.script("tools/list", rpc_error(nullptr)); }, Op::List,
       "mcp_protocol: {url}: request failed"},
      {"error on initialize",
       [](auto& s) {
         s.script("initialize",
                  FakeMcpServer::json({{"id", 1}, {"error", {{"code", -1}, {"message", "no"}}}}));
       },
       Op::List, R"(mcp_protocol: MCP handshake with {url} failed: {"code":-1,"message":"no"})"},
      {"the four-row tool list",
       [&](auto& s) {
         s.script("tools/list", call_result(Json::parse(R"({"tools":[{"name":"ok"},{"name":"  "},
                                  {"description":"x"},{"name":"nulled","inputSchema":null}]})")));
       },
       Op::List, R"(["ok","nulled"])"},
      {"isError true without content",
       [&](auto& s) { s.script("tools/call", call_result({{"isError", true}})); }, Op::Call,
       "mcp_protocol: tool call failed"},
      {"isError true with a long text",
       [&](auto& s) {
         s.script("tools/call", call_result({{"isError", true},
                                             {"content", {{{"type", "text"}, {"text", long_body}}}}}));
       },
       Op::Call, "mcp_protocol: " + cut_body},
      {"isError false", [&](auto& s) { s.script("tools/call", call_result({{"isError", false}})); },
       Op::Call, R"({"isError":false})"},
      {"isError the text true",
       [&](auto& s) {
         s.script("tools/call", call_result({{"isError", "true"}, {"content", Json::array()}}));
       },
       Op::Call, R"({"content":[],"isError":"true"})"},
      {"a notification after the reply",
       [](auto& s) {
         s.script("tools/call",
                  FakeMcpServer::events("data: {\"id\":2,\"result\":{\"n\":1}}\n\n"
                                        "data: {\"method\":\"notifications/message\"}\n\n"));
       },
       Op::Call, R"({"n":1})"},
      {"a reply split over data lines",
       [](auto& s) {
         s.script("tools/call", FakeMcpServer::events("data: {\"id\":2,\ndata: \"result\":{\"n\":2}}\n\n"));
       },
       Op::Call, R"({"n":2})"},
      {"a 17 MiB body",
       [](auto& s) {
         FakeResponse r = FakeMcpServer::events("");
         r.body.clear();
         for (int i = 0; i < 17; ++i) r.body.push_back({std::string(1 << 20, ' '), {}});
         s.script("tools/call", std::move(r));
       },
       Op::Call, "mcp_protocol: {url} sent an oversized response"},
      {"an error body of 17 MiB is read only as far as its message needs",
       [&](auto& s) {
         FakeResponse r = FakeResponse::text(500, "");
         r.body.clear();
         for (int i = 0; i < 17; ++i) r.body.push_back({std::string(1 << 20, 'x'), {}});
         s.script("tools/call", std::move(r));
       },
       Op::Call, "mcp_protocol: HTTP 500 from {url}: " + cut_body},
      {"JSON nested 200 deep",
       [](auto& s) { s.script("tools/call", FakeResponse::text(200, test::nested_objects(200))); },
       Op::Call, "mcp_protocol: bad MCP response: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMcpServer server;
    c.arrange(server);
    const std::string outcome = run(c.op, server.url());
    const std::string expected = replace_url(c.outcome, address_of(server));
    if (expected.ends_with(": ") || expected.ends_with("recursion limit exceeded"))
      EXPECT_TRUE(outcome.starts_with(expected)) << outcome;
    else
      EXPECT_EQ(outcome, expected);
  }
}

// A tools/list reply nested to each depth of the table, as one JSON document and as an event
// stream: it reads up to the limit; past it the document is refused with the limit's text and
// the data line is skipped as one that does not parse. Nothing deep is built (ASan sees it).
TEST(McpHttpExchange, RepliesReadUpToTheNestingLimit) {
  for (const test::Nesting kind : test::kNestings) {
    for (const std::size_t depth : test::kDepthTable) {
      SCOPED_TRACE(std::string(test::nesting_name(kind)) + " " + std::to_string(depth));
      // The reply, its result, the tools and the tool: 4 levels around the schema.
      const std::string reply = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"deep",)"
                                R"("inputSchema":)" + test::nested(kind, depth - 4) + "}]}}";
      FakeMcpServer document;
      document.script("tools/list", FakeResponse::text(200, reply));
      FakeMcpServer stream;
      stream.script("tools/list", FakeMcpServer::events("data: " + reply + "\n\n"));
      const std::string as_document = run(Op::List, document.url());
      const std::string as_stream = run(Op::List, stream.url());
      if (depth <= test::kDeepestRead) {
        EXPECT_EQ(as_document, R"(["deep"])");
        EXPECT_EQ(as_stream, R"(["deep"])");
      } else {
        EXPECT_TRUE(as_document.starts_with(
            "mcp_protocol: bad MCP response: recursion limit exceeded at line 1 column "))
            << as_document.substr(0, 300);
        EXPECT_EQ(as_stream, "mcp_protocol: MCP server returned an empty response");
      }
    }
  }
}

TEST(McpHttpExchange, SendsTheSessionOfTheInitializeReplyOnly) {
  struct SessionCase {
    const char* name;
    std::optional<std::string> given;  // header value of the initialize reply
    std::optional<std::string> sent;   // what the notification and the request carry
  };
  const SessionCase cases[] = {
      {"present", "abc-123", "abc-123"},
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", ""},
      {"with a control character", std::string("ab\x01" "c"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMcpServer server;
    server.script("initialize",
                  FakeMcpServer::json(FakeMcpServer::result({{"protocolVersion", "2025-06-18"}}, 1),
                                      c.given));
    // A session id in the notification's reply is never taken up.
    FakeResponse accepted = FakeResponse::text(202, "");
    accepted.headers.emplace_back("Mcp-Session-Id", "from-notification");
    server.script("notifications/initialized", accepted);
    ASSERT_EQ(run(Op::List, server.url()), "[]");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_FALSE(requests[0].has_header("Mcp-Session-Id"));
    for (std::size_t i : {1U, 2U}) {
      EXPECT_NE(requests[i].header("Mcp-Session-Id"), "from-notification");
      // The fake's HTTP parser drops a header with an empty value, which the client does send
      // ("Mcp-Session-Id:"): only a value it can record is compared.
      if (c.sent && c.sent->empty()) continue;
      EXPECT_EQ(requests[i].has_header("Mcp-Session-Id"), c.sent.has_value());
      if (c.sent) {
        EXPECT_EQ(requests[i].header("Mcp-Session-Id"), *c.sent);
      }
    }
  }
}

TEST(McpHttpExchange, WritesTheThreeMessagesAndTheHeaders) {
  FakeMcpServer server;
  const std::vector<NameValue> extra = {{"X-Team", "one"}, {"X-Key", "k1"}, {"X-Team", "two"}};
  ASSERT_EQ(run(Op::Call, server.url(), "  tok en  ", extra),
            R"({"content":[{"text":"ok","type":"text"}]})");
  EXPECT_EQ(server.methods(),
            (std::vector<std::string>{"initialize", "notifications/initialized", "tools/call"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(Json::parse(requests[0].body),
            Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
              "protocolVersion":"2025-06-18","capabilities":{},
              "clientInfo":{"name":"zorv","version":"1.0.0"}}})"));
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(Json::parse(requests[2].body),
            Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/call",
                            "params":{"name":"echo","arguments":{"message":"hi"}}})"));
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/mcp");
    EXPECT_EQ(r.header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok en");
    std::vector<std::string> team;
    for (const auto& [k, v] : r.headers)
      if (k == "X-Team") team.push_back(v);
    EXPECT_EQ(team, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(r.header("X-Key"), "k1");
  }

  FakeMcpServer blank_token;
  ASSERT_EQ(run(Op::List, blank_token.url(), "   "), "[]");
  for (const auto& r : blank_token.requests()) EXPECT_FALSE(r.has_header("Authorization"));
}

TEST(McpHttpExchange, RefusesBeforeSendingAnything) {
  FakeMcpServer server;
  EXPECT_EQ(run(Op::List, "   "), "mcp_unreachable: empty MCP server URL");
  EXPECT_EQ(run(Op::Call, " \t"), "mcp_unreachable: empty MCP server URL");
  EXPECT_EQ(run(Op::Call, server.url(), std::nullopt, {{"X-Key", "secret\r\nX-Evil: 1"}}),
            "mcp_unreachable: " + address_of(server) + " (invalid value of header \"X-Key\")");
  EXPECT_EQ(run(Op::List, server.url(), std::string("tok\nen")),
            "mcp_unreachable: " + address_of(server) +
                " (invalid value of header \"Authorization\")");
  EXPECT_EQ(run(Op::List, server.url(), std::nullopt, {{"X-Key", std::string("ab\0cd", 5)}}),
            "mcp_unreachable: " + address_of(server) + " (invalid value of header \"X-Key\")");
  EXPECT_TRUE(server.requests().empty());
}

TEST(McpHttpExchange, NeverFollowsARedirectToAnotherOrigin) {
  FakeMcpServer server;
  FakeMcpServer elsewhere;
  server.script("initialize", FakeResponse::redirect(307, elsewhere.url()));
  EXPECT_EQ(run(Op::List, server.url(), "secret", {{"X-Key", "k"}}),
            "mcp_protocol: HTTP 307 from " + address_of(server) + ": ");
  EXPECT_TRUE(elsewhere.requests().empty());
}

// A key may sit in the address's path as well as in its query or user info: every error text
// names the server by its display name and shows scheme, host and port only.
TEST(McpHttpExchange, ErrorTextsShowTheServersNameAndNoMoreOfItsAddressThanHostAndPort) {
  struct Case {
    const char* name;
    std::function<void(FakeMcpServer&)> arrange;
    Op op;
    std::string outcome;  // "{server}" stands for the shown server
  };
  const auto rpc_error = FakeMcpServer::json(
      {{"jsonrpc", "2.0"}, {"id", 2}, {"error", {{"code", -1}, {"message", "boom"}}}});
  const Case cases[] = {
      {"401", [](auto& s) { s.script("initialize", FakeResponse::text(401, "")); }, Op::List,
       "mcp_auth_required: {server} rejected the credentials (HTTP 401)"},
      {"404", [](auto& s) { s.script("initialize", FakeResponse::text(404, "gone")); }, Op::Call,
       "mcp_protocol: HTTP 404 from {server}: gone"},
      {"handshake error",
       [](auto& s) {
         s.script("initialize", FakeMcpServer::json({{"id", 1}, {"error", {{"code", -1}}}}));
       },
       Op::List, R"(mcp_protocol: MCP handshake with {server} failed: {"code":-1})"},
      {"request error", [&](auto& s) { s.script("tools/call", rpc_error); }, Op::Call,
       "mcp_protocol: {server}: boom"},
      {"oversized",
       [](auto& s) {
         s.script("tools/list", FakeResponse::text(200, std::string(kMaxReplyBytes + 1, ' ')));
       },
       Op::List, "mcp_protocol: {server} sent an oversized response"},
  };
  test::LogCapture log("zorv_lib::http", spdlog::level::debug);
  for (const std::string name : {"Docs", ""}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " named \"" + name + "\"");
      FakeMcpServer server;
      c.arrange(server);
      const std::string port = std::to_string(server.http().port());
      const std::string url =
          "http://user:hunter2@127.0.0.1:" + port + "/mcp/KEY-SECRET?api_key=SECRET#frag";
      Exchange exchange;
      exchange.server_name = name;
      const auto text_of = [](const AppError& e) {
        return std::string(e.kind()) + ": " + mcp_text(e);
      };
      std::string outcome = "no error";
      if (c.op == Op::List) {
        auto tools = list_tools_with_headers(url, std::nullopt, {}, CancelToken::never(), exchange);
        if (!tools) outcome = text_of(tools.error());
      } else {
        auto result = call_tool_with_headers(url, std::nullopt, {}, "echo", types::FreeJson(),
                                             CancelToken::never(), exchange);
        if (!result) outcome = text_of(result.error());
      }
      const std::string address = "http://127.0.0.1:" + port;
      const std::string shown = name.empty() ? address : "\"" + name + "\" (" + address + ")";
      std::string expected = c.outcome;
      expected.replace(expected.find("{server}"), 8, shown);
      EXPECT_EQ(outcome, expected);
    }
  }
  const auto closed_port = test::closed_loopback_port();
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(closed_port.port());
  Exchange named;
  named.server_name = "Docs";
  auto unreachable = list_tools_with_headers(closed + "/KEY-SECRET?key=SECRET", std::nullopt, {},
                                             CancelToken::never(), named);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(mcp_text(unreachable.error()).starts_with("\"Docs\" (" + closed + ") ("))
      << mcp_text(unreachable.error());
  EXPECT_EQ(mcp_text(unreachable.error()).find("SECRET"), std::string::npos);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("POST http://127.0.0.1:"), std::string::npos) << "the requests are logged";
  EXPECT_EQ(logged.find("SECRET"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
}

TEST(McpHttpExchange, SpeaksTlsWithTheGivenAuthority) {
  test::TempRoot root;
  const auto cert = test::make_test_certificate({"localhost"});
  const auto ca = root.path() / "ca.pem";
  std::ofstream(ca) << cert.cert_pem;
  FakeMcpServer server(cert);
  Exchange exchange;
  exchange.ca_file = ca.string();
  auto tools = list_tools_with_headers(server.url(), "t", {}, CancelToken::never(), exchange);
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(server.requests().size(), 3U);
}

// A caller that stops waiting (an epoch that moved, a cancelled turn) ends the call at once.
TEST(McpHttpExchange, EndsWhenTheCallersTokenEnds) {
  FakeMcpServer server;
  FakeResponse stalled = FakeMcpServer::json(FakeMcpServer::result({}));
  stalled.stall_before_headers = test::kForever;
  server.script("tools/call", stalled);
  CancelSource source;
  auto outcome = std::async(std::launch::async, [&] {
    auto r = call_tool_with_headers(server.url(), std::nullopt, {}, "echo", types::FreeJson(),
                                    source.token());
    return r ? std::string("(no error)") : std::string(r.error().kind()) + ": " + mcp_text(r.error());
  });
  ASSERT_TRUE(server.http().wait_for_requests(3, 10s));
  source.cancel();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  const std::string text = outcome.get();
  EXPECT_TRUE(text.starts_with("mcp_unreachable: " + address_of(server) + " (")) << text;
  server.http().stop();
}

// Each POST is bounded on zorv::clock(): a server that never answers ends the call when the
// clock has moved 30 s, as unreachable.
TEST(McpHttpExchange, APostEndsAfterThirtySecondsOnTheClock) {
  auto fake = std::make_shared<FakeClock>(SystemTime(std::chrono::seconds(1'700'000'000)));
  auto previous = set_clock(fake);
  {
    FakeMcpServer server;
    FakeResponse stalled = FakeMcpServer::json(FakeMcpServer::result({}));
    stalled.stall_before_headers = test::kForever;
    server.script("tools/list", stalled);
    auto outcome = std::async(std::launch::async, [&] { return run(Op::List, server.url()); });
    ASSERT_TRUE(server.http().wait_for_requests(3, 10s));
    fake->advance(29s);
    clock_moved();
    EXPECT_EQ(outcome.wait_for(200ms), std::future_status::timeout);
    fake->advance(1s);
    clock_moved();
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(outcome.get().starts_with("mcp_unreachable: " + address_of(server) + " ("));
    server.http().stop();
  }
  set_clock(previous);
}

}  // namespace
}  // namespace zorv::mcp_client
