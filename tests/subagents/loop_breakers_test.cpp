// Loop breakers: round signatures and their counts, and scripted runs of rounds through
// gate_round: repeats, Explore stalls, read streaks with and without the project read recovery,
// and rounds whose names do not resolve.
#include "subagents/loop_breakers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "types/free_json.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;
using Decision = RoundGate::Decision;

// Sets only the server and the tool. The other string stays empty and both optionals stay unset,
// so the routes built here differ from one another in nothing but that pair and their key.
AgentToolTarget target_of(std::string server, std::string tool) {
  return AgentToolTarget{std::move(server), std::move(tool), "", std::nullopt, std::nullopt};
}

// Offered under their bare names, as a role's routes resolve them by tool name.
const AgentToolTargets& routes() {
  // Built by the lambda on the first call and then shared by reference. It is const, so no test
  // can alter the routes another test sees.
  static const AgentToolTargets targets = [] {
    AgentToolTargets t;
    for (const char* tool : {"move_nodes", "get_node_info", "render_look", "get_children"}) {
      t.emplace(tool, target_of("zorv-design", tool));
    }
    for (const char* tool : {"explore_search", "explore_deal", "explore_get",
                             "explore_send_to_board", "inspo_send_to_board", "list_clients"}) {
      t.emplace(tool, target_of("zorv-media", tool));
    }
    t.emplace("batch_get", target_of("zorv-canvas", "batch_get"));
    // The one key that differs from its target's tool name. The target borrows get_node_info from
    // the design server but sits on user-server, so a check that looks at the tool name without
    // the server would wrongly take it for a built-in read.
    t.emplace("user_read", target_of("user-server", "get_node_info"));
    return t;
  }();
  return targets;
}

// The braces evaluate their members from left to right, so the id is built from the name before
// the name is moved away. With parentheses that order would not be guaranteed. Two calls of the
// same tool share an id.
llm::ToolCall tool_call(std::string name, Json args) {
  return llm::ToolCall{"call-" + name, std::move(name), types::FreeJson(std::move(args))};
}

// One round and what the gate must answer to it. The streak flag is compared on each step, so
// leaving it false is itself an expectation.
struct Step {
  std::vector<llm::ToolCall> calls;
  Decision expected;
  bool read_streak_only = false;
};

Step runs(std::vector<llm::ToolCall> calls) { return {std::move(calls), Decision::run}; }
// Pass streak_only as true when the streak of plain reads is what stops the round. Repeats and
// Explore stalls expect false, even though a stall shares the stop_reads decision.
Step stops(std::vector<llm::ToolCall> calls, Decision d, bool streak_only = false) {
  return {std::move(calls), d, streak_only};
}
// The number goes into the arguments ("red 1", "red 2"), so rounds with different numbers have
// different signatures and the repeat breaker stays out of the stall scripts. read_node does the
// same for the read streak.
llm::ToolCall search_query(int n) { return tool_call("explore_search", {{"query", "red " + std::to_string(n)}}); }
llm::ToolCall read_node(int n) { return tool_call("get_node_info", {{"nodeId", "n" + std::to_string(n)}}); }

// Steps run in order against one state, so each expectation depends on all rounds before it in the
// same script.
struct Script {
  const char* name;
  std::vector<Step> steps;
  bool recovery_armed = false;
};

