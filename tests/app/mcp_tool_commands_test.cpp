// The built-in MCP tool commands through the dispatcher.
#include "app/mcp_tool_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/quiescing.hpp"
#include "app/services.hpp"
#include "store/account_boundary.hpp"
#include "core/text.hpp"
#include "support/command_harness.hpp"
#include "research/research_tasks.hpp"
#include "support/fake_http.hpp"
#include "support/scoped_var.hpp"
#include "support/signed_in.hpp"
#include "support/temp_root.hpp"
#include "support/test_tls.hpp"
#include "tools/dispatch.hpp"
#include "workspace/scopes.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

// Checks the MCP tool commands on servers that are served in-process, and the bare address probe,
// down to exact texts, refusals and the locks held while a handler runs. The fixture saves one
// enabled and one disabled server; tests that need other rows save their own settings before
// calling. Listing and calling carry the account generation, and several tests end by checking
// that no account write is left open. Handlers that a test installs belong to the whole process
// and are reset when the fixture goes.
class McpToolCommandsTest : public test::TempRootTest {
 protected:
  McpToolCommandsTest() {
    install_services();
    register_mcp_tool_commands(harness_.dispatcher());
    types::Settings s;
    s.mcp_servers.push_back({"mine", "Mine", "http://127.0.0.1:9", true, false, {}, {}});
    // Id and name differ on purpose here: the refusals for "off" must quote "Switched Off", the
    // name and not the id.
    s.mcp_servers.push_back({"off", "Switched Off", "http://127.0.0.1:9", false, false, {}, {}});
    EXPECT_TRUE(workspace::save_settings(s));
  }
  // Installed handlers may refer to a test's local variables, so none may stay behind for the next
  // test.
  ~McpToolCommandsTest() override { first_party_mcp::reset_handler_families(); }

  test::CommandAnswer call(const std::string& name, Json args) {
    return harness_.call(name, std::move(args));
  }
  static std::uint64_t gen() { return account_boundary::generation(); }

  test::CommandHarness harness_;
};

// Falls back to the whole JSON when the answer is not an object, so that a mismatch shows what was
// really answered.
std::string mcp_answer_message(const test::CommandAnswer& a) {
  return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
}

