// The MCP tool commands on user-configured servers through the dispatcher: the npm peers over
// stdio and HTTP, the fake stdio server (which logs its tools/call lines) and scripted HTTP fakes.
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/services.hpp"
#include "core/text.hpp"
#include "mcp_custom/epoch.hpp"
#include "mcp_custom/stdio.hpp"
#include "store/account_boundary.hpp"
#include "support/command_harness.hpp"
#include "support/fake_mcp.hpp"
#include "support/fake_stdio.hpp"
#include "support/mcp_peer.hpp"
#include "support/temp_root.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using types::McpServerConfig;
using types::McpTransport;

// Runs the MCP list, call and transport-test commands against servers saved in the settings, with
// real npm peers, a fake stdio program or scripted HTTP fakes at the other end. A test saves its
// servers through configure, sends a command through the harness's dispatcher with the account
// generation of that moment, then checks the answer and often what the other end recorded. Stdio
// sessions and the hook between stdio attempts outlive a single test, so the fixture clears both
// around each one. The last test adds threads: it holds a server's answer back while an account
// transition runs.
McpServerConfig stdio_server(std::string id, std::string command, std::vector<std::string> args,
                             bool enabled = true) {
  return {id, "Stdio " + id, "", enabled, false,
          McpTransport{McpTransport::Stdio{std::move(command), std::move(args), {}}}, {}};
}

McpServerConfig http_server(std::string id, std::string url) {
  return {id, "Http " + id, url, true, false, McpTransport{McpTransport::Http{url, {}}}, {}};
}

// An answer that is not an object is dumped whole, so a failed comparison shows what came back
// instead of an empty string.
std::string configured_message(const test::CommandAnswer& a) {
  return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
}

// A file that does not exist counts as 0 lines, because getline fails at once on a stream that did
// not open. The test in which no tool may run relies on this: its log may never be created.
std::size_t lines_in(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class McpConfiguredServerTest : public test::TempRootTest {
 protected:
  // The commands have to be registered before the first call. Sessions a former test left in this
  // process are ended here, so that each test begins with no stdio program running.
  McpConfiguredServerTest() {
    install_services();
    register_mcp_tool_commands(harness_.dispatcher());
    EXPECT_TRUE(mcp_custom::stdio::invalidate_and_kill_all("MCP configuration change"));
  }
  // The hook goes first: tests install lambdas that hold references to their local variables, and
  // those are gone by the time the fixture is destroyed.
  ~McpConfiguredServerTest() override {
    set_between_stdio_attempts_hook_for_testing({});
    EXPECT_TRUE(mcp_custom::stdio::invalidate_and_kill_all("account transition"));
  }

  // Saves default settings holding just these servers, so a second call replaces the first list. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void configure(std::vector<McpServerConfig> servers) {
    types::Settings s;
    s.mcp_servers = std::move(servers);
    ASSERT_TRUE(workspace::save_settings(s));
  }
  test::CommandAnswer call(const std::string& name, Json args) {
    return harness_.call(name, std::move(args));
  }
  test::CommandAnswer list(const std::string& id) {
    return call("mcp_list_tools_cmd", {{"serverId", id}, {"expectedAccountGeneration", gen()}});
  }
  test::CommandAnswer probe(const std::string& id) {
    return call("test_mcp_transport_cmd", {{"serverId", id}, {"expectedAccountGeneration", gen()}});
  }
  test::CommandAnswer call_tool(const std::string& id, const std::string& tool, Json arguments) {
    return call("mcp_call_tool_cmd", {{"serverId", id}, {"name", tool}, {"arguments", arguments},
                                      {"expectedAccountGeneration", gen()}});
  }
  // Read anew for each command, since a command that carries another generation than the current
  // one is refused.
  static std::uint64_t gen() { return account_boundary::generation(); }

  test::CommandHarness harness_;
};