TEST(LoopBreakers, ScriptedRoundsThroughTheGate) {
  // The two moves differ only in x, 10 against 11, which is enough to make the signatures differ.
  const Json move_a = {{"moves", Json::array({Json{{"nodeId", "n1"}, {"x", 10}}})}};
  const Json move_b = {{"moves", Json::array({Json{{"nodeId", "n1"}, {"x", 11}}})}};
  const Json info = {{"nodeId", "n1"}};
  const Json look = {{"lookId", "l1"}};
  const auto handoff = tool_call("explore_send_to_board", {{"ids", Json::array({"e1"})}});
  const auto unknown = tool_call("no_such_tool", Json::object());

  // The scripts encode three limits. An identical round stops at its second occurrence, or at its
  // third when all its calls are built-in reads or render_look. Plain reads stop at the third
  // round in a row, or the fourth with a recovery. Explore searches stop at the fifth: four
  // searches bring the stall to 4, explore_get leaves it at 4, and the next search makes 5. A
  // round with an unresolved name leaves both counts alone, so after reads 1 and 2 and such a
  // round, the next read is the third and stops.
  const std::vector<Script> scripts = {
      {"two identical move_nodes rounds",
       {runs({tool_call("move_nodes", move_a)}), stops({tool_call("move_nodes", move_a)}, Decision::stop_repeated),
        stops({tool_call("move_nodes", move_a)}, Decision::stop_repeated)}},
      {"one character of difference is another round",
       {runs({tool_call("move_nodes", move_a)}), runs({tool_call("move_nodes", move_b)}),
        stops({tool_call("move_nodes", move_b)}, Decision::stop_repeated)}},
      {"three identical get_node_info rounds: the repeat wins over the streak",
       {runs({tool_call("get_node_info", info)}), runs({tool_call("get_node_info", info)}),
        stops({tool_call("get_node_info", info)}, Decision::stop_repeated)}},
      {"render_look with get_node_info may come three times",
       {runs({tool_call("render_look", look), tool_call("get_node_info", info)}),
        runs({tool_call("render_look", look), tool_call("get_node_info", info)}),
        stops({tool_call("render_look", look), tool_call("get_node_info", info)}, Decision::stop_repeated)}},
      {"render_look with move_nodes only twice",
       {runs({tool_call("render_look", look), tool_call("move_nodes", move_a)}),
        stops({tool_call("render_look", look), tool_call("move_nodes", move_a)}, Decision::stop_repeated)}},
      {"a user server's tool of a read-only name is no built-in read",
       {runs({tool_call("user_read", info)}), stops({tool_call("user_read", info)}, Decision::stop_repeated)}},
      {"five explore_search rounds stall",
       {runs({search_query(1)}), runs({search_query(2)}), runs({search_query(3)}), runs({search_query(4)}),
        stops({search_query(5)}, Decision::stop_reads)}},
      {"four, a hand-off, four more: the count starts again",
       {runs({search_query(1)}), runs({search_query(2)}), runs({search_query(3)}), runs({search_query(4)}), runs({handoff}),
        runs({search_query(5)}), runs({search_query(6)}), runs({search_query(7)}), runs({search_query(8)}),
        stops({search_query(9)}, Decision::stop_reads)}},
      {"explore_get alone neither counts nor resets the stall",
       {runs({search_query(1)}), runs({search_query(2)}), runs({search_query(3)}), runs({search_query(4)}),
        runs({tool_call("explore_get", {{"id", "e1"}})}), stops({search_query(5)}, Decision::stop_reads)}},
      {"explore_get resets the read streak",
       {runs({read_node(1)}), runs({read_node(2)}), runs({tool_call("explore_get", {{"id", "e1"}})}), runs({read_node(3)}),
        runs({read_node(4)}), stops({read_node(5)}, Decision::stop_reads, true)}},
      {"three read rounds without a recovery",
       {runs({read_node(1)}), runs({read_node(2), tool_call("batch_get", {{"ids", Json::array({"n2"})}})}),
        stops({read_node(3)}, Decision::stop_reads, true)}},
      {"three read rounds with a granted recovery, and a fourth after it",
       {runs({read_node(1)}), runs({read_node(2)}), runs({read_node(3)}), stops({read_node(4)}, Decision::stop_reads, true)},
       true},
      {"a write ends the read streak",
       {runs({read_node(1)}), runs({read_node(2)}), runs({tool_call("move_nodes", move_a)}), runs({read_node(3)}),
        runs({read_node(4)})}},
      {"an unresolved name skips the stall count",
       {runs({search_query(1)}), runs({search_query(2)}), runs({search_query(3)}), runs({search_query(4)}),
        runs({search_query(5), unknown}), stops({search_query(6)}, Decision::stop_reads)}},
      {"an unresolved name skips the read streak",
       {runs({read_node(1)}), runs({read_node(2)}), runs({read_node(3), unknown}),
        stops({read_node(4)}, Decision::stop_reads, true)}},
  };

  for (const auto& script : scripts) {
    // A fresh state for each script, because counts, seen rounds and the recovery all carry over
    // from round to round.
    LoopBreakerState state;
    state.recovery.armed = script.recovery_armed;
    // The loop goes on after a stop, which lets the first script check that a third identical
    // round is stopped as well.
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
      const Step& step = script.steps[i];
      const RoundGate gate = gate_round(state, step.calls, routes(), "p1");
      EXPECT_EQ(gate.decision, step.expected) << script.name << ", round " << i + 1;
      EXPECT_EQ(gate.read_streak_only, step.read_streak_only) << script.name << ", round " << i + 1;
    }
    // Identical rounds share an entry, so the size can fall below the number of rounds but must
    // not exceed it.
    EXPECT_LE(state.seen.size(), script.steps.size()) << "one entry per round at most";
  }
}

// Two reads bring the streak to the edge, so the third read round is the first that needs the
// recovery. The refused round in between shows that a stop does not clear the streak: the next
// read still needs the recovery and takes it.
TEST(LoopBreakers, TheRecoveryIsSpentOnlyWhenTheStreakWouldStop) {
  LoopBreakerState state;
  state.recovery.armed = true;
  EXPECT_EQ(gate_round(state, {read_node(1)}, routes(), "p1").decision, Decision::run);
  EXPECT_EQ(gate_round(state, {read_node(2)}, routes(), "p1").decision, Decision::run);
  EXPECT_FALSE(state.recovery.used) << "rounds below the streak limit keep it";
  // A read that names another project is not granted, and the recovery stays for a later one.
  EXPECT_EQ(gate_round(state, {tool_call("get_node_info", {{"nodeId", "n9"}, {"projectId", "p2"}})},
                       routes(), "p1"),
            (RoundGate{Decision::stop_reads, true}));
  EXPECT_FALSE(state.recovery.used);
  // This read names no project, so the recovery applies to it. The round runs, and the recovery is
  // marked as used.
  EXPECT_EQ(gate_round(state, {read_node(3)}, routes(), "p1").decision, Decision::run);
  EXPECT_TRUE(state.recovery.used);
}

