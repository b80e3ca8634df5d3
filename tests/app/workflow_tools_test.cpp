// The workflow template and run history tools through mcp_call_tool_cmd: argument fallbacks, the
// byte caps that refuse before the store writes, template versions and the history limits.

#include "node_graph/workflow_tools.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/design_tools_fixture.hpp"
#include "registry/projects.hpp"
#include "workflows/workflow_runs.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

// Drives the workflow template and run history tools by name with JSON arguments and checks the
// JSON they answer, errors included. The short helpers build a board first: node() creates a node
// and hands back its id, wire() joins an image output to an image input, and the tests then save
// those ids as a template. Runs are appended straight to the store and read back through the tool.
// Nodes have to exist before they are wired or saved. The work happens in project p1, whose
// template file tells whether a refused call wrote something.
class WorkflowToolsTest : public test::DesignToolsFixture {
 protected:
  Json tool(const std::string& name, Json args) { return canvas(name, std::move(args)); }
  // A result without an error key gives an empty string, so a call that wrongly succeeds fails the
  // text search in the refusal test.
  static std::string error_of(const Json& result) { return result.value("error", ""); }
  std::string node(const Json& args) { return tool("create_board_node", args)["nodeId"]; }
  void wire(const std::string& from, const std::string& to) {
    tool("add_board_edge", {{"from", from}, {"fromPort", "out:image"}, {"to", to}, {"toPort", "in:image"}});
  }
  static std::filesystem::path templates_file() {
    return registry::project_dir_path("p1") / "workflow-templates.json";
  }
};

TEST_F(WorkflowToolsTest, TemplateArgumentsAreCheckedInOrderAndRefusalsWriteNothing) {
  const std::string gen = node({{"nodeKind", "generation"}});
  struct Case {
    Json args;
    std::string want;
  };
  // The long texts sit one byte over the caps of 240 and 1024. A list holding no string, such as
  // [5, true], counts as no ids at all. The last message has two spaces before the id because the
  // id was sent with a leading one.
  const std::vector<Case> cases = {
      {{{"name", "   "}, {"nodeIds", {gen}}}, "save_workflow_template requires name."},
      {{{"name", 7}, {"nodeIds", {gen}}}, "save_workflow_template requires name."},
      {{{"name", "Flow"}, {"nodeIds", {5, true}}},
       "save_workflow_template requires nodeIds - the workflow node ids to capture (batch_get to discover)."},
      {{{"name", "Flow"}, {"nodeIds", Json::array()}, {"node_ids", "x"}},
       "save_workflow_template requires nodeIds - the workflow node ids to capture (batch_get to discover)."},
      {{{"name", std::string(241, 'n')}, {"nodeIds", {gen}}}, "name exceeds the 240-byte cap."},
      {{{"name", "Flow"}, {"nodeIds", {gen}}, {"description", std::string(1025, 'd')}},
       "description exceeds the 1024-byte cap."},
      {{{"name", "Flow"}, {"nodeIds", {gen}}, {"category", std::string(1025, 'c')}},
       "category exceeds the 1024-byte cap."},
      // The ids reach the store untrimmed, and the store refuses what is not a node.
      {{{"name", "Flow"}, {"nodeIds", {" " + gen}}}, "These ids are not workflow nodes on the board:  " + gen + "."},
  };
  for (const auto& c : cases) {
    EXPECT_NE(error_of(tool("save_workflow_template", c.args)).find(c.want), std::string::npos) << c.args.dump();
    // A stored template would fail this for the rows after it too, so the save that succeeds has
    // to come after the loop.
    EXPECT_FALSE(std::filesystem::exists(templates_file())) << c.args.dump();
  }
  // At the caps exactly, and with the node ids only under node_ids.
  const Json saved = tool("save_workflow_template", {{"name", "  " + std::string(240, 'n') + " "},
                                                     {"nodeIds", Json::array()},
                                                     {"node_ids", {gen}},
                                                     {"description", std::string(1024, 'd')},
                                                     {"category", std::string(1024, 'c')}});
  // 243 bytes were sent, 2 + 240 + 1, so the blanks are trimmed before the cap is applied.
  EXPECT_EQ(saved.value("name", ""), std::string(240, 'n')) << saved.dump();
  EXPECT_EQ(saved["nodeCount"], 1);
}

