// An agent turn with the product's tool gathering and tool rounds against a user-configured MCP
// server over HTTP and over stdio: npm's server-everything, reached through the process's MCP
// client.

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/scheduled_turn.hpp"
#include "agent/tool_surface.hpp"
#include "agent/turn_tools.hpp"
#include "llm/llm_test_util.hpp"
#include "mcp_custom/stdio.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/tool_layer.hpp"
#include "orchestrator/tool_rules.hpp"
#include "orchestrator/turn_scripted.hpp"
#include "platform/runtime.hpp"
#include "research/connectors.hpp"
#include "store/account_boundary.hpp"
#include "support/fake_mcp.hpp"
#include "support/fake_stdio.hpp"
#include "support/mcp_peer.hpp"

namespace zorv::mcp_custom {
namespace {

using Json = nlohmann::json;
namespace tt = orchestrator::turn_test;

// Joins the real tool gathering and tool rounds to a scripted model, so a test decides what the
// model says while the MCP traffic is genuine. Tests store their server list through settings()
// before running a turn, because the gatherer reads it from there.
class McpAgentTurn : public llm::test::LlmTest {
 protected:
  void SetUp() override {
    LlmTest::SetUp();
    // The replaced clock is kept so that TearDown can put it back for later tests.
    previous_clock_ = set_clock(clock_);
    account_boundary::set_generation_for_testing(3);
    agent::TurnToolServices services;
    services.gather_mcp_tools = agent::settings_tool_gatherer();
    // The services hold a plain pointer to pool_, so the pool must outlive the orchestrator that
    // receives them.
    services.env.blocking = &pool_;
    orch_.set_model_client(model_);
    orch_.set_turn_tool_slot(agent::agent_turn_tool_slot(std::move(services)));
  }
  void TearDown() override {
    // The pool is shut down first, while the recording clock is still installed.
    pool_.shutdown();
    set_clock(previous_clock_);
    LlmTest::TearDown();
  }

  // Runs a scheduled turn in which the scripted model calls `echo` once, then replies.
  void expect_echo_turn(const std::string& echo) {
    // The job only has to be well formed: the model's replies come from the script and not from
    // this prompt.
    agent::ScheduledTurnRequest request;
    request.job = agent::FireJob{"job-1", "Echo", "every day at 09:00", "Echo a message.", "p1"};
    request.fire_id = "fire-1";
    request.preamble = agent::build_fire_preamble(request.job, "fire-1", clock_->now_utc());
    request.key = "sk-or-v1-test";
    request.output = std::make_shared<agent::FireOutput>();
    request.events = std::make_shared<agent::FireEvents>();
    const auto result = agent::run_scheduled_turn(orch_, request);
    // A failed ASSERT leaves only this helper; the test that called it carries on with its next
    // statement.
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->reply.content, "The server echoed it.");

    const auto seen = model_->seen();
    // Two requests are expected: the first offers the tools and is answered with the call, the
    // second carries the tool's result and is answered with the text.
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_NE(std::ranges::find(seen[0].tools, echo), seen[0].tools.end());
    // The tool's result must be the last message of the second request, tied to the model's call
    // by the id "c1" that the script gave it.
    const Json& answer = seen[1].messages.back();
    EXPECT_EQ(answer["role"], "tool");
    EXPECT_EQ(answer["tool_call_id"], "c1");
    // A substring is searched for, so text around the echoed message does not matter.
    EXPECT_NE(answer["content"].get<std::string>().find("Echo: from the turn"),
              std::string::npos)
        << answer.dump();
  }

  // Declaration order matters here: model_ is built from clock_, and orch_, declared after pool_,
  // is destroyed before the pool its tool services point to.
  std::shared_ptr<tt::RecordingClock> clock_ = std::make_shared<tt::RecordingClock>();
  std::shared_ptr<tt::ScriptedModel> model_ = std::make_shared<tt::ScriptedModel>(clock_);
  runtime::ThreadPool pool_{{.name = "mcp-turn-test", .base_threads = 0, .max_threads = 4}};
  orchestrator::Orchestrator orch_;