TEST_F(McpConfiguredServerTest, ListingAndTheTransportTestReachTheNpmPeersOverStdioAndHttp) {
  const std::string node = test::node_path();
  const std::string everything = test::npm_peer_script("@modelcontextprotocol/server-everything");
  ASSERT_NE(node, "") << "node is not installed: run scripts/setup";
  ASSERT_NE(everything, "") << "run scripts/setup";
  // Declared outside the loop because the peer has to keep serving until both rounds are done.
  const test::McpPeer http_peer(test::McpPeerKind::SdkJson);
  ASSERT_EQ(http_peer.failure(), "");
  configure({stdio_server("every", node, {everything, "stdio"}), http_server("sdk", http_peer.url())});

  for (const std::string id : {"every", "sdk"}) {
    const auto tools = list(id);
    ASSERT_TRUE(tools.ok) << id << ": " << tools.text;
    // Looks for one tool by name and not for a full list, so the peers may offer different tools
    // beside it.
    EXPECT_TRUE(std::ranges::any_of(tools.value, [](const Json& t) { return t["name"] == "echo"; }))
        << tools.text;
    // The padded id must still find the server: the command trims it before the lookup.
    const auto reached = probe(" " + id + " ");
    ASSERT_TRUE(reached.ok) << reached.text;
    EXPECT_EQ(reached.text, R"({"reachable":true,"detail":""})");
  }
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(McpConfiguredServerTest, AStdioCallStartsTheSessionOnceThenCallsTheToolOnIt) {
  const auto log = root() / "calls.log";
  configure({stdio_server("fake", test::fake_stdio_server(), {"--call-log=" + log.string()})});
  int retries = 0;
  // The hook runs between two attempts of one call, so its count is the number of attempts less
  // one.
  set_between_stdio_attempts_hook_for_testing([&] { ++retries; });

  const auto first = call_tool(" fake ", " echo ", {{"message", "hi"}});
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.value["content"][0]["text"], "Echo: hi");
  // The first attempt starts the program and yields only the restart notice; the second reaches
  // the tool. Two attempts have one gap, hence 1.
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(lines_in(log), 1u);  // the restart notice ran no tool

  const auto next = call_tool("fake", "echo", {{"message", "again"}});
  ASSERT_TRUE(next.ok) << next.text;
  EXPECT_EQ(next.value["content"][0]["text"], "Echo: again");
  EXPECT_EQ(retries, 1);  // one attempt on the running session
  EXPECT_EQ(lines_in(log), 2u);
}

