// run_technique across kills: whichever durable step the process dies before, board.json reads
// as the board before the call or as the board with the whole technique on it, never with only some
// of the technique's nodes or wires.

#include "node_graph/run_technique.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "json/json.hpp"
#include "node_graph/board_run_fixture.hpp"
#include "store/account_boundary.hpp"
#include "support/crash_harness.hpp"

namespace zorv::node_graph {
namespace {

namespace fs = std::filesystem;

class RunTechniqueCrashTest : public board_run_test::BoardRunTest {};

TEST_F(RunTechniqueCrashTest, TheSaveLeavesTheOldBoardOrTheWholeTechnique) {
  const fs::path dir = registry::project_dir_path(project_);
  types::Board old;
  old.items.push_back({.id = "ph", .kind = "photo", .src = "a.png", .x = 0, .y = 0, .w = 100, .h = 100, .z = 1});
  zorv::test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(dir);
    fs::create_directories(dir / "images");
    std::ofstream(dir / "images" / "a.png") << "png";
    types::Board b = old;
    board::save_board(project_, b);
  };
  sweep.operation = [&] {
    const nlohmann::json args = {{"fileId", project_}, {"techniqueId", "contact-sheet"}, {"inputs", {{"Photo", "a.png"}}}};
    (void)h_run_technique(args, account_boundary::generation());
  };
  sweep.recover = [&](const zorv::test::CrashPoint&) { (void)board::load_board(project_); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const types::Board now = board::peek_board(project_);
    ASSERT_FALSE(now.items.empty());
    EXPECT_EQ(now.items[0].id, "ph");
    const bool is_old = now.items.size() == 1 && now.edges.empty();
    const bool is_new = now.items.size() == 4 && now.edges.size() == 2;
    EXPECT_TRUE(is_old || is_new) << zorv::json::to_pretty(now);
    if (at.completed) {
      ASSERT_TRUE(is_new);
      for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(now.items[i].node->state, "done") << i;
    }
  };
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 3u);
}

}  // namespace
}  // namespace zorv::node_graph
