// Session stages against a recording runner over a temporary data root: which stages run for a
// team and with which task texts and round caps, the planned items after the skeleton, one
// repair run per gate failure, the reference handoff check, the review's fixes sent to the
// agents they name, and a cancel that ends the stages.
#include "subagents/session_stages.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "design/design_session_registry.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "subagents/roles.hpp"
#include "subagents/run_computations.hpp"
#include "support/board_files.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;

AgentSpec stage_agent(std::size_t position, std::string role) {
  return AgentSpec{agent_id(position), "Agent " + std::to_string(position), std::move(role),
                   std::string(agent_color(position)), "prompt " + std::to_string(position),
                   std::nullopt};
}

board::BoardItem stage_item(std::string id, float x, float y) {
  board::BoardItem i;
  i.id = std::move(id);
  i.kind = "note";
  i.text = "t";
  i.x = x;
  i.y = y;
  i.w = 100;
  i.h = 100;
  return i;
}

// One call of the runner as the stages made it.
struct StageRun {
  std::string agent;
  std::string task;
  std::uint32_t rounds = 0;
  bool has_note = false;
};

class SessionStagesTest : public test::OrgFixture {
 protected:
  SessionStagesTest() {
    arrange("o1");
    auto reg = design::register_session("ds-1", "p1", account_boundary::generation(), "o1");
    EXPECT_TRUE(reg.has_value());
    if (reg) registration_.emplace(std::move(*reg));
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen("zorv://subagent-event", [this](std::string_view, std::string_view payload) {
      const std::lock_guard lock(mu_);
      events_.push_back(Json::parse(payload)["event"]);
    });
    work_.wave.app = app_.handle();
    work_.wave.pool = &rt_.workers();
    work_.wave.session_id = "ds-1";
    work_.wave.project_id = "p1";
    work_.wave.generation = account_boundary::generation();
    work_.wave.claims = ClaimRegistry::make();
    work_.wave.cancel = std::make_shared<std::atomic<bool>>(false);
    work_.wave.expired = std::make_shared<std::atomic<bool>>(false);
    work_.wave.tools = std::make_shared<const SharedTools>();
    work_.brief = "build a moodboard on the board";
    work_.org_id = "o1";
    work_.runner = [this](const WorkerInputs& in) {
      AgentReport report;
      {
        const std::lock_guard lock(mu_);
        runs_.push_back({in.agent.id, in.task, in.round_limit, in.note.has_value()});
        if (const auto it = answers_.find(in.agent.id); it != answers_.end()) report = it->second;
      }
      if (report.status.empty()) report = AgentReport{"done", in.agent.name + " finished"};
      if (on_run_) on_run_(in);
      return report;
    };
  }

  void team(std::vector<AgentSpec> agents) {
    work_.team = std::move(agents);
    work_.states = initial_run_states(work_.team);
  }
  // A claim for the agent: its region and its frame, as placement leaves them.
  void claim(const std::string& agent, Region region, const std::string& frame) {
    work_.placement[agent] = PlacedClaim{frame, region};
    work_.wave.claims->set_region(agent, region);
    work_.wave.claims->add(agent, frame);
  }
  std::vector<StageRun> runs() {
    const std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<std::string> stage_events() {
    const std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Json& e : events_)
      if (e.value("kind", "") == "stage") out.push_back(e.value("stage", ""));
    return out;
  }
  std::vector<std::string> runs_of(std::string_view agent) {
    std::vector<std::string> out;
    for (const StageRun& r : runs())
      if (r.agent == agent) out.push_back(r.task);
    return out;
  }

  // Declared before the runtime whose tasks call the runner.
  std::mutex mu_;
  std::vector<StageRun> runs_;
  std::vector<Json> events_;
  std::map<std::string, AgentReport> answers_;
  std::function<void(const WorkerInputs&)> on_run_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
  std::optional<design::SessionRegistration> registration_;
  SessionWork work_;
};