 private:
  std::shared_ptr<Clock> previous_clock_;
};

TEST_F(McpAgentTurn, TheModelCallsServerEverythingsEchoAndReadsTheResultNextRound) {
  const test::McpPeer peer(test::McpPeerKind::Everything);
  ASSERT_EQ(peer.failure(), "");
  // The turn finds the server through these stored settings; nothing else hands it the peer's URL.
  settings({{"ai_provider", "openrouter"},
            {"mcp_servers",
             {{{"id", "everything"},
               {"name", "Everything"},
               {"url", peer.url()},
               {"enabled", true},
               {"transport", {{"type", "http"}, {"url", peer.url()}, {"headers", Json::array()}}},
               {"created_at", nullptr}}}}});
  // The name offered to the model joins the configured server id and the tool's own name, so
  // "everything" and "echo" give mcp__everything__echo.
  const std::string echo = orchestrator::namespace_tool_name("everything", "echo");
  EXPECT_EQ(echo, "mcp__everything__echo");
  // The script is used in order: the tool call answers round one and the text answers round two.
  model_->script({tt::calls({tt::tool_call("c1", echo, Json{{"message", "from the turn"}})}),
                  tt::reply("The server echoed it.")});

  expect_echo_turn(echo);
}

// The token stored for an HTTP server goes out as its bearer token when the turn lists its tools.
TEST_F(McpAgentTurn, AnHttpServersToolListingSendsItsStoredToken) {
  test::FakeMcpServer server;
  settings({{"ai_provider", "openrouter"},
            {"mcp_servers",
             {{{"id", "remote"},
               {"name", "Remote"},
               {"url", server.url()},
               {"enabled", true},
               {"transport", {{"type", "http"}, {"url", server.url()}, {"headers", Json::array()}}},
               {"created_at", nullptr}}}}});
  // The token is stored with a space on both sides, while the header checked below holds plain
  // "tok-1": the spaces must be gone by the time it is sent.
  ASSERT_TRUE(research::ResearchConnectors().set_active_token("remote", " tok-1 "));
  // One reply without a tool call ends the turn after a single round, so the listing happens even
  // when the model uses no tool.
  model_->script({tt::reply("Nothing to call.")});

  agent::ScheduledTurnRequest request;
  request.job = agent::FireJob{"job-1", "List", "every day at 09:00", "List the tools.", "p1"};
  request.fire_id = "fire-1";
  request.preamble = agent::build_fire_preamble(request.job, "fire-1", clock_->now_utc());
  request.key = "sk-or-v1-test";
  request.output = std::make_shared<agent::FireOutput>();
  request.events = std::make_shared<agent::FireEvents>();
  ASSERT_TRUE(agent::run_scheduled_turn(orch_, request));

  // The two lists run in parallel: the position of "tools/list" among the methods picks the
  // matching request, whose header is then read.
  const auto methods = server.methods();
  const auto requests = server.requests();
  const auto listing = std::ranges::find(methods, "tools/list");
  ASSERT_NE(listing, methods.end());
  EXPECT_EQ(requests[listing - methods.begin()].header("Authorization"), "Bearer tok-1");
}

TEST_F(McpAgentTurn, TheModelCallsEchoOverStdioAndAnOrganisationSwitchKillsTheChild) {
  // Empties the process-wide pool, so the turn cannot meet a child left by an earlier test.
  ASSERT_TRUE(stdio::invalidate_and_kill_all("MCP configuration change"));
  const std::string node = test::node_path();
  const std::string script = test::npm_peer_script("@modelcontextprotocol/server-everything");
  ASSERT_NE(node, "");
  ASSERT_NE(script, "");
  // The url is empty because a stdio server is reached through its command; node runs the peer's
  // script with the argument "stdio".
  settings({{"ai_provider", "openrouter"},
            {"mcp_servers",
             {{{"id", "local"},
               {"name", "Local"},
               {"url", ""},
               {"enabled", true},
               {"transport",
                {{"type", "stdio"},
                 {"command", node},
                 {"args", {script, "stdio"}},
                 {"env", Json::array()}}},
               {"created_at", nullptr}}}}});
  const std::string echo = orchestrator::namespace_tool_name("local", "echo");
  model_->script({tt::calls({tt::tool_call("c1", echo, Json{{"message", "from the turn"}})}),
                  tt::reply("The server echoed it.")});
  expect_echo_turn(echo);

  const auto entry = stdio::slot_for("local");
  // The session may be read only while the slot is locked. The group id is copied out because the
  // session does not survive the kill below.
  ASSERT_TRUE(entry->try_lock());
  ASSERT_TRUE(entry->session);
  const int pgid = static_cast<int>(entry->session->pgid);
  // The lock must go before the kill-all, which would otherwise find the slot busy and fail.
  entry->unlock();
  ASSERT_TRUE(kill_all_for_account_transition());
  // The whole process group is checked, so a helper process left behind by the server would fail
  // the test too.
  EXPECT_FALSE(test::group_alive(pgid));
}

}  // namespace
}  // namespace zorv::mcp_custom
