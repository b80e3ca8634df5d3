// Design-session run computations: texts and pairs of the agents that reported, agents without
// artifacts against the surface counts, distinct touched items, planned names, the surface of a
// role and the tool set narrowed to a page scope.
#include "subagents/run_computations.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/page_scope.hpp"
#include "core/text.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;

// Feeds small hand-built teams, counts, names and tool sets to the run computations and compares
// the results with literal values. The agent cases build specs with spec(), turn them into states
// with initial_run_states, and mostly fold in reports from done() through absorb before asking for
// lines, pairs or ids. The other cases pass surface counts, JSON names or a tool set straight in.
// Each test builds its own data, so the tests do not depend on each other's order.
AgentSpec spec(std::string id, std::string name, std::string role) {
  AgentSpec s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.role = std::move(role);
  return s;
}

// Counters, flags and id sets keep their defaults, so a case sets just the fields it is about.
AgentReport done(std::string summary) {
  AgentReport r;
  r.status = "done";
  r.summary = std::move(summary);
  return r;
}

TEST(RunComputations, OnlyReportedAgentsGiveLinesAndPairs) {
  const std::vector<AgentSpec> team = {spec("agent-1", "Scout", "explore"),
                                       spec("agent-2", "Maker", " Design "),
                                       spec("agent-3", "Shots", "shotlist")};
  std::vector<AgentRunState> states = initial_run_states(team);
  ASSERT_EQ(states.size(), 3U);
  // A fresh state already reads "done", so the status alone cannot tell a finished agent from one
  // that has not reported. The reported flag carries that difference.
  for (const auto& s : states) {
    EXPECT_EQ(s.status, "done");
    EXPECT_FALSE(s.reported);
  }
  // The middle agent reports, so a result taken from the first or last state would show up as
  // wrong. The padding around the summary must be gone from the lines and pairs below.
  states[1].absorb(done("  Built the layout.  "), 10);

  EXPECT_EQ(summary_lines(states), "Maker: Built the layout.");
  EXPECT_EQ(learning_lines(states, std::nullopt), "Maker ( Design ): Built the layout.")
      << "the role as the plan recorded it";
  EXPECT_EQ(learning_lines(states, std::string("Looks coherent.")),
            "Maker ( Design ): Built the layout.\n\nReview: Looks coherent.");
  // Pairs are compacted: with one reporter, index 0 holds team[1], so a position in the pairs is
  // not a position in the team.
  const auto pairs = review_pairs(states);
  ASSERT_EQ(pairs.size(), 1U);
  EXPECT_EQ(pairs[0].first, team[1]);
  EXPECT_EQ(pairs[0].second.summary, "Built the layout.");
  EXPECT_TRUE(summary_lines(std::vector<AgentRunState>(initial_run_states(team))).empty());

  // A report with a blank summary still counts as a report. The agent gets its line and its pair,
  // with "Done." standing in for the text.
  states[2].absorb(done(""), 5);
  EXPECT_EQ(summary_lines(states), "Maker: Built the layout.\nShots: Done.");
  EXPECT_EQ(review_pairs(states)[1].second.summary, "Done.");
}

TEST(RunComputations, AgentsWithoutArtifacts) {
  const SurfaceCounts before{.board = 4, .shots = 2, .looks = 1, .posts = 0, .assets = 3};
  // grown raises looks from 1 to 2 and board from 4 to 5, so the same counts serve the looks agent
  // and the layout agent. fallen takes looks from 1 to 0.
  SurfaceCounts grown = before;
  grown.looks = 2;
  grown.board = 5;
  SurfaceCounts fallen = before;
  fallen.looks = 0;
  struct Row {
    const char* name;
    const char* role;
    const char* status;  // nullptr: never reported
    std::uint32_t writes;
    bool created;
    const SurfaceCounts* after;
    bool listed;
  };
  // An agent is listed when it reported "done", wrote nothing, created nothing and its own surface
  // did not grow; a fall counts as no growth. The explore row is listed even though other surfaces
  // grew, because that role has no surface whose growth could speak for it.
  const std::vector<Row> rows = {
      {"looks agent, looks grew", "looks", "done", 0, false, &grown, false},
      {"looks agent, looks unchanged", "looks", "done", 0, false, &before, true},
      {"looks agent, looks fell", " LOOKS ", "done", 0, false, &fallen, true},
      {"error never counted", "looks", "error", 0, false, &before, false},
      {"cancelled never counted", "looks", "cancelled", 0, false, &before, false},
      {"never reported", "looks", nullptr, 0, false, &before, false},
      {"a write", "looks", "done", 1, false, &before, false},
      {"a created item", "looks", "done", 0, true, &before, false},
      {"board agent, board grew", "layout", "done", 0, false, &grown, false},
      {"explore has no surface", "explore", "done", 0, false, &grown, true},
  };
  for (const auto& row : rows) {
    std::vector<AgentRunState> states = initial_run_states(std::vector{spec("a1", "A", row.role)});
    // Without absorb the state still reads "done" but reported stays false, which is what the
    // never reported row needs.
    if (row.status != nullptr) {
      AgentReport r = done("x");
      r.status = row.status;
      r.writes = row.writes;
      if (row.created) r.created = {"n1"};
      states[0].absorb(r, 0);
    }
    const auto ids = agents_without_artifacts(states, before, *row.after);
    EXPECT_EQ(ids, row.listed ? std::vector<std::string>{"a1"} : std::vector<std::string>{})
        << row.name;
  }
}