TEST_F(WorkflowToolsTest, TemplateVersionsCountUpAndKeepTheNewestTen) {
  const std::string in = node({{"nodeKind", "input"}});
  const std::string gen = node({{"nodeKind", "generation"}});
  const std::string out = node({{"nodeKind", "output"}});
  wire(in, gen);
  wire(gen, out);

  // Only gen and out are captured: the edge from in to gen has an end outside and is dropped,
  // while gen to out stays.
  const Json first = tool("save_workflow_template", {{"name", "Hero"}, {"nodeIds", {gen, out}}});
  // templateId is copied from the result itself, so its value is free while the other keys are
  // fixed.
  EXPECT_EQ(first, (Json{{"droppedEdges", 1},
                         {"edgeCount", 1},
                         {"fileId", "p1"},
                         {"name", "Hero"},
                         {"nodeCount", 2},
                         {"note", "Saved as a new custom workflow - it now appears in the canvas \"Insert "
                                  "workflow\u2026\" menu."},
                         {"templateId", first["templateId"]},
                         {"version", 1},
                         {"versionsKept", 1}}));
  // "hero" finds "Hero", since names match without regard to case. With all three nodes captured,
  // both edges are kept.
  const Json second = tool("save_workflow_template", {{"name", "hero"}, {"nodeIds", {in, gen, out}}});
  EXPECT_EQ(second["templateId"], first["templateId"]);
  EXPECT_EQ(second["version"], 2);
  EXPECT_EQ(second["versionsKept"], 2);
  EXPECT_EQ(second["edgeCount"], 2);
  EXPECT_EQ(second["droppedEdges"], 0);
  EXPECT_EQ(second["note"], "Saved over the existing name as a new version; prior versions are kept (bounded to "
                            "the last 10) and the insert menu uses the latest.");
  Json last;
  // Nine more saves, 3 to 11, after the two above: the version number goes on to 11 though only
  // ten are kept.
  for (int i = 3; i <= 11; ++i) last = tool("save_workflow_template", {{"name", "Hero"}, {"nodeIds", {gen}}});
  EXPECT_EQ(last["version"], 11);
  EXPECT_EQ(last["versionsKept"], 10);
}

TEST_F(WorkflowToolsTest, RunHistoryLimitsTakeOnlyWholeNonNegativeNumbers) {
  EXPECT_EQ(tool("list_workflow_runs", Json::object()),
            (Json{{"count", 0}, {"fileId", "p1"}, {"runs", Json::array()}}));
  // One run more than the largest count listed, so the row asking for 500 shows the cap of 100.
  for (int i = 0; i < 101; ++i) {
    auto run = workflows::WorkflowRun::make("agent", "2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z", 1000);
    run.id = "r" + std::to_string(i);
    workflows::append_run("p1", std::move(run), nullptr);
  }
  struct Case {
    Json limit;  // null: not given
    int count;
  };
  // 0 is raised to 1 and 500 lowered to 100. A negative number, a string, a list, a boolean or a
  // float falls back to 50, even 10.0, which is whole but stored as a float.
  const std::vector<Case> cases = {
      {nullptr, 50}, {0, 1},        {7, 7},    {100, 100}, {500, 100}, {-5, 50},
      {"20", 50},    {10.0, 50},    {1e2, 50}, {true, 50}, {Json::array({3}), 50},
  };
  for (const auto& c : cases) {
    Json args = Json::object();
    if (!c.limit.is_null()) args["limit"] = c.limit;
    const Json r = tool("list_workflow_runs", args);
    EXPECT_EQ(r["count"], c.count) << c.limit.dump();
    EXPECT_EQ(r["runs"].size(), static_cast<std::size_t>(c.count)) << c.limit.dump();
  }
  // The runs all carry the same times, so r100 coming first rests on the order they were appended
  // in.
  const Json newest = tool("list_workflow_runs", {{"limit", 1}})["runs"][0];
  EXPECT_EQ(newest["id"], "r100");
  EXPECT_EQ(newest["trigger"], "agent");
  EXPECT_FALSE(newest.contains("agent_name")) << newest.dump();
}

}  // namespace
}  // namespace zorv::app
