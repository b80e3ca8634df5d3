/*
 * Checks how a tool call event becomes the JSON action shown for it. action_event parses the
 * event's arguments and result, hands them to the installed call classifier, and copies the
 * returned write flag, node ids, surface and item into the action. It then adds the positions of
 * those nodes from the board saved for the project that the call names. The classifier is shared
 * by the whole process, so the fixture clears it around each test, and a test installs its own
 * before building an action. Position tests must first create the project and save its notes.
 */
#include "agent/agent_stream.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "registry/projects.hpp"
#include "subagents/main_agent_classifier.hpp"
#include "support/temp_root.hpp"

namespace zorv::agent::agent_stream {
namespace {

using Json = nlohmann::json;

// The project's board: one 300 by 200 note at (10, 20) per id.
void save_notes(const std::string& project_id, std::initializer_list<const char*> ids) {
  types::Board board;
  for (const char* id : ids) {
    types::BoardItem item;
    item.id = id;
    item.kind = "note";
    // The notes share one place and size, so only the id tells their positions apart.
    item.x = 10;
    item.y = 20;
    item.w = 300;
    item.h = 200;
    board.items.push_back(item);
  }
  // The lookups under test receive only a project id and node ids, so the board has to be stored
  // before they run.
  board::save_board(project_id, board);
}

// No call classifier for the test's life: an earlier test of the process may have installed the
// application's own.
class AgentStream : public zorv::test::TempRootTest {
 protected:
  AgentStream() { set_call_classifier({}); }
  // Clearing again on the way out keeps a lambda installed by one test from being called in the
  // next, even when an assertion ends the test early.
  ~AgentStream() override { set_call_classifier({}); }
};

// One event goes through action_event three times: without a classifier, as a finished call with
// one, and as a running call. Each pass builds on the fields the previous one left, so the order
// of the blocks matters.
TEST_F(AgentStream, ActionEventFields) {
  chat::ToolCallEvent e;
  e.id = "c1";
  e.server = "zorv-design";
  e.tool = "get_node_info";
  e.args_summary = "args";
  e.status = "done";
  e.round = 2;
  e.args_full = R"({"filePath":"../../x","nodeId":"n1"})";
  e.result_full = "not json";
  e.result_summary = "result";
  e.duration_ms = 12;

  // Without a classifier the action still has an empty nodeIds and a false write flag, while
  // nodes, surface and itemId are left out rather than set to null.
  Json plain = action_event("ws", e, "Assistant");
  EXPECT_EQ(plain["nodeIds"], Json::array());
  EXPECT_EQ(plain["write"], false);
  EXPECT_EQ(plain["summary"], "result");
  EXPECT_EQ(plain["durationMs"], 12);
  EXPECT_EQ(plain["agent"], agent_json("Assistant"));
  EXPECT_FALSE(plain.contains("nodes") || plain.contains("surface") || plain.contains("itemId"));

  // A text that does not parse reaches the classifier as a null pointer, so a classifier must test
  // both pointers before it reads them.
  set_call_classifier([](const chat::ToolCallEvent&, const Json* args, const Json* result) {
    EXPECT_NE(args, nullptr);
    EXPECT_EQ(result, nullptr);  // the result does not parse
    return CallClass{false, {"n1"}, "looks", "look-1"};
  });
  Json classified = action_event("ws", e, "Assistant");
  EXPECT_EQ(classified["nodeIds"], Json::array({"n1"}));
  EXPECT_FALSE(classified.contains("nodes"));  // "../../x" reads nothing
  EXPECT_EQ(classified["surface"], "looks");
  EXPECT_EQ(classified["itemId"], "look-1");

  // A running call has no result summary or duration yet: the summary falls back to args_summary,
  // and durationMs is left out.
  e.status = "started";
  e.args_full = "{not json";
  e.result_summary.reset();
  e.duration_ms.reset();
  set_call_classifier([](const chat::ToolCallEvent&, const Json* args, const Json* result) {
    EXPECT_EQ(args, nullptr);
    EXPECT_EQ(result, nullptr);  // never read from a running call
    return CallClass{};
  });
  Json running = action_event("ws", e, "Assistant");
  EXPECT_EQ(running["summary"], "args");
  EXPECT_FALSE(running.contains("durationMs"));
}

TEST_F(AgentStream, PositionsNamesAndSettledStatus) {
  struct Case {
    std::string project;
    std::vector<std::string> ids;
  };
  // A path, an unknown project or an empty id list gives an empty list, not an error.
  for (const Case& c : {Case{"../../x", {"n1"}}, Case{"no-such-project", {"n1"}},
                        Case{"..", {"n1"}}, Case{"p", {}}})
    EXPECT_TRUE(node_positions(c.project, c.ids).empty()) << c.project;

  // A missing, blank or unknown name falls back to the same default.
  EXPECT_EQ(resolve_agent_name(std::nullopt), "Assistant");
  EXPECT_EQ(resolve_agent_name("  "), "Assistant");
  EXPECT_EQ(resolve_agent_name("no-such-persona"), "Assistant");

  // No error text means done. With an error text, the wording separates a stop by the user from a
  // failure.
  EXPECT_EQ(settled_status(std::nullopt), "done");
  EXPECT_EQ(settled_status("the turn was stopped by user"), "cancelled");
  EXPECT_EQ(settled_status("boom"), "error");
}

// The board is read only for a project the arguments or the workspace name by its id: a path in
// the arguments reads nothing, even beside a project whose board holds the node.
TEST_F(AgentStream, NodePositionsComeFromTheNamedProjectsBoardOnly) {
  const types::Project project = registry::create_project_inner("Launch", std::nullopt, false);
  save_notes(project.id, {"n1"});

  // The board stores whole numbers and this expects doubles, which nlohmann compares by value. Of
  // the two ids asked for, "gone" is not on the board and gets no entry, not even an empty one.
  const Json n1 = {{"id", "n1"}, {"x", 10.0}, {"y", 20.0}, {"w", 300.0}, {"h", 200.0}};
  EXPECT_EQ(node_positions(project.id, {"n1", "gone"}), std::vector<Json>{n1});

  // The ids are the same for every case, so the outcome depends only on how the project is named.
  set_call_classifier([](const chat::ToolCallEvent&, const Json*, const Json*) {
    return CallClass{false, {"n1", "gone"}, std::nullopt, std::nullopt};
  });
  chat::ToolCallEvent e;
  e.id = "c1";
  e.server = "zorv-design";
  e.tool = "get_node_info";
  e.status = "done";
  e.round = 1;
  struct Case {
    std::string workspace;
    std::string args;
    bool positions;
  };
  const std::string dotted = "../" + project.id;
  // A fileId in the arguments names the project even when the workspace is another one. Arguments
  // that do not parse leave the workspace to name it. A filePath that is present but unusable
  // blocks that fallback: the third case has the right workspace and still gets no positions.
  for (const Case& c : {Case{"ws", Json{{"fileId", project.id}}.dump(), true},
                        Case{project.id, "{not json", true},
                        Case{project.id, Json{{"filePath", "../../x"}}.dump(), false},
                        Case{"ws", Json{{"filePath", dotted}}.dump(), false},
                        Case{"ws", Json{{"projectId", "projects/" + project.id}}.dump(), false}}) {
    e.args_full = c.args;
    const Json action = action_event(c.workspace, e, "Assistant");
    // The ids are reported whether or not a position was found; only the nodes key depends on the
    // lookup.
    EXPECT_EQ(action["nodeIds"], Json::array({"n1", "gone"})) << c.args;
    if (c.positions) {
      EXPECT_EQ(action["nodes"], Json::array({n1})) << c.args;
    } else {
      EXPECT_FALSE(action.contains("nodes")) << c.args;
    }
  }
}

TEST_F(AgentStream, InstalledClassifierNamesTargetsPositionsAndItems) {
  const types::Project project = registry::create_project_inner("Launch", std::nullopt, false);
  save_notes(project.id, {"n1", "n2"});
  set_call_classifier(&subagents::main_agent_call_class);

  chat::ToolCallEvent e;
  e.id = "c1";
  e.server = "zorv-design";
  e.tool = "move_nodes";
  e.status = "done";
  // The arguments ask for x 5, yet the action below reports x 10, because positions come from the
  // saved board and this test moves nothing on it. The ids are collected from the entries of
  // moves.
  e.args_full = Json{{"fileId", project.id},
                     {"moves", Json::array({Json{{"nodeId", "n2"}, {"x", 5}}, Json{{"nodeId", "gone"}}})}}
                    .dump();
  e.result_full = R"({"moved":2})";
  const Json moved = action_event("ws", e, "Assistant");
  EXPECT_EQ(moved["write"], true);
  EXPECT_EQ(moved["nodeIds"], Json::array({"n2", "gone"}));
  EXPECT_EQ(moved["nodes"], Json::parse(R"([{"id":"n2","x":10.0,"y":20.0,"w":300.0,"h":200.0}])"));
  EXPECT_FALSE(moved.contains("surface"));

  e.tool = "get_node_info";
  e.status = "started";
  // The id "root" is dropped from the targets, so only n1 from nodeIds remains.
  e.args_full = Json{{"fileId", project.id}, {"nodeId", "root"}, {"nodeIds", Json::array({"n1"})}}.dump();
  const Json read = action_event("ws", e, "Assistant");
  EXPECT_EQ(read["write"], false);
  EXPECT_EQ(read["nodeIds"], Json::array({"n1"}));
  EXPECT_EQ(read["nodes"].size(), 1U);

  // The item comes from a finished call's result, else from its arguments.
  struct Case {
    std::string server, tool, status, args, result;
    std::optional<std::string> surface, item;
  };
  // The first two rows differ only in status: the finished call reports new.png, the running one
  // old.png. A result may also be wrapped in structuredContent. get_look returns no lookId, so L1
  // comes from its arguments. For add_memory the item joins kind and id, giving talent:t1.
  const Case cases[] = {
      {"zorv-media", "update_asset", "done", R"({"filename":"old.png"})", R"({"renamedTo":"new.png"})", "assets", "new.png"},
      {"zorv-media", "update_asset", "started", R"({"filename":"old.png"})", R"({"renamedTo":"new.png"})", "assets", "old.png"},
      {"zorv-media", "update_asset", "done", R"({"filename":"old.png"})", R"({"structuredContent":{"renamedTo":"s.png"}})", "assets", "s.png"},
      {"zorv-design", "get_look", "done", R"({"lookId":"L1"})", R"({"name":"x"})", "looks", "L1"},
      {"zorv-design", "create_look", "done", R"({"name":"x"})", R"({"lookId":"L2"})", "looks", "L2"},
      {"zorv-media", "add_memory", "done", R"({"entity":"e"})", R"({"entityId":"t1","kind":"talent"})", "brain", "talent:t1"},
      {"zorv-canvas", "add_note", "done", R"({"text":"x"})", R"({"nodeId":"n9"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.status);
    e.server = c.server;
    e.tool = c.tool;
    e.status = c.status;
    e.args_full = c.args;
    e.result_full = c.result;
    const Json action = action_event("ws", e, "Assistant");
    // A call without a surface or item must leave the key out, so presence is compared as well as
    // the value.
    EXPECT_EQ(action.contains("surface"), c.surface.has_value());
    if (c.surface) EXPECT_EQ(action["surface"], *c.surface);
    EXPECT_EQ(action.contains("itemId"), c.item.has_value());
    if (c.item) EXPECT_EQ(action["itemId"], *c.item);
  }
}

}  // namespace
}  // namespace zorv::agent::agent_stream
