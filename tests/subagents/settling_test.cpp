// Settling and verification: the verification text, idle agents, evidence and the nothing-
// produced flag on counts; verification against a real project; an agent's settling through the
// event path; the terminal sweep and the stopped summaries.
#include "subagents/settling.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/self_improve.hpp"
#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "support/board_files.hpp"
#include "design/design_session_registry.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "subagents/content_pipeline.hpp"
#include "subagents/session_events.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;

// Built from the position alone apart from the role, so two calls with the same arguments give
// equal specs and the tests can compare whole events.
AgentSpec settle_spec(std::size_t position, std::string role) {
  return AgentSpec{agent_id(position), "Agent " + std::to_string(position), std::move(role),
                   std::string(agent_color(position)), "task", std::nullopt};
}

// A reported state: `writes` writes and the created ids.
AgentRunState settled_state(std::size_t position, std::string role, std::string status,
                       std::uint32_t writes = 0, std::set<std::string> created = {},
                       std::set<std::string> touched = {}) {
  // Marked as reported, since verification treats agents that reported differently from silent
  // ones. tools_ok, rounds and the other counts keep their defaults until a test sets them.
  AgentRunState s;
  s.spec = settle_spec(position, std::move(role));
  s.status = std::move(status);
  s.summary = "summary " + std::to_string(position);
  s.writes = writes;
  s.created = std::move(created);
  s.touched = std::move(touched);
  s.reported = true;
  return s;
}

// Runs verification_of on plain numbers, with no project behind it. The cases cover the choice of
// summary, the agents listed as idle and the nothing-produced flag, which do not simply follow
// from one another.
TEST(SessionVerification, TextsIdleAgentsAndEvidence) {
  const SurfaceCounts none{};
  struct Case {
    const char* name;
    // The counts are given in the order board, shotlist, looks, planner, assets. The case with 1,
    // 2, 3, 4, 5 gives each surface its own number, so a swapped pair would show in the text.
    SurfaceCounts before;
    SurfaceCounts after;
    std::vector<AgentRunState> states;
    std::size_t gate_failures;
    std::string summary;
    std::vector<std::string> idle;
    bool nothing_produced;
  };
  // An agent without writes is not idle if it created something or its own surface grew. That is
  // why the second board agent passes while the planner agent, with no new posts, is listed. The
  // drop from 5 posts to 2 counts as no gain. With no reports at all the flag is set, yet the idle
  // list stays empty.
  const std::vector<Case> cases = {
      {"every reporting agent failed, though the board grew", none, {2, 0, 0, 0, 0},
       {settled_state(1, "board", "error"), settled_state(2, "looks", "error")}, 0,
       "The team could not finish the requested task.", {}, false},
      {"a board agent without writes is not idle while the board grew", none, {4, 0, 0, 0, 0},
       {settled_state(1, "board", "done", 2, {"a"}), settled_state(2, "board", "done"),
        settled_state(3, "looks", "done", 1)},
       0, "\nVerified: board +4 items", {}, false},
      {"a planner agent without writes or posts is idle", none, {4, 0, 0, 0, 0},
       {settled_state(1, "board", "done", 2, {"a"}), settled_state(2, "planner", "done"),
        settled_state(3, "looks", "done", 1)},
       0, "Warning: 1 of 3 agents produced no artifacts (board +4 items)", {"agent-2"}, false},
      {"gains in two surfaces", {1, 0, 2, 0, 0}, {4, 0, 3, 0, 0},
       {settled_state(1, "board", "done", 3)}, 0, "\nVerified: board +3 items, looks +1", {}, false},
      {"every surface in its order and unit", none, {1, 2, 3, 4, 5},
       {settled_state(1, "board", "done", 1)}, 0,
       "\nVerified: board +1 items, shotlist +2 shots, looks +3, planner +4 posts, assets +5 files",
       {}, false},
      {"one gate failure", none, none, {settled_state(1, "board", "done", 1)}, 1,
       "Verified: no new items on the board, looks, shotlist, or planner; 1 layout gate failure "
       "unresolved",
       {}, false},
      {"two gate failures", none, none, {settled_state(1, "board", "done", 1)}, 2,
       "Verified: no new items on the board, looks, shotlist, or planner; 2 layout gate failures "
       "unresolved",
       {}, false},
      {"nobody wrote and nothing grew", {3, 1, 1, 5, 1}, {3, 1, 1, 2, 1},
       {settled_state(1, "brain", "done")}, 0,
       "Warning: 1 of 1 agents produced no artifacts", {"agent-1"}, true},
      {"a created item alone counts as produced", none, none,
       {settled_state(1, "brain", "done", 0, {"x"})}, 0,
       "Verified: no new items on the board, looks, shotlist, or planner", {}, false},
      {"no agent reported", none, none, {}, 0,
       "Verified: no new items on the board, looks, shotlist, or planner", {}, true},
  };
  for (const Case& c : cases) {
    const SessionVerification v = verification_of(c.before, c.after, c.states, c.gate_failures);
    EXPECT_EQ(v.summary, c.summary) << c.name;
    EXPECT_EQ(v.idle_agents, c.idle) << c.name;
    EXPECT_EQ(v.nothing_produced, c.nothing_produced) << c.name;
  }

  // Fewer posts than before counts 0; an item two agents imported counts once.
  std::vector<AgentRunState> states = {settled_state(1, "explore", "done", 1, {}, {"i1", "i2"}),
                                       settled_state(2, "explore", "done", 1, {}, {"i2"})};
  // Brings in i3, which no other agent touched, so leaving out agents that did not report would
  // lower the imported total.
  AgentRunState silent = settled_state(3, "explore", "done", 0, {}, {"i3"});
  silent.reported = false;  // its imports count all the same
  states.push_back(silent);
  // The board grows from 10 to 12 and the assets from 1 to 3, giving 2 each. Shots stay at 4,
  // while looks and posts fall and so count 0. The agents touched i1, i2 and i3, so the imported
  // total is 3 and not 4.
  const SessionVerification v =
      verification_of({10, 4, 2, 6, 1}, {12, 4, 1, 3, 3}, states, 0);
  EXPECT_EQ(v.evidence, (SessionEvidence{2, 3, 0, 0, 0, 2}));
}

