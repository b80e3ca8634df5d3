// Design sessions through the running application: the executable runs as an instance and every
// command goes to it through `zorv invoke`, against the scripted design-team model of
// tests/peers/design_team_model.mjs (two board agents, each placing a node in its claimed
// region). A session and a batch of two briefs settle with their items on the board; a session
// whose instance is killed mid-work is settled once at the next start.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/file_bytes.hpp"
#include "support/mock_llm.hpp"
#include "support/node_script.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTwoAgentBrief = "Have a team of two agents build a mood board on the board";
// The scripted model holds every board agent's call of a session whose brief says this.
constexpr const char* kHoldMarker = " HOLD-THE-TEAM";

struct ClaimRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool holds(const Json& item) const {
    const double ix = item.at("x"), iy = item.at("y"), iw = item.at("w"), ih = item.at("h");
    return ix >= x && iy >= y && ix + iw <= x + w && iy + ih <= y + h;
  }
};

std::vector<std::string> event_kinds(const Json& log) {
  std::vector<std::string> out;
  for (const Json& record : log.at("events")) out.push_back(record.at("event").value("kind", ""));
  return out;
}

class DesignTeamEndToEnd : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    if (IsSkipped()) return;
    if (!test::node_program()) GTEST_SKIP() << "node is not installed";
    const std::filesystem::path script = test::peers_file("design_team_model.mjs");
    ASSERT_TRUE(std::filesystem::exists(script)) << script;
    peer_ = std::make_unique<test::NodeScriptPeer>("import(" + Json(script.string()).dump() + ")");
    ASSERT_EQ(peer_->problem(), "");
    // The provider points at the scripted model before the instance reads the settings.
    Json settings = invoke("get_settings", Json::object());
    settings["ai_provider"] = "openrouter";
    settings["provider_base_urls"] = {
        {"openrouter", "http://127.0.0.1:" + std::to_string(peer_->port()) + "/api/v1"}};
    std::ofstream(root_ / "settings.json", std::ios::trunc) << settings.dump(2);
  }

  Json invoke(const std::string& name, const Json& args, int status = 0) {
    const auto r = zorv({"invoke", name, args.dump()});
    EXPECT_EQ(r.exit_code, status) << name << ": " << r.out << r.err;
    const Json out = Json::parse(r.out.empty() ? "null" : r.out, nullptr, false);
    return out.is_discarded() ? Json(r.out) : out;
  }

  // The running instance (started through `wrapper`, when given) with the scripted model's key
  // saved, and a project of its organisation.
  void start_with_project(std::vector<std::string> wrapper = {}) {
    start_instance(std::move(wrapper));
    generation_ = invoke("account_generation_cmd", Json::object()).get<std::uint64_t>();
    const Json key = invoke("test_provider_key_cmd", {{"provider", "openrouter"},
                                                      {"key", "sk-or-scripted-0000000000000000"},
                                                      {"expectedAccountGeneration", generation_}});
    ASSERT_EQ(key.value("success", false), true) << key;
    const Json project = invoke("create_project", {{"title", "Spring"}});
    project_ = project.at("id");
    ASSERT_TRUE(project.at("org_id").is_string()) << project;
    org_ = project.at("org_id");
  }

  Json logs() {
    return invoke("design_session_logs_cmd", {{"projectId", project_},
                                              {"expectedAccountGeneration", generation_},
                                              {"expectedOrgId", org_}});
  }

  // The logs once `sessions` of them hold a "session-done".
  Json settled_logs(std::size_t sessions) {
    Json out;
    const auto settled = [&] {
      out = logs();
      std::size_t done = 0;
      for (const Json& log : out) {
        const auto k = event_kinds(log);
        done += static_cast<std::size_t>(std::count(k.begin(), k.end(), "session-done"));
      }
      return done >= sessions;
    };
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!settled() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(250ms);
    return out;
  }

  // One session's log: in order, two agents spawned and claimed, their actions done, both agents
  // done, and a final "session-done" settled as done; answers each agent's claimed region.
  std::map<std::string, ClaimRect> expect_settled_session(const Json& log) {
    SCOPED_TRACE(log.at("sessionId").get<std::string>());
    const auto k = event_kinds(log);
    EXPECT_EQ(k.front(), "session-started");
    EXPECT_EQ(k.back(), "session-done");
    EXPECT_EQ(std::count(k.begin(), k.end(), "session-done"), 1);
    EXPECT_EQ(std::count(k.begin(), k.end(), "agent-done"), 2);
    const auto first = [&](const char* kind) { return std::find(k.begin(), k.end(), kind); };
    EXPECT_LT(first("claim"), first("action")) << "the claims are placed before any agent acts";
    EXPECT_LT(std::find(k.rbegin(), k.rend(), "agent-done"), std::find(k.rbegin(), k.rend(), "action"))
        << "every action comes before the last agent-done";
    std::map<std::string, ClaimRect> claims;
    for (const Json& record : log.at("events")) {
      const Json& e = record.at("event");
      const std::string kind = e.value("kind", "");
      if (kind == "claim") {
        const Json& c = e.at("claim");
        claims[e.at("agent").at("id")] = ClaimRect{c.at("x"), c.at("y"), c.at("w"), c.at("h")};
      } else if (kind == "action" && e.value("status", "") != "started") {
        EXPECT_EQ(e.value("status", ""), "done") << e;
      } else if (kind == "agent-done") {
        EXPECT_EQ(e.value("status", ""), "done") << e;
        EXPECT_GE(e.value("writes", 0), 1) << e;
      }
    }
    const Json& done = log.at("events").back().at("event");
    EXPECT_EQ(done.value("status", ""), "done") << done;
    EXPECT_GE(done.at("evidence").value("boardItems", 0), 2) << done;
    EXPECT_EQ(claims.size(), 2u);
    return claims;
  }

  // The board as the instance answers it, and its nodes each inside one of `claims`.
  std::size_t expect_nodes_in(const std::vector<ClaimRect>& claims) {
    const Json board = invoke("load_board_cmd", {{"projectId", project_}});
    std::size_t nodes = 0;
    for (const Json& item : board.at("items")) {
      if (item.value("kind", "") != "node") continue;
      ++nodes;
      EXPECT_TRUE(std::any_of(claims.begin(), claims.end(),
                              [&](const ClaimRect& r) { return r.holds(item); }))
          << "outside every claimed region: " << item.dump();
    }
    return nodes;
  }

  // The instance killed at once, as a crash would end it.
  void kill_instance() {
    const pid_t pid = static_cast<pid_t>(std::stol(test::slurp(tmp_.path() / "instance.pid")));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    instance_.join();
  }

  Json tasks_file() {
    return Json::parse(test::slurp(root_ / "projects" / project_ / "tasks.json"));
  }

  std::unique_ptr<test::NodeScriptPeer> peer_;
  std::uint64_t generation_ = 0;
  std::string project_;
  std::string org_;
};