TEST(RunComputations, DistinctTouchedItemsCountEveryState) {
  std::vector<AgentRunState> states =
      initial_run_states(std::vector{spec("a1", "A", "explore"), spec("a2", "B", "board")});
  // The sets {item-1} and {item-1, item-2} hold three entries but two distinct items, so the
  // expected count is 2.
  AgentReport one = done("");
  one.touched = {"item-1"};
  AgentReport two = done("");
  two.touched = {"item-1", "item-2"};
  states[0].absorb(one, 0);
  states[1].touched = two.touched;  // unreported states count too
  EXPECT_EQ(distinct_touched_items(states), 2U);
  EXPECT_EQ(distinct_touched_items(std::vector<AgentRunState>{}), 0U);
}

TEST(RunComputations, PlannedNamesAreCleaned) {
  std::string long_accents;
  // 45 accents take 90 bytes. The name keeps 40 characters, which is why the expected value is the
  // first 80 bytes.
  for (int i = 0; i < 45; ++i) long_accents += "\u00e9";
  struct Row {
    Json value;
    std::size_t position;
    std::string expected;
  };
  // A value that is not text, or that is blank once cleaned, becomes "Agent " plus the position.
  // Controls vanish without leaving a gap, so the fifth row joins to "Mood". In the row for
  // position 6, ten controls go first, leaving 39 letters, two spaces and "b"; the cut at 40 keeps
  // one space, and the trim then removes it.
  const std::vector<Row> rows = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrs", 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"},
      {long_accents, 1, long_accents.substr(0, 80)},
      {"   \t\n\u0001\u007f\u0085  ", 1, "Agent 1"},
      {nullptr, 2, "Agent 2"},
      {7, 3, "Agent 3"},
      {Json::array({"x"}), 4, "Agent 4"},
      {"  Mo\u0007od\u009b Scout  ", 5, "Mood Scout"},
      // Dropped controls do not count towards the 40; the cut comes before the trim.
      {std::string(10, '\x01') + std::string(39, 'a') + "  b", 6, std::string(39, 'a')},
      {"\u00a0Caf\u00e9 \u2603\u3000", 7, "Caf\u00e9 \u2603"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sanitize_agent_name(row.value, row.position), row.expected) << row.value.dump();
  }
}

TEST(RunComputations, TheSurfaceOfARole) {
  // Every surface has a different count, so the returned number shows which field a role was
  // mapped to.
  const SurfaceCounts counts{.board = 1, .shots = 2, .looks = 3, .posts = 4, .assets = 5};
  struct Row {
    const char* role;
    std::optional<std::uint64_t> count;
  };
  const std::vector<Row> rows = {
      {"board", 1},     {"Design", 1},    {"", 1},          {" layout ", 1},
      {"other", 1},     {"looks", 3},     {" Looks\t", 3},  {"shotlist", 2},
      {"planner", 4},   {"assets", 5},    {"explore", std::nullopt},
      {"brain", std::nullopt},            {"review", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(counts.for_role(row.role), row.count) << row.role;
}

TEST(RunComputations, NarrowingToABoardOnlyScopeTakesTheDefinitionsAlong) {
  SharedTools tools;
  // Four of these seven should survive: the two node tools, the canvas note and the user's own
  // tool. The look, media and shot tools fall outside a board-only scope.
  const std::vector<std::pair<const char*, AgentToolTarget>> offered = {
      {"mcp__zorv-design__move_nodes", {"zorv-design", "move_nodes", "", std::nullopt, std::nullopt}},
      {"mcp__zorv-design__create_look", {"zorv-design", "create_look", "", std::nullopt, std::nullopt}},
      {"mcp__zorv-design__get_node_info", {"zorv-design", "get_node_info", "", std::nullopt, std::nullopt}},
      {"mcp__zorv-media__generate", {"zorv-media", "generate", "", std::nullopt, std::nullopt}},
      {"mcp__zorv-design__add_shots", {"zorv-design", "add_shots", "", std::nullopt, std::nullopt}},
      {"mcp__zorv-canvas__add_note", {"zorv-canvas", "add_note", "", std::nullopt, std::nullopt}},
      {"mcp__user__anything", {"user", "anything", "", std::nullopt, std::nullopt}},
  };
  // Each name goes into both the definition list and the target map, the pairing that narrowing
  // has to preserve.
  for (const auto& [name, target] : offered) {
    tools.tools.push_back(llm::ToolDef{name, "d", {}});
    tools.targets.emplace(name, target);
  }
  tools.explore_board_split = true;
  agent::PageScope scope;
  scope.pages = {"board"};
  scope.write_pages = {"board"};

  narrow_to_page_scope(tools, scope);

  std::vector<std::string> names;
  for (const auto& def : tools.tools) names.push_back(def.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__zorv-design__move_nodes",
                                             "mcp__zorv-design__get_node_info",
                                             "mcp__zorv-canvas__add_note", "mcp__user__anything"}));
  // Equal sizes together with a hit for each kept name show that no target outlives its
  // definition.
  EXPECT_EQ(tools.targets.size(), names.size());
  for (const auto& name : names) EXPECT_TRUE(tools.targets.contains(name)) << name;
  EXPECT_EQ(tools.targets.at("mcp__zorv-canvas__add_note").tool, "add_note");
  EXPECT_TRUE(tools.explore_board_split);
}

}  // namespace
}  // namespace zorv::subagents
