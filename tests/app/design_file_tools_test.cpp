// The file, guide, node-read and editor-state tools through mcp_call_tool_cmd: each one answers
// (none answers that its handler is not installed), and the session file that open_file sets is
// the one that the next calls without a file act on.
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "canvas_tools/canvas_handlers.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/command_harness.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

// Calls the tools the way the application does, through `mcp_call_tool_cmd`, on a board with a
// single note. The handlers and the session file are process-wide: the constructor installs the
// first and clears the second, and the destructor undoes both, so no test inherits an open file
// from another.
class DesignFileToolsTest : public test::OrgFixture {
 protected:
  DesignFileToolsTest() {
    arrange("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    canvas_tools::install_design_canvas_handlers();
    // Starting with no open file makes the session tests meaningful: whatever file a later call
    // acts on must have been set within the test.
    first_party_mcp::set_session_file(std::nullopt);
    board::Board b;
    // The note is given a size but no position, so it sits at the defaults; the duplicate test
    // counts its offset from there.
    b.items = {{.id = "n1", .kind = "note", .text = "hello", .w = 100, .h = 100}};
    test::put_board("p1", b);
  }
  ~DesignFileToolsTest() override {
    first_party_mcp::reset_handler_families();
    first_party_mcp::set_session_file(std::nullopt);
  }

  // Whether the tool failed, and its result text.
  std::pair<bool, std::string> call(const char* server, const char* tool, Json arguments) {
    // The current account generation goes with each call, read at the time of the call rather than
    // kept by the fixture.
    const auto a = harness_.call("mcp_call_tool_cmd",
                                 {{"serverId", server}, {"name", tool}, {"arguments", std::move(arguments)},
                                  {"expectedAccountGeneration", account_boundary::generation()}});
    EXPECT_TRUE(a.ok) << a.text;
    // There are two levels of failure. The command itself must succeed, which is checked above,
    // while a failing tool still answers normally and says so with `isError`; that one is left to
    // the caller to judge.
    return {a.value.value("isError", false), a.value["content"][0]["text"].get<std::string>()};
  }
  Json ok(const char* server, const char* tool, Json arguments) {
    auto [failed, text] = call(server, tool, std::move(arguments));
    EXPECT_FALSE(failed) << tool << ": " << text;
    // The text of a failed call is not parsed: the failure has been recorded, and the caller gets
    // a null value.
    return failed ? Json() : Json::parse(text);
  }

  test::CommandHarness harness_;
};

TEST_F(DesignFileToolsTest, EveryToolAnswers) {
  // Each tool is called with an empty object and no open file, which has to be enough for an
  // answer. A tool whose handler was not installed would fail here.
  const std::pair<const char*, const char*> tools[] = {
      {"zorv-design", "list_files"},       {"zorv-design", "get_basic_info"},
      {"zorv-design", "get_selection"},    {"zorv-design", "get_guide"},
      {"zorv-design", "get_children"},     {"zorv-design", "get_tree_summary"},
      {"zorv-design", "find_nodes"},       {"zorv-canvas", "get_editor_state"},
      {"zorv-canvas", "get_guidelines"},   {"zorv-canvas", "batch_get"},
  };
  for (const auto& [server, tool] : tools) {
    const auto [failed, text] = call(server, tool, Json::object());
    EXPECT_FALSE(failed) << tool << ": " << text;
  }
  // The guidelines read no argument.
  EXPECT_EQ(ok("zorv-canvas", "get_guidelines", {{"category", "style"}, {"name", "x"}})["guidelines"].size(), 8u);
}

TEST_F(DesignFileToolsTest, TheSessionFileSetByOpenFileIsUsedByTheNextCalls) {
  const std::string id = ok("zorv-design", "create_file", {{"name", "Fresh"}})["fileId"];
  // Opening the file makes it the session file, and the new board has no nodes yet.
  EXPECT_EQ(ok("zorv-design", "open_file", {{"fileId", id}})["nodeCount"], 0);
  // No `fileId` is given, so the answer shows which file the call fell back to.
  EXPECT_EQ(ok("zorv-design", "get_children", {{"nodeId", "root"}})["fileId"], id);
  // The canvas server sees the file that was opened through the design server; the two share one
  // session file.
  const Json state = ok("zorv-canvas", "get_editor_state", Json::object());
  EXPECT_EQ(state["activeFile"], id);
  EXPECT_EQ(state["activeFileName"], "Fresh");

  // Opening another file replaces the session file. The calls that follow find `n1`, which exists
  // only on the board of `p1`.
  EXPECT_EQ(ok("zorv-design", "open_file", {{"fileId", "p1"}})["kinds"], (Json{{"note", 1}}));
  EXPECT_EQ(ok("zorv-design", "get_node_info", {{"nodeId", "n1"}})["node"]["text"], "hello");
  EXPECT_EQ(ok("zorv-canvas", "batch_get", Json::object())["count"], 1);
  const auto [failed, text] = call("zorv-design", "get_node_info", {{"nodeId", "zz"}});
  EXPECT_TRUE(failed);
  // An unknown node is a failure of the tool, reported as JSON text with a message, and not a
  // failure of the command.
  EXPECT_EQ(Json::parse(text)["message"], "Node \"zz\" not found on the board of this file.") << text;
}

TEST_F(DesignFileToolsTest, NodeEditsThroughTheDispatcher) {
  // Only the horizontal offset is given, so the copy lands 40 to the right of the note and at the
  // same height. Its new id is answered under `to`, and the steps below need it.
  const Json copied = ok("zorv-design", "duplicate_nodes", {{"fileId", "p1"}, {"nodes", {{{"id", "n1"}, {"offsetX", 40}}}}});
  const std::string copy = copied["duplicated"][0]["to"];
  // Only `y` is sent. The copy must keep its `x`, which the check of 40 on the loaded board
  // confirms.
  EXPECT_EQ(ok("zorv-design", "move_nodes", {{"fileId", "p1"}, {"moves", {{{"nodeId", copy}, {"y", 300}}}}})["moved"], 1);
  EXPECT_EQ(ok("zorv-design", "set_text_content", {{"fileId", "p1"}, {"updates", {{{"nodeId", copy}, {"text", "copy"}}}}})["updated"], 1);
  EXPECT_EQ(ok("zorv-design", "rename_nodes", {{"fileId", "p1"}, {"updates", {{{"nodeId", "n1"}, {"name", "first"}}}}})["renamed"], 1);
  // With no nodes named, the release covers all of them.
  EXPECT_EQ(ok("zorv-design", "finish_working_on_nodes", {{"fileId", "p1"}})["released"], "all");
  // Loaded afresh from the store, so the checks see what the tools saved and not only what they
  // answered.
  const board::Board b = board::load_board("p1");
  ASSERT_EQ(b.items.size(), 2u);
  // A copy is placed after the existing items, so it is the second one.
  EXPECT_EQ(b.items[1].id, copy);
  EXPECT_EQ(float(b.items[1].x), 40.0f);
  EXPECT_EQ(float(b.items[1].y), 300.0f);
  EXPECT_EQ(ok("zorv-design", "delete_nodes", {{"fileId", "p1"}, {"nodeIds", {copy}}})["deleted"], 1);
  // A move may not combine `index` with a coordinate such as `x`; the tool refuses it instead of
  // picking one of the two.
  const auto [failed, text] = call("zorv-design", "move_nodes", {{"fileId", "p1"}, {"moves", {{{"nodeId", "n1"}, {"index", 0}, {"x", 1}}}}});
  EXPECT_TRUE(failed) << text;
}

}  // namespace
}  // namespace zorv::app
