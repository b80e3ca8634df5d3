// Team planning: the tolerant reading of a planner reply, the split by requested page, the
// scoping of a plan to the brief's pages, and whole plannings against a scripted model on
// loopback for a registered session: the request sent, the narration events, the model-call
// row, and each way the call can fail.
#include "subagents/team_planning.hpp"

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/page_scope.hpp"
#include "app/org_fixture.hpp"
#include "design/design_session_registry.hpp"
#include "orchestrator/turn_test_util.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "subagents/roles.hpp"
#include "support/deep_json.hpp"
#include "support/fake_http.hpp"
#include "support/log_capture.hpp"
#include "usage/model_calls.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
using test::BodyPiece;
using test::FakeResponse;
using Plan = std::optional<std::vector<PlanEntry>>;

// explore and board requested, board writable, no team wording.
constexpr std::string_view kExploreBoard = "search explore for references and add them to the board";
// board only, with team wording.
constexpr std::string_view kTeamBoard = "spawn a team of agents to design the board";
// board only, without team wording.
constexpr std::string_view kBoard = "update the board with designers";
// explore and looks requested, looks writable.
constexpr std::string_view kExploreLooks = "create a look using references from explore";
// nothing writable.
constexpr std::string_view kReadOnly = "Just search Explore for references, don't change anything";

PlanEntry entry(std::string name, std::string role, std::string prompt = "p",
                std::optional<Region> region = std::nullopt) {
  return PlanEntry{std::move(name), std::move(role), std::move(prompt), region};
}

std::string rule_of(std::string_view brief) { return agent::PageScope::for_request(brief).prompt(); }

std::vector<std::string> names_and_roles(const std::vector<AgentSpec>& team) {
  std::vector<std::string> out;
  for (const AgentSpec& a : team) out.push_back(a.name + "/" + a.role);
  return out;
}

