// The board run tools through mcp_call_tool_cmd: cancel_board_render reaching only runs of the
// active organisation's projects, and the file-name stem of board_render_safe_name.

#include "node_graph/board_run_tools.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/design_tools_fixture.hpp"
#include "imagegen/render_runs.hpp"

namespace zorv::app {
namespace {

using Json = nlohmann::json;

class BoardRunToolsTest : public test::DesignToolsFixture {
 protected:
  Json tool(const std::string& name, Json args) { return canvas(name, std::move(args)); }
};

// A refusal and an unknown id give the same answer, cancelled false with the id repeated, so the
// caller cannot learn that a run of another organisation exists. The tokens are asked afterwards
// because the answers alone would not show a run that was cancelled anyway.
TEST_F(BoardRunToolsTest, CancelReachesOnlyRunsOfTheActiveOrganisationsProjects) {
  // p1 is in the active o1, p2 in o2, p3 in none.
  imagegen::RenderRun own = imagegen::register_render_run("run-own", "p1");
  imagegen::RenderRun other = imagegen::register_render_run("run-other", "p2");
  imagegen::RenderRun loose = imagegen::register_render_run("run-loose", "p3");
  imagegen::RenderRun gone = imagegen::register_render_run("run-gone", "p-deleted");
  struct Case {
    Json args;
    Json want;
  };
  // The rows run in order and the second depends on the first: run-own is cancelled once, with the
  // blanks around its id trimmed, and a repeat finds nothing to cancel. A blank runId falls back
  // to run_id, and a number is treated as no id at all.
  const std::vector<Case> cases = {
      {{{"runId", "  run-own "}}, {{"cancelled", true}, {"runId", "run-own"}}},
      {{{"runId", "run-own"}}, {{"cancelled", false}, {"runId", "run-own"}}},
      {{{"runId", "   "}, {"run_id", "run-other"}}, {{"cancelled", false}, {"runId", "run-other"}}},
      {{{"runId", "run-loose"}}, {{"cancelled", false}, {"runId", "run-loose"}}},
      {{{"runId", "run-gone"}}, {{"cancelled", false}, {"runId", "run-gone"}}},
      {{{"runId", "never-issued"}}, {{"cancelled", false}, {"runId", "never-issued"}}},
      {{{"runId", 5}}, {{"error", "cancel_board_render requires runId."}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool("cancel_board_render", c.args), c.want) << c.args.dump();
  EXPECT_TRUE(own.token().is_cancelled());
  for (const auto* run : {&other, &loose, &gone}) EXPECT_FALSE(run->token().is_cancelled()) << run->run_id();
  // Refused runs stay registered for a cancel that may reach them.
  EXPECT_TRUE(imagegen::cancel_render_run("run-other"));
}

TEST(BoardRenderSafeName, KeepsAsciiLettersDigitsAndHyphensOnly) {
  struct Case {
    std::string title, want;
  };
  // Each replaced character gives one underscore, however many bytes it has: the two-byte e-acute
  // and the four-byte emoji both become a single "_", as does the stray byte 0xFF. Runs are not
  // merged, so "../x" becomes "___x". Only the empty title falls back to "node". The literal
  // "a\xFF" "b" is split because the hex escape would otherwise swallow the b.
  const std::vector<Case> cases = {
      {"Hero shot #1", "Hero_shot__1"}, {"Caf\xC3\xA9", "Caf_"},    {"", "node"},
      {"___", "___"},                   {"a-b_c", "a-b_c"},         {"\xF0\x9F\x8E\xA8x", "_x"},
      {"a\xFF" "b", "a_b"},             {"../x", "___x"},
  };
  for (const auto& c : cases) EXPECT_EQ(node_graph::board_render_safe_name(c.title), c.want) << c.title;
}

}  // namespace
}  // namespace zorv::app
