// A board run's finishing writes killed at every durable step: the rendered images stored, the
// node states persisted and the run recorded. Afterwards the board and the run history read,
// and every stored image is whole.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "board_run_fixture.hpp"
#include "store/fsutil.hpp"
#include "support/crash_harness.hpp"
#include "workflows/workflow_runs.hpp"

namespace zorv::node_graph::board_run_test {
namespace {

class BoardRunCrashTest : public BoardRunTest {};

TEST_F(BoardRunCrashTest, FinishingAWalkLeavesReadableDocumentsAndWholeImages) {
  const std::string png = imagegen::test::png_bytes();
  const std::string jpeg = imagegen::test::jpeg_bytes();
  const auto dir = registry::project_dir_path(project_);
  imagegen::EngineOutput output;
  output.outputs = {{"a.png", {png.begin(), png.end()}}, {"b.jpg", {jpeg.begin(), jpeg.end()}}};
  auto steps = std::vector<BoardRunStep>{{generation("g"), {}}};
  const auto ctx = make_agent_run_ctx("g", steps, std::nullopt, {});

  zorv::test::CrashSweep sweep;
  // Clears the project back to one generation node with no images and no run history, so files
  // left by an earlier run can neither satisfy the checks nor spoil them.
  sweep.setup = [&] {
    std::filesystem::remove_all(dir / "images");
    std::filesystem::create_directories(dir / "images");
    // Matching on the prefix takes the history file together with any sibling whose name begins
    // the same way.
    for (const auto& f : std::filesystem::directory_iterator(dir))
      if (f.path().filename().string().starts_with("workflow-runs.json")) std::filesystem::remove(f.path());
    types::Board board;
    board.items = {generation("g")};
    zorv::test::put_board(project_, std::move(board));
  };
  sweep.operation = [&] {
    // Read once and handed to all three writes, so they are all held against the same account
    // state.
    const auto generation_now = account_boundary::generation();
    BoardRunOutcome outcome;
    // Storing comes first because the later writes need its result: the returned names go into the
    // outcome, and the node state points at the first of them. A kill after this call can leave
    // images that no node mentions yet.
    const auto names = finish_board_generation(project_, "g", "openai:gpt-image-2", output, generation_now);
    outcome.outputs.emplace_back("g", names);
    outcome.nodes.push_back({"g", names.front(), "done"});
    persist_board_run(project_, outcome, generation_now);
    record_agent_run(project_, ctx, outcome, "ok", std::nullopt, generation_now);
  };
  // Loading the board is the whole recovery step. The value is dropped because the check loads it
  // again.
  sweep.recover = [&](const zorv::test::CrashPoint&) { (void)board::load_board(project_); };
  sweep.check = [&](const zorv::test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const auto board = board::load_board(project_);
    // The single item put by the setup has to survive a kill at whichever step, and items[0] is
    // read further down.
    ASSERT_EQ(board.items.size(), 1u);
    EXPECT_NO_THROW((void)workflows::load_store(project_));
    std::size_t images = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir / "images")) {
      const auto name = f.path().filename().string();
      // A kill in the middle of an atomic write may leave its temporary file behind with partial
      // bytes. That is not a stored image, so it is neither compared nor counted.
      if (fsutil::is_atomic_write_temp(name)) continue;
      std::ifstream in(f.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Compared with the complete bodies, so a file holding only the first part of either one
      // fails.
      EXPECT_TRUE(bytes == png || bytes == jpeg) << name << " is cut";
      ++images;
    }
    // Only a run that got to its end owes both images, the done state and the history entry. After
    // an earlier kill fewer images are acceptable, provided those present are whole.
    if (at.completed) {
      EXPECT_EQ(images, 2u);
      EXPECT_EQ(board.items[0].node->state, "done");
      EXPECT_EQ(workflows::list_runs(project_, std::nullopt).at(0).status, "ok");
    }
  };
  // Demands at least 5, so a sweep that hardly ran cannot pass merely because its checks were
  // never reached.
  EXPECT_GT(zorv::test::run_crash_sweep(sweep), 4u);
}

}  // namespace
}  // namespace zorv::node_graph::board_run_test