TEST_F(DesignTeamEndToEnd, ASessionOfTwoAgentsSettlesWithTheirItemsInTheirClaims) {
  ASSERT_NO_FATAL_FAILURE(start_with_project());
  const Json started =
      invoke("spawn_design_agents_cmd", {{"projectId", project_}, {"brief", kTwoAgentBrief},
                                         {"agentCount", 2}, {"expectedAccountGeneration", generation_},
                                         {"expectedOrgId", org_}});
  ASSERT_TRUE(started.is_string()) << started;

  const Json all = settled_logs(1);
  ASSERT_EQ(all.size(), 1u) << all;
  EXPECT_EQ(all[0].at("sessionId"), started);
  const auto claims = expect_settled_session(all[0]);
  std::vector<ClaimRect> regions;
  for (const auto& [agent, rect] : claims) regions.push_back(rect);
  EXPECT_GE(expect_nodes_in(regions), 2u);
}

TEST_F(DesignTeamEndToEnd, ABatchOfTwoBriefsSettlesBothSessions) {
  ASSERT_NO_FATAL_FAILURE(start_with_project());
  const Json args = {{"projectId", project_},
                     {"briefs", {kTwoAgentBrief, std::string(kTwoAgentBrief) + " for the autumn line"}}};
  const Json batch = invoke("mcp_call_tool_cmd", {{"serverId", "zorv-canvas"},
                                                  {"name", "batch_design"},
                                                  {"arguments", args},
                                                  {"expectedAccountGeneration", generation_}});
  const Json& rows = batch.at("structuredContent").at("briefs");
  ASSERT_EQ(rows.size(), 2u) << batch;

  const Json all = settled_logs(2);
  ASSERT_EQ(all.size(), 2u) << all;
  std::vector<ClaimRect> regions;
  for (const Json& row : rows) {
    const auto log = std::find_if(all.begin(), all.end(), [&](const Json& l) {
      return l.at("sessionId") == row.at("sessionId");
    });
    ASSERT_NE(log, all.end()) << row;
    for (const auto& [agent, rect] : expect_settled_session(*log)) regions.push_back(rect);
  }
  EXPECT_GE(expect_nodes_in(regions), 4u);
}