TEST(LoopBreakers, TheLimitOfARound) {
  struct Row {
    std::vector<const char*> tools;
    std::uint32_t limit;
  };
  // A limit of 3 means the third identical round is the one stopped. One write or one unresolved
  // name pulls the whole round down to 2, and an empty round gets 2 as well.
  const std::vector<Row> rows = {
      {{}, 2},
      {{"get_node_info", "batch_get", "explore_search"}, 3},
      {{"render_look", "get_node_info"}, 3},
      {{"render_look", "move_nodes"}, 2},
      {{"get_node_info", "no_such_tool"}, 2},
      {{"inspo_send_to_board"}, 2},
  };
  for (const auto& row : rows) {
    std::vector<llm::ToolCall> calls;
    // Empty arguments will do, since the rows differ only in their tool names.
    for (const char* tool : row.tools) calls.push_back(tool_call(tool, Json::object()));
    EXPECT_EQ(identical_round_limit(calls, routes()), row.limit) << testing::PrintToString(row.tools);
  }
}

TEST(LoopBreakers, SignaturesIgnoreMemberOrderButNotCallOrder) {
  // Members are swapped at both levels, while the array [1,"z"] keeps its order. nlohmann::json
  // objects iterate in key order by default, so both texts parse to equal values.
  const Json ab = Json::parse(R"({"a":1,"b":{"y":2,"x":[1,"z"]}})");
  const Json ba = Json::parse(R"({"b":{"x":[1,"z"],"y":2},"a":1})");
  const auto sig = round_signature({tool_call("t", ab), tool_call("u", Json::object())});
  EXPECT_EQ(sig, round_signature({tool_call("t", ba), tool_call("u", Json::object())}));
  // Pins the stored text itself: compact, with keys sorted inside nested objects too, so x comes
  // before y.
  EXPECT_EQ(sig.pairs().front().second, R"({"a":1,"b":{"x":[1,"z"],"y":2}})");
  EXPECT_FALSE(sig == round_signature({tool_call("u", Json::object()), tool_call("t", ab)}));
  EXPECT_FALSE(sig == round_signature({tool_call("t", ab)}));
  // The name as the model sent it, not the route it resolves to.
  EXPECT_FALSE(round_signature({tool_call("move_nodes", ab)}) ==
               round_signature({tool_call("mcp__zorv-design__move_nodes", ab)}));

  // The limit is passed in here, so the repeat count is tested apart from the rule that picks 2 or
  // 3.
  SeenRounds seen;
  EXPECT_FALSE(repeated_tool_round(seen, {tool_call("t", ab)}, 2)) << "the first occurrence";
  EXPECT_TRUE(repeated_tool_round(seen, {tool_call("t", ba)}, 2)) << "the second, members reordered";
  EXPECT_EQ(seen.size(), 1U);
}

TEST(LoopBreakers, ExploreRoundsByPairs) {
  using P = RoundPairs;
  EXPECT_TRUE(is_explore_read_round(P{{"zorv-media", "explore_get"}}));
  // search_brain may accompany an Explore read without spoiling the round, whereas the design read
  // two lines down does spoil it.
  EXPECT_TRUE(is_explore_read_round(P{{"zorv-media", "explore_search"}, {"zorv-media", "search_brain"}}));
  EXPECT_FALSE(is_explore_read_round(P{{"zorv-media", "list_clients"}})) << "no Explore search";
  EXPECT_FALSE(is_explore_read_round(P{{"zorv-media", "explore_search"}, {"zorv-design", "get_node_info"}}));
  EXPECT_FALSE(is_explore_read_round(P{{"other", "explore_search"}}));
  EXPECT_FALSE(is_explore_read_round(P{}));

  // Starts at the largest 32-bit value. A plain increment would wrap to 0 and silently restart the
  // stall count.
  std::uint32_t stall = 0xFFFF'FFFFU;
  EXPECT_TRUE(explore_stall(stall, P{{"zorv-media", "explore_deal"}}));
  EXPECT_EQ(stall, 0xFFFF'FFFFU) << "saturates";
  // An empty round reports no stall even though the count is far past its limit, so the answer
  // comes from the round as well as from the count.
  EXPECT_FALSE(explore_stall(stall, P{}));
  EXPECT_EQ(stall, 0xFFFF'FFFFU) << "no pairs leave it";
  // A hand-off is recognised by its tool name alone.
  EXPECT_FALSE(explore_stall(stall, P{{"some-server", "inspo_send_to_board"}}));
  EXPECT_EQ(stall, 0U);
}

// Only the lengths are pinned, so rewording a message without changing its length still passes.
TEST(LoopBreakers, TheMessagesHaveTheirLengths) {
  EXPECT_EQ(text::char_count(kRepeatedRoundMessage), 110U);
  EXPECT_EQ(text::char_count(kNoProgressMessage), 79U);
}

}  // namespace
}  // namespace zorv::subagents