TEST_F(SessionStagesTest, SkeletonRunsOnlyTheClaimedBoardAgentsThenEveryoneGetsContent) {
  // Frames that the skeleton agents keep inside their regions: no gate failure.
  board::Board b;
  b.items = {stage_item("f1", 0, 0), stage_item("n1", 50, 50), stage_item("far", 5000, 5000),
             stage_item("f3", 1000, 0)};
  test::put_board("p1", std::move(b));
  team({stage_agent(1, "board"), stage_agent(2, "looks"), stage_agent(3, "design")});
  claim("agent-1", Region{0, 0, 560, 640}, "f1");
  claim("agent-3", Region{1000, 0, 560, 640}, "f3");

  run_session_stages(work_);

  // Skeleton for the two claimed agents, content for all three, then the review (two agents
  // share the board).
  const auto all = runs();
  ASSERT_EQ(all.size(), 6U);
  EXPECT_EQ(all[5].agent, "reviewer");
  std::map<std::string, std::uint32_t> skeleton_rounds;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(all[i].task.find("WAVE 1 of 3 (SKELETON)"), std::string::npos);
    skeleton_rounds[all[i].agent] = all[i].rounds;
  }
  EXPECT_EQ(skeleton_rounds, (std::map<std::string, std::uint32_t>{{"agent-1", 60}, {"agent-3", 60}}));
  EXPECT_EQ(all[0].task.substr(0, all[0].task.find("\n\nWAVE")),
            task_wrapper(work_.team[all[0].agent == "agent-1" ? 0 : 2],
                         work_.wave.claims->claimed_by(all[0].agent)));
  // The content waves: board agents first (the pipeline's order), then looks.
  for (std::size_t i = 2; i < 5; ++i)
    EXPECT_EQ(all[i].task.find("WAVE 1 of 3"), std::string::npos) << all[i].agent;
  EXPECT_EQ(all[4].agent, "agent-2");
  EXPECT_EQ(all[4].rounds, content_round_cap("looks"));
  EXPECT_EQ(stage_events(), (std::vector<std::string>{"skeleton", "content", "refine"}));
  EXPECT_EQ(work_.planned, (PlannedItems{{"agent-1", {"f1", "n1"}}, {"agent-3", {"f3"}}}));
  for (const AgentRunState& s : work_.states) EXPECT_TRUE(s.reported) << s.spec.id;
}

TEST_F(SessionStagesTest, ExploreAndBoardTeamSkipsTheSkeletonAndTheHandoffCheckFollowsTheFlag) {
  for (const bool split : {true, false}) {
    SCOPED_TRACE(split);
    runs_.clear();
    events_.clear();
    SharedTools tools;
    tools.explore_board_split = split;
    work_.wave.tools = std::make_shared<const SharedTools>(tools);
    team({stage_agent(1, "explore"), stage_agent(2, "board")});
    work_.placement.clear();
    answers_["agent-1"] = AgentReport{"done", "found nothing worth pinning"};

    run_session_stages(work_);

    EXPECT_EQ(stage_events(), (std::vector<std::string>{"content"}));
    ASSERT_EQ(runs().size(), 2U);
    EXPECT_EQ(runs()[0].agent, "agent-1");  // explore's wave comes first
    const AgentRunState& explore = work_.states[0];
    EXPECT_EQ(explore.status, split ? "error" : "done");
    EXPECT_EQ(explore.summary,
              split ? std::string(kHandoffNotCompleted) : "found nothing worth pinning");
  }
}

TEST_F(SessionStagesTest, AGateFailureGivesTheAgentExactlyOneRepairRun) {
  // agent-2 claims an item that is not on the board: the gate reports it gone.
  team({stage_agent(1, "explore"), stage_agent(2, "board")});
  work_.wave.claims->set_region("agent-2", Region{0, 0, 560, 640});
  work_.wave.claims->add("agent-2", "gone-1");

  run_session_stages(work_);

  const auto tasks = runs_of("agent-2");
  ASSERT_EQ(tasks.size(), 2U);
  EXPECT_EQ(tasks[1],
            "Validation failed on your section: claimed node gone-1 is gone. Fix exactly that now: "
            "move or resize your own claimed nodes so every one has a real size and sits fully "
            "inside your region. Do not add content in this pass.");
  EXPECT_EQ(runs().back().rounds, kRepairRounds);
  EXPECT_EQ(runs_of("agent-1").size(), 1U);
}

