// The stand-in board document: round trip, a missing file, a broken file, and mutation.

#include <fstream>

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "support/temp_root.hpp"

namespace zorv::board {
namespace {

class BoardTest : public zorv::test::TempRootTest {};

TEST_F(BoardTest, RoundTripsAndMutates) {
  const auto dir = root() / "p";
  EXPECT_EQ(load_board(dir), Board{});
  const Board b{{{.id = "i1", .kind = "photo", .src = "a.png", .status = "approved",
                  .client_pick = true, .version_group_id = "g1", .version_no = 2},
                 {.id = "n", .kind = "note", .text = "hello"}}};
  save_board(dir, b);
  EXPECT_EQ(load_board(dir), b);
  mutate_board(dir, [](Board& x) {
    x.items.pop_back();
    return true;
  });
  EXPECT_EQ(load_board(dir).items.size(), 1u);
}

TEST_F(BoardTest, ABrokenFileIsAnErrorAndIsNotRewritten) {
  const auto dir = root() / "p";
  std::filesystem::create_directories(dir);
  std::ofstream(board_path(dir)) << "{x";
  EXPECT_THROW(load_board(dir), AppError);
  EXPECT_THROW(mutate_board(dir, [](Board&) { return true; }), AppError);
  std::ifstream in(board_path(dir));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{x");
}

}  // namespace
}  // namespace zorv::board