// Collects the session events that settle_agent sends through a real window, in the order they
// arrive. The tests read them by index, so that order is part of what is checked.
class SettleAgentTest : public test::OrgFixture {
 protected:
  SettleAgentTest() {
    arrange("o1");
    window_ = app_.create_window(shell::WindowConfig{});
    window_->listen("zorv://subagent-event", [this](std::string_view, std::string_view payload) {
      const std::lock_guard lock(mutex_);
      // Keeps only the inner event and drops the envelope around it, so it can be compared
      // directly with what the event builders return.
      sent_.push_back(Json::parse(payload)["event"]);
    });
  }
  std::vector<Json> sent() {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

  // Declared ahead of the application and window, so the lock and the list still exist while those
  // are destroyed and the listener stays valid.
  std::mutex mutex_;
  std::vector<Json> sent_;
  runtime::Runtime rt_{runtime::RuntimeOptions{1}};
  shell::Application app_{rt_};
  std::shared_ptr<shell::Window> window_;
};

// Settles a failed, a cancelled and a finished agent in turn. Each sends "agent-done" and then its
// task record, so the events of agent n are at 2n-2 and 2n-1, and six are expected.
TEST_F(SettleAgentTest, AnErrorReportSendsAgentDoneAFailedTaskRecordAndALesson) {
  auto session = design::register_session("ds-1", "p1", kGeneration, "o1");
  ASSERT_TRUE(session.has_value());
  AgentRunState state = settled_state(1, "board", "error", 3, {"a", "b", "c"});
  // One character over the limit, so the "agent-done" event carries 600 characters and an
  // ellipsis.
  state.summary = std::string(601, 'x');
  state.rounds = 4;
  state.tool_calls = 9;
  // Different from the planned progress of 2, so the test shows that completed calls are not used
  // when there is a plan.
  state.tools_ok = 5;
  state.elapsed_ms = 1234;
  // Shared by the three calls, each of which adds its agent's id. task_terminal_sweep takes a set
  // of this kind to skip agents that are already settled.
  std::set<std::string> emitted;
  settle_agent(app_.handle(), "p1", "ds-1", emitted, state, std::set<std::string>{"b", "c", "z"},
               kGeneration);
  AgentRunState cancelled = settled_state(2, "looks", "cancelled");
  settle_agent(app_.handle(), "p1", "ds-1", emitted, cancelled, std::nullopt, kGeneration);
  AgentRunState finished = settled_state(3, "looks", "done");
  // This agent has no plan, so its progress is the two completed calls with no planned number.
  finished.tools_ok = 2;
  settle_agent(app_.handle(), "p1", "ds-1", emitted, finished, std::nullopt, kGeneration);

  const auto out = sent();
  ASSERT_EQ(out.size(), 6u);
  const Json& done = out[0];
  EXPECT_EQ(done["kind"], "agent-done");
  EXPECT_EQ(done["agent"], agent_json(state.spec));
  EXPECT_EQ(done["status"], "error");
  EXPECT_EQ(done["summary"], std::string(600, 'x') + "\u2026");
  EXPECT_EQ(done["rounds"], 4);
  EXPECT_EQ(done["writes"], 3);
  EXPECT_EQ(done["durationMs"], 1234);
  // Each task record as the builder makes it, with the finish time the settling took.
  const auto task_record = [](const AgentRunState& st, const char* status, const Json& sent,
                              TaskProgress progress) {
    // The finish time is taken from the event itself, because the settling reads the clock and the
    // test cannot know the value. A missing time would become empty text on both sides, so a
    // separate check below makes sure it is not empty.
    TaskFields fields;
    fields.finished_at = sent["task"].value("finishedAt", "");
    fields.tool_calls = st.tool_calls;
    fields.outcome = st.summary;
    fields.progress = progress;
    return ev_task(st.spec, status, fields)["task"];
  };
  // The state's "error" becomes "failed" in the task record. Of the planned b, c and z, the agent
  // created b and c, which gives 2 of 3.
  EXPECT_EQ(out[1]["task"], task_record(state, "failed", out[1], {2, 3}));
  EXPECT_EQ(out[2]["status"], "cancelled");
  EXPECT_EQ(out[1]["kind"], "task");
  EXPECT_EQ(out[3]["task"], task_record(cancelled, "cancelled", out[3], {0, std::nullopt}));
  EXPECT_EQ(out[5]["task"], task_record(finished, "done", out[5], {2, std::nullopt}));
  EXPECT_FALSE(out[1]["task"]["finishedAt"].get<std::string>().empty());
  EXPECT_EQ(emitted, (std::set<std::string>{"agent-1", "agent-2", "agent-3"}));

  std::size_t lessons = 0;
  for (const auto& lesson : agent::self_improve::load_all()) {
    // Filtered by project and source, so lessons from elsewhere do not disturb the count.
    if (lesson.scope == "p1" && lesson.source == "agent") ++lessons;
  }
  EXPECT_EQ(lessons, 1u) << "only the failed agent leaves a lesson";
}

// Uses a stored board and real claims, so the counts and the layout gate are worked out from the
// project and not handed in as numbers.
TEST_F(SettleAgentTest, VerificationCountsTheProjectAndItsLayoutGate) {
  board::Board board;
  for (const char* id : {"photo-1", "photo-2"}) {
    board::BoardItem item;
    item.id = id;
    item.kind = "photo";
    item.src = std::string(id) + ".png";
    item.w = 100;
    item.h = 100;
    board.items.push_back(item);
  }
  (void)test::put_board("p1", board);
  const std::vector<AgentSpec> team = {settle_spec(1, "board")};
  ClaimRegistry claims;
  // The region and the claims belong to the same agent id as the team and the state. One of the
  // claimed ids, gone-1, is not on the board.
  claims.set_region("agent-1", Region{0, 0, 500, 500});
  (void)claims.try_claim("agent-1", {"photo-1", "gone-1"});
  const std::vector<AgentRunState> states = {settled_state(1, "board", "done", 2, {"photo-1"})};

  // The counts before are all zero, so both stored photos are gains, although the agent's state
  // lists only photo-1 as created. The gain comes from the project and not from what agents
  // report.
  const SessionVerification v = verify_session_outcome("p1", SurfaceCounts{}, states, claims, team);
  EXPECT_EQ(v.summary, "\nVerified: board +2 items; 1 layout gate failure unresolved");
  EXPECT_EQ(v.evidence.board_items, 2u);
  EXPECT_FALSE(v.nothing_produced);

}

// The flag tells whether the time limit ended the session; false means that the user stopped it.
TEST(SessionStoppedSummary, TheTimeLimitOrTheUser) {
  EXPECT_EQ(session_stopped_summary(true),
            "Design session stopped: the 2-hour time limit was reached.");
  EXPECT_EQ(session_stopped_summary(false), "Design session stopped by user.");
}

// Closes the task records of agents that did not settle. The flag chooses the status: false gives
// "failed" and true gives "cancelled". The outcome text is passed in by the caller.
TEST(TaskTerminalSweep, OneEventPerUnsettledAgentInTeamOrder) {
  const std::vector<AgentSpec> team = {settle_spec(1, "board"), settle_spec(2, "looks"), settle_spec(3, "planner")};
  // The sweep is given its time and does not read the clock, so whole events can be compared
  // exactly.
  const std::string at = "2026-12-20T01:00:00Z";
  const auto failed = task_terminal_sweep(team, {}, false, at, kFailedBeforeStart);
  ASSERT_EQ(failed.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Only the finish time and the outcome are set. An unsettled agent has no counts to give, so
    // progress and toolCalls must be absent and not zero.
    TaskFields fields;
    fields.finished_at = at;
    fields.outcome = std::string(kFailedBeforeStart);
    EXPECT_EQ(failed[i], ev_task(team[i], "failed", fields));
    EXPECT_FALSE(failed[i]["task"].contains("progress"));
    EXPECT_FALSE(failed[i]["task"].contains("toolCalls"));
  }
  // Agent 2 is already settled and is skipped, and the other two keep their team order.
  const auto cancelled = task_terminal_sweep(team, {"agent-2"}, true, at, kNoReportReached);
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[0]["task"]["id"], "agent-1");
  EXPECT_EQ(cancelled[1]["task"]["id"], "agent-3");
  EXPECT_EQ(cancelled[1]["task"]["status"], "cancelled");
  EXPECT_EQ(cancelled[1]["task"]["outcome"], std::string(kNoReportReached));
  // With the whole team settled there is nothing left to close, so no agent gets a second final
  // record.
  EXPECT_TRUE(task_terminal_sweep(team, {"agent-1", "agent-2", "agent-3"}, true, at, "x").empty());
}

}  // namespace
}  // namespace zorv::subagents