TEST_F(McpConfiguredServerTest, ASecondRestartNoticeFailsNamingTheServerAndRunsNoTool) {
  const auto log = root() / "calls.log";
  configure({stdio_server("fake", test::fake_stdio_server(), {"--call-log=" + log.string()})});
  // Drops the session that the first attempt has just started. The second attempt must then start
  // a program again, meets a second restart notice, and the call gives up. Sessions are keyed by
  // the server's id, here "fake".
  set_between_stdio_attempts_hook_for_testing([] {
    mcp_custom::stdio::prune_sessions([](std::string_view key) { return key == "fake"; });
  });
  const auto a = call_tool("fake", "echo", {{"message", "hi"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value["kind"], "mcp_protocol") << a.text;
  EXPECT_EQ(a.value["detail"], "stdio session for \"Stdio fake\" (" + test::fake_stdio_server() +
                                  ") respawned twice serving one call");
  EXPECT_EQ(lines_in(log), 0u);
}

TEST_F(McpConfiguredServerTest, TheTransportTestTakesEveryConfiguredServerAndCutsTheDetail) {
  test::FakeMcpServer failing;
  // The message is 500 characters long, well over the 200 the detail may hold, so the cut is
  // certain to happen.
  const Json long_error = {{"jsonrpc", "2.0"},
                           {"id", 2},
                           {"error", {{"code", -32000}, {"message", std::string(500, 'w')}}}};
  failing.script("tools/list", test::FakeMcpServer::json(long_error));
  test::FakeHttpServer unavailable;
  unavailable.set_fallback([](const test::RecordedRequest&) {
    return test::FakeResponse::text(503, "down");
  });
  // This server has no transport entry, only the plain address; the probe must fall back to that
  // address.
  McpServerConfig bare{"bare", "Bare", unavailable.url("/mcp"), true, false, std::nullopt, {}};
  configure({stdio_server("off", test::fake_stdio_server(), {}, false),
             http_server("failing", failing.url()), bare});

  // The probe ignores the enabled flag, while listing and calling refuse the very same server.
  const auto disabled = probe("off");
  ASSERT_TRUE(disabled.ok) << disabled.text;
  EXPECT_EQ(disabled.text, R"({"reachable":true,"detail":""})");
  EXPECT_EQ(configured_message(list("off")), "MCP server \"Stdio off\" is disabled");
  EXPECT_EQ(configured_message(call_tool("off", "echo", Json::object())),
            "MCP server \"Stdio off\" is disabled");

  const auto failed = probe("failing");
  ASSERT_TRUE(failed.ok) << failed.text;
  EXPECT_EQ(failed.value["reachable"], false);
  const std::string detail = failed.value["detail"];
  // The limit covers the whole detail, including any words put before the server's message. The
  // search for "wwww" shows that part of that message is still in it.
  EXPECT_EQ(text::char_count(detail), 200u) << detail;
  EXPECT_NE(detail.find("wwww"), std::string::npos) << detail;

  const auto plain = probe("bare");
  ASSERT_TRUE(plain.ok) << plain.text;
  EXPECT_EQ(plain.text, R"({"reachable":false,"detail":""})");
  // A 503 is final: the probe sends one request and does not try again.
  ASSERT_EQ(unavailable.requests().size(), 1u);

  // The error quotes the id as it was sent, spaces included, although a lookup uses the trimmed
  // one.
  const auto missing = probe("  nope ");
  EXPECT_EQ(configured_message(missing), "MCP server \"  nope \" is not configured");
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(McpConfiguredServerTest, AnHttpRespawnIsImpossibleSoTheCallIsOneAttempt) {
  test::FakeMcpServer server;
  configure({http_server("web", server.url())});
  int retries = 0;
  set_between_stdio_attempts_hook_for_testing([&] { ++retries; });
  const auto a = call_tool("web", "anything", {{"x", 1}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value["content"][0]["text"], "ok");
  EXPECT_EQ(retries, 0);
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The tool call is the last request, after those that open the session, so back() finds it
  // however many came before.
  EXPECT_EQ(Json::parse(requests.back().body)["params"],
            (Json{{"name", "anything"}, {"arguments", {{"x", 1}}}}));
}

// The listing waits on a fake that answers only when the test lets it; the transition runs
// meanwhile. Whatever the fake then answers, the command gives the boundary's error.
TEST_F(McpConfiguredServerTest, AnAccountSwitchDuringTheWaitFailsTheListingWithoutWaitingForIt) {
  // Both a good tool list and a 500 must end in the same refusal, which shows that the late answer
  // plays no part.
  for (const bool answers_tools : {true, false}) {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // Shared because a promise can only be moved, and a lambda that held it directly could not be
    // copied into a std::function.
    auto waiting = std::make_shared<std::promise<void>>();
    std::future<void> listing_waits = waiting->get_future();
    test::FakeHttpServer stalled;
    stalled.set_fallback([open, waiting, answers_tools](const test::RecordedRequest& r) {
      const Json body = Json::parse(r.body, nullptr, false);
      const std::string method = body.value("method", "");
      if (method == "initialize")
        return test::FakeMcpServer::json(
            test::FakeMcpServer::result({{"protocolVersion", "2025-06-18"},
                                         {"capabilities", {{"tools", Json::object()}}},
                                         {"serverInfo", {{"name", "stalled"}, {"version", "1"}}}},
                                        body.value("id", 1)));
      if (method.starts_with("notifications/")) {
        test::FakeResponse accepted;
        accepted.status = 202;
        accepted.chunked = false;
        return accepted;
      }
      // A promise can be set once, so just one request per round may get past the two branches
      // above.
      waiting->set_value();
      open.wait();
      if (!answers_tools) return test::FakeResponse::text(500, "broken");
      return test::FakeMcpServer::json(test::FakeMcpServer::result(
          {{"tools", Json::array({{{"name", "t"}, {"inputSchema", {{"type", "object"}}}}})}},
          body.value("id", 2)));
    });
    configure({http_server("slow", stalled.url("/mcp"))});

    std::future<test::CommandAnswer> listing =
        std::async(std::launch::async, [this] { return list("slow"); });
    // The transition may start only once the listing's request has reached the fake. Started
    // sooner, it could finish before the command began, and nothing would be tested.
    ASSERT_EQ(listing_waits.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The boundary's transition (what an organisation switch runs) ends while the fake stalls.
    std::future<void> switched = std::async(std::launch::async, [] {
      // The object's lifetime is the transition: it begins here and ends as the lambda returns.
      const account_boundary::AccountTransition transition = account_boundary::begin_transition();
    });
    // The result is noted before the gate opens, and the gate opens whatever the result. If the
    // transition did wait for the server, get() would otherwise block for ever instead of letting
    // the test fail.
    const bool switched_first = switched.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    gate.set_value();
    switched.get();
    EXPECT_TRUE(switched_first) << "the transition waited for the server";
    const test::CommandAnswer a = listing.get();
    EXPECT_FALSE(a.ok) << a.text;
    EXPECT_EQ(configured_message(a), account_boundary::kRefusal) << answers_tools;
  }
}

}  // namespace
}  // namespace zorv::app