TEST(ParsePlanJson, ReadsThePlanTolerantly) {
  const std::string name50(50, 'n');
  struct Case {
    const char* name;
    std::string reply;
    Plan expected;
  };
  const std::vector<Case> cases = {
      {"prose around the object",
       "Here is the plan:\n{\"agents\": [{\"name\": \" Ada \", \"role\": \"board\", \"prompt\": "
       "\" Lay out the hero \", \"region\": {\"x\": 10, \"y\": 20.5, \"w\": 1200, \"h\": 800}}]}\n"
       "Good luck!",
       std::vector{entry("Ada", "board", "Lay out the hero", Region{10, 20.5F, 1200, 800})}},
      {"two objects are no JSON", R"({"agents": [{"prompt": "a"}]} then {"agents": [{"prompt": "b"}]})",
       std::nullopt},
      {"skipped elements keep their positions",
       R"({"agents": [{"name": "One", "prompt": "p1"}, {"name": "Two"}, {"prompt": "p3"},)"
       R"( {"name": "Four", "prompt": " \n "}, {"name": 5, "prompt": "p5"}, "text", {"prompt": 7}]})",
       std::vector{entry("One", "design", "p1"), entry("Agent 3", "design", "p3"),
                   entry("Agent 5", "design", "p5")}},
      {"long and control-only names",
       R"({"agents": [{"name": ")" + name50 + R"(", "prompt": "a"},)"
       R"( {"name": "\u0001\u0007\u007f\u0085", "prompt": "b"}]})",
       std::vector{entry(std::string(40, 'n'), "design", "a"), entry("Agent 2", "design", "b")}},
      {"roles trimmed and lower-cased, design by default",
       R"({"agents": [{"role": "LAYOUT", "prompt": "a"}, {"role": " Other ", "prompt": "b"},)"
       R"( {"prompt": "c"}, {"role": "  ", "prompt": "d"}, {"role": 3, "prompt": "e"},)"
       R"( {"role": "ÉCLAIRAGE", "prompt": "f"}]})",
       std::vector{entry("Agent 1", "layout", "a"), entry("Agent 2", "other", "b"),
                   entry("Agent 3", "design", "c"), entry("Agent 4", "design", "d"),
                   entry("Agent 5", "design", "e"), entry("Agent 6", "éclairage", "f")}},
      {"regions clamped, checked and dropped",
       R"({"agents": [{"prompt": "a", "region": {"x": 60000, "y": 0, "w": 500, "h": 500}},)"
       R"( {"prompt": "b", "region": {"x": 0, "y": 0, "w": 119, "h": 500}},)"
       R"( {"prompt": "c", "region": {"x": 0, "y": 0, "w": "500", "h": 500}},)"
       R"( {"prompt": "d", "region": {"x": 0, "y": 0, "w": 1e39, "h": 500}},)"
       R"( {"prompt": "e", "region": {"x": 0, "y": 0, "w": 500}},)"
       R"( {"prompt": "f", "region": {"x": 49000, "y": -60000, "w": 5000, "h": 2e5}}]})",
       std::vector{entry("Agent 1", "design", "a"), entry("Agent 2", "design", "b"),
                   entry("Agent 3", "design", "c"), entry("Agent 4", "design", "d"),
                   entry("Agent 5", "design", "e"),
                   entry("Agent 6", "design", "f", Region{49000, -50000, 1000, 100000})}},
      {"no braces", "I could not plan this.", std::nullopt},
      {"closing before opening", "} nothing {", std::nullopt},
      {"agents is no array", R"({"agents": {"prompt": "a"}})", std::nullopt},
      {"no element survives", R"({"agents": [{"name": "x"}, {"prompt": ""}]})", std::nullopt},
      {"an empty list", R"({"agents": []})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_plan_json(c.reply), c.expected);
  }
}

TEST(ParsePlanJson, DeepOrOversizedRepliesHoldNoPlan) {
  for (const std::size_t levels : test::kDeepLevels) {
    SCOPED_TRACE(levels);
    const std::string deep =
        R"({"agents": [{"prompt": "a", "extra": )" + test::nested_objects(levels) + "}]}";
    EXPECT_EQ(parse_plan_json("plan: " + deep), std::nullopt);
  }
  const std::string plan = R"({"agents": [{"prompt": "a"}]})";
  std::string at_limit = plan + std::string(kMaxPlanReplyBytes - plan.size(), ' ');
  EXPECT_EQ(parse_plan_json(at_limit), (Plan{std::vector{entry("Agent 1", "design", "a")}}));
  at_limit.push_back(' ');
  EXPECT_EQ(parse_plan_json(at_limit), std::nullopt) << "one byte over the limit";
}

TEST(FallbackSplit, OneEntryPerRequestedPageInScopeOrder) {
  const auto explore = fallback_split(kExploreLooks, 5);
  ASSERT_EQ(explore.size(), 2U);
  EXPECT_EQ(explore[0], entry("Explore agent", "explore",
                              std::string(kExploreLooks) + ": " + std::string(role_focus("explore"))));
  EXPECT_EQ(explore[1], entry("Looks agent", "looks",
                              std::string(kExploreLooks) + ": " + std::string(role_focus("looks"))));
  EXPECT_EQ(fallback_split(kExploreLooks, 1), std::vector{explore[0]});
  EXPECT_EQ(fallback_split(kExploreLooks, 0), std::vector{explore[0]}) << "0 counts as 1";
  EXPECT_TRUE(fallback_split(kReadOnly, 5).empty());
}

TEST(ScopePlan, FitsThePlanToTheRequestedPages) {
  std::vector<PlanEntry> hundred;
  std::vector<std::string> first64;
  for (int i = 1; i <= 100; ++i) {
    hundred.push_back(entry("B" + std::to_string(i), "board"));
    if (i <= 64) first64.push_back("B" + std::to_string(i) + "/board");
  }
  struct Case {
    const char* name;
    std::string_view brief;
    std::vector<PlanEntry> entries;
    std::optional<std::uint32_t> count;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"layout becomes board, other is dropped", kBoard,
       {entry("O", "other"), entry("L", "layout")}, std::nullopt, {"L/board"}},
      {"design becomes board", kBoard, {entry("D", "design")}, std::nullopt, {"D/board"}},
      {"a team on one page keeps every board agent", kTeamBoard,
       {entry("A", "board"), entry("B", "layout"), entry("C", "design")}, std::nullopt,
       {"A/board", "B/board", "C/board"}},
      {"without team wording the first board agent only", kBoard,
       {entry("A", "board"), entry("B", "layout"), entry("C", "design")}, std::nullopt,
       {"A/board"}},
      {"an uncovered requested page is appended", kExploreLooks, {entry("Looker", "looks")},
       std::nullopt, {"Looker/looks", "Explore agent/explore"}},
      {"a page outside the scope is dropped and the page covered", kBoard,
       {entry("Looker", "looks")}, std::nullopt, {"Board agent/board"}},
      {"agent count 0 with two requested pages", kExploreLooks,
       {entry("X", "explore"), entry("L", "looks")}, 0U, {"X/explore", "L/looks"}},
      {"agent count 0 with one requested page", kTeamBoard,
       {entry("A", "board"), entry("B", "board")}, 0U, {"A/board"}},
      {"agent count 100", kTeamBoard, hundred, 100U, first64},
      {"no count: at most 64", kTeamBoard, hundred, std::nullopt, first64},
      {"nothing writable", kReadOnly, {entry("X", "explore")}, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<AgentSpec> team = scope_plan(c.entries, c.brief, c.count);
    EXPECT_EQ(names_and_roles(team), c.expected);
    for (std::size_t i = 0; i < team.size(); ++i) {
      EXPECT_EQ(team[i].id, agent_id(i + 1));
      EXPECT_EQ(team[i].color, agent_color(i + 1));
    }
  }
}

TEST(ScopePlan, PromptsCarryTheScopeRuleOrTheHandOff) {
  const Region region{0, 0, 800, 600};
  const auto looks = scope_plan({entry("Looker", "looks", "Make looks", region)}, kExploreLooks,
                                std::nullopt);
  ASSERT_EQ(looks.size(), 2U);
  EXPECT_EQ(looks[0].prompt, "Make looks" + rule_of(kExploreLooks));
  EXPECT_EQ(looks[0].region, region);
  EXPECT_EQ(looks[1].prompt,
            std::string(kExploreLooks) + ": " + std::string(role_focus("explore")))
      << "a covering entry has no scope rule";

  const auto pair = scope_plan({entry("Scout", "explore", "find refs")}, kExploreBoard, 1);
  ASSERT_EQ(pair.size(), 2U) << "raised to the two requested pages";
  for (const AgentSpec& agent : pair) {
    SCOPED_TRACE(agent.role);
    EXPECT_EQ(agent.prompt,
              "Your assigned work: " + std::string(role_focus(agent.role)) +
                  "\nExplore exclusively discovers and imports references; Board composes the "
                  "frame, layout, and requested notes from that handoff.\nShared user request "
                  "(other specialists own their part): " +
                  std::string(kExploreBoard) + rule_of(kExploreBoard));
  }
  EXPECT_EQ(names_and_roles(pair), (std::vector<std::string>{"Scout/explore", "Board agent/board"}));
}

TEST(PlannerSystemPrompt, NamesTheCapAndEndsWithTheRules) {
  const std::string prompt = planner_system_prompt(7);
  EXPECT_EQ(prompt.find("${"), std::string::npos);
  EXPECT_NE(prompt.find("Spawn every specialist the brief requires, up to 7: never beyond it"),
            std::string::npos);
  EXPECT_NE(prompt.find("\n\nReturn ONLY a JSON object, no prose:\n{\"agents\": [{\"name\""),
            std::string::npos);
  EXPECT_NE(prompt.find("\n\nRules:\n- Prefer surface roles"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with(
      "\n- Roles come from the work, not from job titles; reuse a role when two agents do the "
      "same kind of work."));
}

// A registered session of project p1 in the active organisation o1, a recording window, and
// every provider's address on the loopback fake.
class PlanAgentSpecsTest : public orchestrator::turn_test::TurnModelTest {
 protected:
  static constexpr std::uint64_t kGeneration = 7;

  void SetUp() override {
    TurnModelTest::SetUp();
    account_boundary::set_generation_for_testing(kGeneration);
    test::arrange_orgs("o1");
    settings({{"ai_provider", "openai"}, {"active_org_id", "o1"}});
    auto registration = design::register_session("ds-plan", "p1", kGeneration, "o1");
    ASSERT_TRUE(registration.has_value()) << registration.error().message();
    registration_.emplace(std::move(*registration));
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen("zorv://subagent-event", [this](std::string_view, std::string_view payload) {
      const std::lock_guard lock(mutex_);
      sent_.push_back(Json::parse(payload));
    });
    request_.app = &handle_;
    request_.provider = llm::Provider::OpenAI;
    request_.key = "sk-test";
    request_.session_id = "ds-plan";
    request_.project_id = "p1";
    request_.generation = kGeneration;
    request_.brief = std::string(kBoard);
    request_.cancel = std::make_shared<std::atomic<bool>>(false);
  }
  void TearDown() override {
    registration_.reset();
    TurnModelTest::TearDown();
  }

  static FakeResponse sse(const std::vector<std::string>& pieces, std::string tail = "[DONE]") {
    FakeResponse r;
    r.content_type = "text/event-stream";
    for (const std::string& piece : pieces) {
      const Json event = {{"choices", Json::array({{{"delta", {{"content", piece}}}}})}};
      r.body.push_back(BodyPiece{"data: " + event.dump() + "\n\n"});
    }
    r.body.push_back(BodyPiece{"data: " + tail + "\n\n"});
    return r;
  }
  std::vector<std::string> narration() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Json& e : sent_) {
      const Json& event = e.contains("event") ? e["event"] : e;
      if (event.value("kind", "") != "narration") continue;
      EXPECT_EQ(event.value("agentId", ""), "planner") << event.dump();
      out.push_back(event.value("delta", ""));
    }
    return out;
  }
  std::vector<Json> ledger() const {
    std::vector<Json> rows;
    std::ifstream in(root() / usage::kModelCallsFile, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      rows.push_back(Json::parse(text.substr(start, nl - start)));
    }
    return rows;
  }
  // The split by page for the brief at `cap`, scoped as planning scopes it.
  std::vector<AgentSpec> page_split() const {
    return scope_plan(fallback_split(request_.brief, kMaxSessionAgents), request_.brief,
                      request_.agent_count);
  }

  std::mutex mutex_;
  std::vector<Json> sent_;
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  shell::AppHandle handle_ = app_.handle();
  std::shared_ptr<shell::Window> window_;
  std::optional<design::SessionRegistration> registration_;
  PlanningRequest request_;
};