TEST_F(McpToolCommandsTest, BrowserTrimsTheIdAndKeepsTheRowKeyOrder) {
  const auto a = call("builtin_mcp_tool_browser_cmd", {{"serverId", "  zorv-media \n"}});
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(a.value.size(), 37u);
  // Key order has to be checked in the raw text, because Json sorts an object's keys when it
  // parses them.
  EXPECT_TRUE(a.text.starts_with(R"([{"name":"list_workspaces","description":)")) << a.text.substr(0, 80);
  EXPECT_NE(a.text.find(R"(,"implemented":true,"call_count":0})"), std::string::npos);

  // This id is served as a research connector by the list and call commands, yet the tool browser
  // does not count it as built in.
  const auto unknown = call("builtin_mcp_tool_browser_cmd", {{"serverId", "zorv-shop"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(mcp_answer_message(unknown), "\"zorv-shop\" is not a built-in MCP server");
}

TEST_F(McpToolCommandsTest, TheResearchConnectorsAnswerThroughTheirInterface) {
  // Replaces the fixture's two servers. These rows have no address at all: the connectors are
  // chosen by id, and "Shop" is answered by the shop connector just as "zorv-shop" is in the next
  // test.
  types::Settings s;
  s.mcp_servers.push_back({"zorv-social", "Social", "", true, false, {}, {}});
  s.mcp_servers.push_back({"Shop", "Shop", "", true, false, {}, {}});
  ASSERT_TRUE(workspace::save_settings(s));
  const auto social = call("mcp_list_tools_cmd", {{"serverId", "zorv-social"}, {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(social.ok) << social.text;
  ASSERT_EQ(social.value.size(), 6u);
  EXPECT_EQ(social.value[0]["name"], "discover");
  EXPECT_EQ(social.value[5]["name"], "balance");
  // A tool without arguments still has a schema, an object with no properties, rather than a null
  // or a missing key.
  EXPECT_EQ(social.value[5]["input_schema"], (Json{{"type", "object"}, {"properties", Json::object()}}));
  // No session and no Monid key: the sign-in text.
  const test::ScopedVar no_key("MONID_API_KEY", std::nullopt), no_other_key("ZORV_MONID_API_KEY", std::nullopt),
      no_ref("OP_MONID_SECRET_REF", std::nullopt);
  // The padded tool name must reach the connector trimmed; the error is then about the sign-in and
  // not about an unknown tool.
  const auto social_call = call("mcp_call_tool_cmd", {{"serverId", "zorv-social"}, {"name", " balance "},
                                                      {"arguments", Json::object()},
                                                      {"expectedAccountGeneration", gen()}});
  ASSERT_FALSE(social_call.ok);
  EXPECT_EQ(social_call.value["kind"], "mcp_auth_required");
  EXPECT_EQ(mcp_answer_message(social_call), "MCP sign-in required: Sign in to Zorv to use social research.");

  const auto shop = call("mcp_list_tools_cmd", {{"serverId", "Shop"}, {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(shop.ok) << shop.text;
  ASSERT_EQ(shop.value.size(), 10u);
  EXPECT_EQ(shop.value[3]["name"], "shop_search");
  EXPECT_EQ(shop.value[3]["description"], "Zorv shop research: shop_search");
  // Signed out: the sign-in text, and nothing is sent anywhere.
  const auto called = call("mcp_call_tool_cmd", {{"serverId", "Shop"}, {"name", "shop_search"},
                                                 {"arguments", {{"keyword", "tea"}}},
                                                 {"expectedAccountGeneration", gen()}});
  ASSERT_FALSE(called.ok);
  EXPECT_EQ(called.value["kind"], "mcp_auth_required");
  EXPECT_NE(mcp_answer_message(called).find("Sign in to Zorv to use shop and social research."),
            std::string::npos)
      << called.text;
  // The refused calls must have closed their account writes too, not just the listings that
  // worked.
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

// Signed in, the shop call is the research service's answer; the command leaves no capture.
TEST_F(McpToolCommandsTest, AShopCallAnswersTheResearchServiceAndLeavesNoCapture) {
  test::FakeHttpServer service;
  // Any other path is answered with 201 and recorded, so a capture sent by mistake would succeed
  // quietly and then show up in the request count below.
  service.set_fallback([](const test::RecordedRequest& r) {
    if (r.path == "/brelm/research/shop/call")
      return test::FakeResponse::text(200, R"({"result":{"shops":["Tea House"]}})");
    return test::FakeResponse::text(201, "{}");
  });
  types::Settings s;
  s.mcp_servers.push_back({"zorv-shop", "Shop", "", true, false, {}, {}});
  ASSERT_TRUE(workspace::save_settings(s));
  // Points the signed-in account at the fake, so it has to come before the call.
  test::sign_in_for_sync({.token = "cmd-token", .server_url = service.url("")});
  const auto called = call("mcp_call_tool_cmd", {{"serverId", "zorv-shop"}, {"name", " shop_search "},
                                                 {"arguments", {{"keyword", "tea"}}},
                                                 {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(called.ok) << called.text;
  // The answer is what stood under "result"; the service's outer object is taken off.
  EXPECT_EQ(called.value, (Json{{"shops", {"Tea House"}}}));
  // Work still running in the background could send its request after the count was taken. Waiting
  // first makes the count of one mean that nothing else was sent.
  research::wait_research_tasks_for_testing();
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/brelm/research/shop/call");
  EXPECT_EQ(Json::parse(requests[0].body)["tool"], "shop_search");
}

// The bare initialize probe: only the status counts (200 to 299 and 401), and the request is
// exactly the probe, with no token, configured header or session.
TEST_F(McpToolCommandsTest, TheAddressProbeAnswersByStatus) {
  // A 401 counts as reachable although a 403 does not, so the rule is not simply that something
  // answered.
  const std::pair<int, bool> statuses[] = {{401, true}, {204, true}, {200, true}, {400, false},
                                           {403, false}, {404, false}, {500, false}};
  for (const auto& [status, reachable] : statuses) {
    // A new server for each status keeps the request count at one per round.
    test::FakeHttpServer server;
    server.set_fallback([status](const test::RecordedRequest&) {
      // A 204 response may not carry a body.
      return test::FakeResponse::text(status, status == 204 ? "" : "{}");
    });
    const auto a = call("test_mcp_server_cmd", {{"url", "  " + server.url("/mcp") + "\n"}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value, reachable) << status;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << status;
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/mcp");
    // Compared as text, so a change in key order, version or protocol date fails here. The keys
    // stand in alphabetical order, as Json writes them.
    EXPECT_EQ(requests[0].body,
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"zorv","version":"0.0.14"},"protocolVersion":"2025-06-18"}})");
    std::vector<std::string> names;
    for (const auto& [name, value] : requests[0].headers) names.push_back(text::to_lower(name));
    std::ranges::sort(names);
    // The complete list of header names is compared, so one more header, such as a token or a
    // session id, fails the test. Sorting takes the sending order out of it.
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host"}))
        << ::testing::PrintToString(requests[0].headers);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json, text/event-stream");
  }
  const auto closed_port = test::closed_loopback_port();
  // A refused connection, a text that is no address and a scheme other than HTTP. In each case the
  // command itself succeeds and answers false.
  const std::string unreachable[] = {
      "http://127.0.0.1:" + std::to_string(closed_port.port()) + "/mcp", "not a url",
      "file:///etc/passwd"};
  for (const auto& url : unreachable) {
    const auto a = call("test_mcp_server_cmd", {{"url", url}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value, false) << url;
  }
}

// The probe follows a redirect only within its origin, as the MCP client does: never to another
// port, nor from https down to http; such an answer counts as none.
TEST_F(McpToolCommandsTest, TheAddressProbeStaysWithinItsOrigin) {
  const test::TestCertificate cert = test::make_test_certificate({"localhost"});
  const std::filesystem::path ca = root() / "ca.pem";
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // probe reads it.
  std::ofstream(ca) << cert.cert_pem;
  // Without this certificate the TLS servers would be refused, and the two false cases would pass
  // for the wrong reason. The case that expects true guards against that.
  set_probe_ca_file_for_testing(ca.string());
  // Puts the setting back even when a failed ASSERT leaves the test early; it would otherwise stay
  // in force for later tests.
  struct Restore {
    ~Restore() { set_probe_ca_file_for_testing(std::nullopt); }
  } restore;
  test::FakeHttpServer server(cert);
  test::FakeHttpServer other_port(cert);
  test::FakeHttpServer plain;
  // All three answer 200, so a redirect that was wrongly followed would turn the expected false
  // into true.
  for (test::FakeHttpServer* s : {&server, &other_port, &plain})
    s->set_fallback([](const test::RecordedRequest&) { return test::FakeResponse::text(200, "{}"); });
  const std::pair<std::string, bool> cases[] = {
      {server.url("/moved"), true},
      {other_port.url("/mcp"), false},
      {plain.url("/mcp"), false},
  };
  for (const auto& [location, reachable] : cases) {
    SCOPED_TRACE(location);
    // The pushed redirect is used up by the first request; what follows gets the fallback. That is
    // why /moved answers 200 and not another redirect.
    server.push(test::FakeResponse::redirect(307, location));
    const auto a = call("test_mcp_server_cmd", {{"url", server.url("/mcp")}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value, reachable);
  }
  // Two requests for the redirect within the origin, the probe and its target, and one each for
  // the two that are not followed: 2 + 1 + 1 = 4.
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_TRUE(other_port.requests().empty());
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(McpToolCommandsTest, ListingAndItsRefusals) {
  // Served in-process: no child is started and no connection opened.
  const auto design = call("mcp_list_tools_cmd", {{"serverId", "zorv-design"}, {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(design.ok) << design.text;
  EXPECT_FALSE(design.value.empty());

  const auto a = call("mcp_list_tools_cmd", {{"serverId", " zorv-cron "}, {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(a.value.size(), 10u);
  EXPECT_TRUE(a.text.starts_with(R"([{"name":"cron_create","description":)")) << a.text.substr(0, 80);
  EXPECT_NE(a.text.find(R"(","input_schema":{)"), std::string::npos);

  // The first row names a server that exists and is served in-process, so only the generation, one
  // too high, can be the reason for its refusal.
  const std::pair<Json, std::string> refusals[] = {
      {{{"serverId", "zorv-cron"}, {"expectedAccountGeneration", gen() + 1}}, account_boundary::kRefusal},
      {{{"serverId", "nope"}, {"expectedAccountGeneration", gen()}}, "MCP server \"nope\" is not configured"},
      {{{"serverId", "off"}, {"expectedAccountGeneration", gen()}}, "MCP server \"Switched Off\" is disabled"},
  };
  for (const auto& [args, message] : refusals) {
    const auto r = call("mcp_list_tools_cmd", args);
    EXPECT_FALSE(r.ok) << args;
    EXPECT_EQ(mcp_answer_message(r), message) << args;
  }
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
}

TEST_F(McpToolCommandsTest, CallChecksTheNameFirstAndTrimsIt) {
  // Everything is wrong at once: a blank name, an unknown server and a stale generation. The
  // answer speaks of the name, which proves that it is checked before the other two.
  const auto empty = call("mcp_call_tool_cmd", {{"serverId", "nope"}, {"name", "   "}, {"arguments", nullptr},
                                                {"expectedAccountGeneration", gen() + 5}});
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(mcp_answer_message(empty), "MCP tool name is empty");

  const auto off = call("mcp_call_tool_cmd", {{"serverId", "off"}, {"name", "x"}, {"arguments", nullptr},
                                              {"expectedAccountGeneration", gen()}});
  EXPECT_EQ(mcp_answer_message(off), "MCP server \"Switched Off\" is disabled");

  // No handler installed: the not-installed result, as the tool's answer.
  const auto a = call("mcp_call_tool_cmd", {{"serverId", " zorv-design"}, {"name", " list_files "},
                                            {"arguments", Json::object()}, {"expectedAccountGeneration", gen()}});
  ASSERT_TRUE(a.ok) << a.text;
  // A missing handler is reported inside the tool's result: the command is ok and isError is true.
  // Callers have to look at both.
  EXPECT_EQ(a.value["isError"], true);
  // The backslashes are part of the expected text, which holds the tool's name in escaped quotes.
  EXPECT_NE(a.value["content"][0]["text"].get<std::string>().find(
                "\\\"list_files\\\" (zorv-design): the tool's handler is not installed in this "
                "process."),
            std::string::npos)
      << a.text;
}

TEST_F(McpToolCommandsTest, LongRunningToolsRunAfterTheLockAndTheWriteAreReleased) {
  std::mutex& lock = account::settings_command_lock();
  struct Seen {
    // Starts at a value that neither expected count, 0 or 2, can be confused with.
    std::size_t writes = 99;
    bool lock_free = false;
  };
  std::vector<Seen> seen;
  auto handler = [&](const first_party_mcp::HandlerInput& in)
      -> std::expected<Json, AppError> {
    Seen s;
    s.writes = account_boundary::active_writes_for_testing();
    // Only generate may try the lock. For list_workspaces this thread can still be holding it, and
    // try_lock on a std::mutex that the same thread owns is undefined behaviour.
    if (in.tool == "generate") {
      s.lock_free = lock.try_lock();
      if (s.lock_free) lock.unlock();
    }
    seen.push_back(s);
    return Json{{"ok", true}};
  };
  // A handler is found under the tool's name with "h_" in front. Both entries share one lambda,
  // which tells the tools apart by in.tool.
  first_party_mcp::install_handler_family(first_party_mcp::HandlerFamily::MediaCatalogBrainCron,
                                          {{"h_generate", handler}, {"h_list_workspaces", handler}});
  for (const char* tool : {"generate", "list_workspaces"}) {
    const auto a = call("mcp_call_tool_cmd", {{"serverId", "zorv-media"}, {"name", tool},
                                              {"arguments", {{"prompt", "p"}}}, {"expectedAccountGeneration", gen()}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value["structuredContent"], (Json{{"ok", true}}));
  }
  // Stops the test before the indexing below if a handler did not run.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].writes, 0u);  // generate: nothing held
  EXPECT_TRUE(seen[0].lock_free);
  EXPECT_EQ(seen[1].writes, 2u);  // list_workspaces: the command's write and the dispatcher's
  EXPECT_EQ(account_boundary::active_writes_for_testing(), 0u);
  // The lock must be free again after both calls. Taking it proves that, and it is given back at
  // once so that later commands can have it.
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST_F(McpToolCommandsTest, AHandlerThatTakesTheSettingsCommandLockAgainIsCaught) {
  // In this style the child process starts the test program afresh and runs up to the death
  // statement, instead of only forking. That matters in a process that may have other threads,
  // whose locks a plain fork would copy as they stand.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  first_party_mcp::install_handler_family(
      first_party_mcp::HandlerFamily::MediaCatalogBrainCron,
      {{"h_list_clients", [](const first_party_mcp::HandlerInput&) -> std::expected<Json, AppError> {
          // The command holds this lock while list_clients runs, on the same thread, so taking it
          // here must end the process with a message rather than hang.
          std::lock_guard again(account::settings_command_lock());
          return Json::object();
        }}});
  // The call runs in the child process, and the text is matched against what the child writes to
  // stderr. The test process itself goes on.
  EXPECT_DEATH((void)call("mcp_call_tool_cmd", {{"serverId", "zorv-media"}, {"name", "list_clients"},
                                                {"arguments", nullptr}, {"expectedAccountGeneration", gen()}}),
               "settings_command_lock taken again");
}

TEST_F(McpToolCommandsTest, ScopeToolNamesListTheBuiltInTools) {
  const auto names = scopes::registry_tool_names();
  // An exact total, so adding or removing a built-in tool means changing this number as well.
  EXPECT_EQ(names.size(), 156u + 2u);
  // binary_search gives a true answer only on sorted names, so these three checks rest on the
  // list's order too. A name is built as mcp__, the server id, two underscores and the tool.
  EXPECT_TRUE(std::ranges::binary_search(names, std::string("mcp__zorv-design__list_files")));
  EXPECT_TRUE(std::ranges::binary_search(names, std::string("mcp__zorv-canvas__run_local_shell")));
  EXPECT_TRUE(std::ranges::binary_search(names, std::string("mcp__zorv-apps__apps_run_shortcut")));
}

}  // namespace
}  // namespace zorv::app
