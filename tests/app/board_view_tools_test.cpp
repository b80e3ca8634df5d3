// The board views, style updates, notes, review threads and exports through mcp_call_tool_cmd
// (none answers that its handler is not installed), and update_styles racing node writes made
// through the sub-agents' scoped execution: both writers land, neither meets a stale save.
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "canvas_tools/canvas_handlers.hpp"
#include "canvas_tools/style_tools.hpp"
#include "core/cancel.hpp"
#include "store/account_boundary.hpp"
#include "subagents/scoped_exec.hpp"
#include "support/board_files.hpp"
#include "support/command_harness.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

// The canvas handlers and the session file are process-wide, so the constructor sets them and the
// destructor takes them back. Each test starts again from eight notes, n0 to n7, stacked 200 apart
// from y = 0 to y = 1400, which is where the counts 8 and 9 below come from.
class BoardViewToolsTest : public test::OrgFixture {
 protected:
  BoardViewToolsTest() {
    arrange("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    canvas_tools::install_design_canvas_handlers();
    first_party_mcp::set_session_file(std::nullopt);
    board::Board b;
    for (int i = 0; i < 8; ++i) {
      b.items.push_back({.id = "n" + std::to_string(i), .kind = "note", .x = 0, .y = float(i * 200),
                         .w = 100, .h = 100});
    }
    test::put_board("p1", b);
  }
  ~BoardViewToolsTest() override {
    first_party_mcp::reset_handler_families();
    first_party_mcp::set_session_file(std::nullopt);
  }

  // Two layers can fail: the command itself (a.ok) and the tool inside a successful command
  // (isError). The tool's answer is JSON packed as text in the first content entry, so it is
  // parsed a second time. After a tool error a null value is returned, because the error text has
  // already been reported.
  Json ok(const char* server, const char* tool, Json arguments) {
    const auto a = harness_.call("mcp_call_tool_cmd",
                                 {{"serverId", server}, {"name", tool}, {"arguments", std::move(arguments)},
                                  {"expectedAccountGeneration", account_boundary::generation()}});
    EXPECT_TRUE(a.ok) << a.text;
    const std::string text = a.value["content"][0]["text"].get<std::string>();
    EXPECT_FALSE(a.value.value("isError", false)) << tool << ": " << text;
    return a.value.value("isError", false) ? Json() : Json::parse(text);
  }

  test::CommandHarness harness_;
};

TEST_F(BoardViewToolsTest, EveryToolAnswersAndTheBoardHoldsTheChanges) {
  const Json note = ok("zorv-canvas", "add_note", {{"fileId", "p1"}, {"text", "Shortlist for the client call"}});
  // The id is made by the tool, so the later calls must take it from this answer.
  const std::string id = note["nodeId"];
  EXPECT_EQ(ok("zorv-design", "update_styles",
               {{"fileId", "p1"}, {"updates", {{{"nodeIds", {id, "n1"}}, {"styles", {{"backgroundColor", "#ffd"}}}}}}})["updated"],
            2);
  const Json jsx = ok("zorv-design", "get_jsx", {{"fileId", "p1"}, {"nodeId", id}});
  EXPECT_TRUE(jsx["jsx"].get<std::string>().ends_with(">\n  Shortlist for the client call\n</div>")) << jsx;
  // Eight notes from the fixture and the one just added.
  EXPECT_EQ(ok("zorv-canvas", "snapshot_layout", {{"fileId", "p1"}})["count"], 9);
  EXPECT_EQ(ok("zorv-design", "get_computed_styles", {{"fileId", "p1"}, {"nodeIds", {"n1"}}})["styles"]["n1"]["backgroundColor"],
            "#ffd");
  // The board is loaded from its file to show that the changes were stored and not merely
  // answered. A new note is appended, so it is the last item.
  const board::Board b = board::load_board("p1");
  ASSERT_EQ(b.items.size(), 9u);
  EXPECT_EQ(b.items.back().color.value_or(""), "#ffd");
  EXPECT_EQ(b.items.back().text.value_or(""), "Shortlist for the client call");
}

TEST_F(BoardViewToolsTest, ReviewAndExportToolsAnswer) {
  EXPECT_EQ(ok("zorv-design", "list_comment_threads", {{"fileId", "p1"}})["count"], 0);
  EXPECT_EQ(ok("zorv-design", "list_comment_thread_authors", {{"fileId", "p1"}})["count"], 0);
  // With no threads on the board the wait tool returns at once and says that it did not wait.
  EXPECT_EQ(ok("zorv-design", "wait_for_comment_threads", {{"fileId", "p1"}})["waited"], false);
  EXPECT_EQ(ok("zorv-canvas", "export_nodes", {{"fileId", "p1"}, {"nodeIds", {"n1"}}})["exported"].size(), 1u);
  EXPECT_EQ(ok("zorv-canvas", "export_html", {{"fileId", "p1"}})["nodeCount"], 8);
  // Called directly because ok() would count the tool error as a failure. The command must succeed
  // while the tool inside it reports the missing thread.
  const auto a = harness_.call("mcp_call_tool_cmd",
                               {{"serverId", "zorv-design"}, {"name", "get_comment_thread"},
                                {"arguments", {{"fileId", "p1"}, {"threadId", "t"}}},
                                {"expectedAccountGeneration", account_boundary::generation()}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(a.value.value("isError", false));
  EXPECT_EQ(Json::parse(a.value["content"][0]["text"].get<std::string>())["message"],
            "Comment thread \"t\" not found.");
}

// Both writers load and save the same board file but change different nodes: the thread moves n0
// and the main thread moves n1. A save made from an old copy would set the other node back to an
// earlier x, or be refused and show up in one of the error lists.
TEST_F(BoardViewToolsTest, UpdateStylesRacingScopedNodeWritesBothLand) {
  constexpr int kRounds = 10;
  // No lock is needed: only the thread writes this list, and it is read after the join.
  std::vector<std::string> failures;
  std::thread styles([&] {
    for (int r = 1; r <= kRounds; ++r) {
      // An exception leaving the thread's function would end the whole process, so errors are
      // collected and checked on the main thread.
      try {
        (void)canvas_tools::h_update_styles(
            {{"fileId", "p1"}, {"updates", {{{"nodeId", "n0"}, {"styles", {{"left", r}}}}}}});
      } catch (const AppError& e) {
        failures.push_back("update_styles: " + e.message());
      }
    }
  });
  std::vector<std::string> move_errors;
  const subagents::AgentToolTarget target{"zorv-design", "move_nodes", "", std::nullopt, std::nullopt};
  for (int r = 1; r <= kRounds; ++r) {
    // No fileId is given here. The project comes from the scope passed to the call, as it does for
    // a sub-agent.
    const Json args = {{"moves", {{{"nodeId", "n1"}, {"x", r * 10}}}}};
    const auto result = subagents::execute_agent_tool_scoped(
        llm::ToolCall{"c" + std::to_string(r), "mcp__zorv-design__move_nodes", types::FreeJson(args)}, target,
        "p1", account_boundary::generation(), std::nullopt, CancelToken::never());
    if (result.is_error) move_errors.push_back(result.text);
  }
  // The join must come before the checks, both for the failure list and for the last style write
  // to be on the board.
  styles.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(move_errors, std::vector<std::string>{});
  const board::Board b = board::load_board("p1");
  // Both nodes must show their last round: left = 10 has become x = 10 for n0, and 10 * 10 = 100
  // for n1.
  EXPECT_EQ(float(b.items[0].x), float(kRounds));
  EXPECT_EQ(float(b.items[1].x), float(kRounds * 10));
}

}  // namespace
}  // namespace zorv::app