TEST_F(PlanAgentSpecsTest, SomeRequestsAreAnsweredWithoutAModelCall) {
  struct Case {
    const char* name;
    std::string brief;
    bool cancelled;
    std::string session;
    std::vector<std::string> team;  // when planning succeeds
    std::string error;              // otherwise
  };
  const std::vector<Case> cases = {
      {"explore then board without team wording", std::string(kExploreBoard), false, "ds-plan",
       {"Explore agent/explore", "Board agent/board"}, ""},
      {"nothing writable", std::string(kReadOnly), false, "ds-plan", {}, ""},
      {"a cancelled session", std::string(kBoard), true, "ds-plan", {},
       std::string(kCancelledBeforeAdmission)},
      {"an unregistered session, even cancelled", std::string(kBoard), true, "ds-other", {},
       "design session is no longer active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request_.brief = c.brief;
    request_.session_id = c.session;
    request_.cancel->store(c.cancelled);
    const auto team = plan_agent_specs(request_);
    if (c.error.empty()) {
      ASSERT_TRUE(team.has_value()) << team.error().message();
      EXPECT_EQ(names_and_roles(*team), c.team);
      for (const AgentSpec& agent : *team)
        EXPECT_TRUE(agent.prompt.starts_with("Your assigned work: ")) << agent.prompt;
    } else {
      ASSERT_FALSE(team.has_value());
      EXPECT_TRUE(team.error().is<app_error::Config>());
      EXPECT_EQ(team.error().message(), c.error);
    }
  }
  EXPECT_EQ(model_calls(), 0U);
  EXPECT_TRUE(ledger().empty());
}

TEST_F(PlanAgentSpecsTest, OneCallWithTheCutBriefAndTheSnapshotGivesTheScopedTeam) {
  request_.brief = std::string(kTeamBoard) + " " + std::string(4100, 'x');
  request_.agent_count = 3;
  request_.model_context.model = "openai/gpt-4o";
  const std::string plan =
      R"({"agents": [{"name": "Hero", "role": "layout", "prompt": "the hero"},)"
      R"( {"name": "Grid", "role": "board", "prompt": "the grid",)"
      R"( "region": {"x": 0, "y": 0, "w": 900, "h": 700}},)"
      R"( {"name": "Looks", "role": "looks", "prompt": "a look"}]})";
  srv.push(sse({"Sure, here is the team.\n", plan, "\nDone."}));

  const auto team = plan_agent_specs(request_);
  ASSERT_TRUE(team.has_value()) << team.error().message();
  const std::string rule = rule_of(request_.brief);
  const std::vector<AgentSpec> expected = {
      {"agent-1", "Hero", "board", "#8B5CF6", "the hero" + rule, std::nullopt},
      {"agent-2", "Grid", "board", "#3B82F6", "the grid" + rule, Region{0, 0, 900, 700}},
  };
  EXPECT_EQ(*team, expected);

  ASSERT_EQ(model_calls(), 1U);
  const Json body = Json::parse(srv.requests()[0].body);
  EXPECT_EQ(body["model"], "gpt-4o");
  EXPECT_NEAR(body["temperature"].get<double>(), 0.3, 1e-6);
  EXPECT_TRUE(!body.contains("tools") || body["tools"].empty()) << body.dump();
  const Json& messages = body["messages"];
  ASSERT_EQ(messages.size(), 2U) << messages.dump();
  EXPECT_EQ(messages[0]["content"], planner_system_prompt(3) + rule);
  EXPECT_EQ(messages[1]["role"], "user");
  EXPECT_EQ(messages[1]["content"],
            "Design brief:\n\n" + request_.brief.substr(0, 4000) +
                "\u2026\n\nCurrent board items (kind + rect, JSON):\n[]\nPlace board-agent "
                "regions clear of these items.");
  const std::vector<Json> rows = ledger();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["context"]["selected_model"], "openai/gpt-4o");
}