TEST_F(SessionStagesTest, ReviewFixesGoToTheAgentsTheyNameInOneWave) {
  team({stage_agent(1, "board"), stage_agent(2, "board"), stage_agent(3, "looks")});
  answers_["reviewer"] = AgentReport{
      "done",
      R"(Here: {"summary":"Tighten the grid.","fixes":[{"agent":"agent-1","fix":"align the row"},)"
      R"({"agent":"agent-9","fix":"nobody"},{"agent":"Agent 3","fix":"warmer tones"}]})"};

  run_session_stages(work_);

  // No agent holds a claim, so there is no skeleton stage.
  EXPECT_EQ(stage_events(), (std::vector<std::string>{"content", "refine"}));
  EXPECT_EQ(work_.review, "Tighten the grid.");
  std::vector<StageRun> fixes;
  for (const StageRun& r : runs())
    if (r.task.find("FINAL WAVE (REFINE)") != std::string::npos) fixes.push_back(r);
  ASSERT_EQ(fixes.size(), 2U);
  std::map<std::string, std::string> by_agent;
  for (const StageRun& r : fixes) {
    EXPECT_EQ(r.rounds, kFixRounds);
    by_agent[r.agent] = r.task;
  }
  ASSERT_TRUE(by_agent.contains("agent-1") && by_agent.contains("agent-3"));
  EXPECT_EQ(by_agent["agent-3"], fix_task(work_.team[2], {}, "warmer tones"));
  std::vector<std::uint32_t> reviewer_rounds;
  for (const StageRun& r : runs())
    if (r.agent == "reviewer") reviewer_rounds.push_back(r.rounds);
  EXPECT_EQ(reviewer_rounds, std::vector<std::uint32_t>{kReviewRounds});
}

TEST_F(SessionStagesTest, AReviewThatDidNotFinishLeavesNoMessageAndNoFixes) {
  team({stage_agent(1, "looks"), stage_agent(2, "looks")});
  work_.review = "from an earlier pass";
  answers_["reviewer"] = AgentReport{"error", R"({"summary":"s","fixes":[{"agent":"agent-1","fix":"f"}]})"};

  run_session_stages(work_);

  EXPECT_EQ(work_.review, std::nullopt);
  EXPECT_EQ(runs().size(), 3U);  // two content runs and the review
}

TEST_F(SessionStagesTest, CancelDuringTheContentStageSkipsTheRestTheGateAndTheReview) {
  // Three waves (explore, board, looks); the first cancels the session.
  team({stage_agent(1, "explore"), stage_agent(2, "board"), stage_agent(3, "board"),
        stage_agent(4, "looks")});
  board::Board b;
  b.items = {stage_item("f2", 0, 0)};
  test::put_board("p1", std::move(b));
  claim("agent-2", Region{0, 0, 560, 640}, "f2");
  on_run_ = [this](const WorkerInputs& in) {
    if (in.task.find("WAVE 1 of 3") == std::string::npos && in.agent.id == "agent-1")
      work_.wave.cancel->store(true);
  };

  run_session_stages(work_);

  std::vector<std::string> content;
  for (const StageRun& r : runs())
    if (r.task.find("WAVE 1 of 3") == std::string::npos) content.push_back(r.agent);
  EXPECT_EQ(content, std::vector<std::string>{"agent-1"});
  EXPECT_EQ(stage_events(), (std::vector<std::string>{"skeleton", "content"}));
  EXPECT_EQ(work_.review, std::nullopt);
}

TEST(SnapshotPlannedItems, ItemsInsideEachRegionWithHalfAUnitToSpare) {
  const auto registry = ClaimRegistry::make();
  registry->set_region("agent-1", Region{0, 0, 100, 100});
  const std::vector<board::BoardItem> items = {stage_item("in", 0, 0), stage_item("edge", 0.5F, -0.5F),
                                               stage_item("out", 0.6F, 0)};
  const std::vector<AgentSpec> team = {stage_agent(1, "board"), stage_agent(2, "board")};
  EXPECT_EQ(snapshot_planned_items(items, *registry, team),
            (PlannedItems{{"agent-1", {"edge", "in"}}}));
}

}  // namespace
}  // namespace zorv::subagents