TEST_F(DesignTeamEndToEnd, ASessionKilledWithTheApplicationIsSettledOnceAtTheNextStart) {
  // Started through a shell that notes its process id and becomes the program.
  ASSERT_NO_FATAL_FAILURE(start_with_project(
      {"/bin/sh", "-c",
       "echo $$ > " + (tmp_.path() / "instance.pid").string() + "; exec \"$0\" \"$@\""}));
  const Json started = invoke(
      "spawn_design_agents_cmd",
      {{"projectId", project_}, {"brief", std::string(kTwoAgentBrief) + kHoldMarker}, {"agentCount", 2},
       {"expectedAccountGeneration", generation_}, {"expectedOrgId", org_}});
  ASSERT_TRUE(started.is_string()) << started;
  // The agents are at work (their to-do step runs) and their model calls are held.
  const auto step_running = [&] {
    std::error_code ec;
    if (!std::filesystem::exists(root_ / "projects" / project_ / "tasks.json", ec)) return false;
    for (const Json& task : tasks_file()) {
      for (const Json& step : task.at("steps"))
        if (step.value("status", "") == "running") return true;
    }
    return false;
  };
  ASSERT_TRUE(testutil::eventually(step_running, 60s));
  ASSERT_NO_FATAL_FAILURE(kill_instance());

  start_instance();
  Json all = logs();
  ASSERT_EQ(all.size(), 1u) << all;
  auto k = event_kinds(all[0]);
  EXPECT_EQ(k.front(), "session-started");
  ASSERT_EQ(k.back(), "session-done");
  EXPECT_EQ(std::count(k.begin(), k.end(), "session-done"), 1);
  const Json& done = all[0].at("events").back().at("event");
  EXPECT_EQ(done.value("status", ""), "interrupted");
  EXPECT_EQ(done.value("orgId", ""), org_);
  const Json tasks = tasks_file();
  ASSERT_EQ(tasks.size(), 1u) << tasks.dump(2);
  EXPECT_EQ(tasks[0].value("driver", ""), "swarm");
  EXPECT_EQ(tasks[0].value("status", ""), "interrupted");
  for (const Json& step : tasks[0].at("steps")) {
    EXPECT_EQ(step.value("status", ""), "pending") << step;
    EXPECT_TRUE(step.at("startedAt").is_null()) << step;
  }
  const std::string task_text = test::slurp(root_ / "projects" / project_ / "tasks.json");

  // Once: a further start finds nothing left to settle.
  zorv({"invoke", "plugin:process|exit"});
  instance_.join();
  start_instance();
  all = logs();
  k = event_kinds(all.at(0));
  EXPECT_EQ(std::count(k.begin(), k.end(), "session-done"), 1);
  EXPECT_EQ(test::slurp(root_ / "projects" / project_ / "tasks.json"), task_text);
}

}  // namespace
}  // namespace zorv::app