TEST_F(PlanAgentSpecsTest, NarrationGoesOutInOrderAndTheCallIsRecorded) {
  const std::string lead(150, 'a');
  const std::string more(100, 'b');
  const std::string plan = R"({"agents": [{"name": "Ada", "prompt": "board work"}]})";
  srv.push(sse({lead, more, plan}));
  const auto team = plan_agent_specs(request_);
  ASSERT_TRUE(team.has_value()) << team.error().message();
  EXPECT_EQ(names_and_roles(*team), std::vector<std::string>{"Ada/board"});

  // The clock stands still: the first batch goes out past 199 characters, the rest at the end.
  EXPECT_EQ(narration(), (std::vector<std::string>{lead + more, plan}));

  const std::vector<Json> rows = ledger();
  ASSERT_EQ(rows.size(), 1U);
  const Json& context = rows[0]["context"];
  EXPECT_EQ(context["purpose"], "team_planning");
  EXPECT_EQ(context["agent_id"], "planner");
  EXPECT_EQ(context["session_id"], "ds-plan");
  EXPECT_EQ(context["scope_id"], "p1");
  EXPECT_EQ(context["requested_model"],
            request_.model_context.route_model(request_.brief, request_.provider));
  EXPECT_EQ(rows[0]["outcome"], "completed");
}

TEST_F(PlanAgentSpecsTest, FailedCallsFallBackToThePageSplitOrFailOnConfiguration) {
  const std::string partial(50, 'p');
  struct Case {
    const char* name;
    FakeResponse reply;
    std::string outcome;
    std::string warning;                 // empty: no warning
    std::vector<std::string> narration;  // flushed, whatever the end
    bool fails;
  };
  const std::vector<Case> cases = {
      {"server error", FakeResponse::text(500, "boom"), "failed",
       "design session: planner call failed (", {}, false},
      {"stream error after some prose",
       sse({partial}, R"({"error": {"message": "overloaded"}})"), "failed",
       "design session: planner call failed (stream interrupted: provider stream error: overloaded), "
       "using role split",
       {partial}, false},
      {"a reply without a usable plan", sse({R"({"agents": []} {"x": 1})"}), "completed", "",
       {R"({"agents": []} {"x": 1})"}, false},
      {"rejected key", FakeResponse::text(401, R"({"error": "bad key"})"), "failed",
       "design session: provider pre-flight failed (Your API key was rejected (401).", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard lock(mutex_);
      sent_.clear();
    }
    std::filesystem::remove(root() / usage::kModelCallsFile);
    test::LogCapture log("zorv_lib::subagents", spdlog::level::warn);
    srv.push(c.reply);
    const auto team = plan_agent_specs(request_);
    if (c.fails) {
      ASSERT_FALSE(team.has_value());
      EXPECT_TRUE(team.error().is<app_error::Config>());
    } else {
      ASSERT_TRUE(team.has_value()) << team.error().message();
      EXPECT_EQ(*team, page_split());
    }
    if (c.warning.empty()) {
      EXPECT_EQ(log.text().find("design session:"), std::string::npos) << log.text();
    } else {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
    }
    EXPECT_EQ(narration(), c.narration);
    const std::vector<Json> rows = ledger();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0]["outcome"], c.outcome);
  }
}

TEST_F(PlanAgentSpecsTest, ACancelDuringTheCallIsRecordedAsCancelled) {
  const std::string plan = R"({"agents": [{"name": "Ada", "prompt": "board work"}]})";
  const std::shared_ptr<std::atomic<bool>> cancel = request_.cancel;
  srv.set_fallback([cancel, plan](const test::RecordedRequest&) {
    cancel->store(true);
    return sse({plan});
  });
  const auto team = plan_agent_specs(request_);
  ASSERT_TRUE(team.has_value()) << team.error().message();
  const std::vector<Json> rows = ledger();
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["outcome"], "cancelled");
}

}  // namespace
}  // namespace zorv::subagents
