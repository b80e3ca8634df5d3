// The board document on disk (round trip of every field, a missing file, a broken file that is
// never rewritten, mutation) and the bounds check of items.

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "support/rich_board.hpp"
#include "support/temp_root.hpp"

namespace zorv::board {
namespace {

std::string board_file_text(const std::filesystem::path& dir) {
  std::ifstream in(board_path(dir), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class BoardTest : public zorv::test::TempRootTest {};

TEST_F(BoardTest, RoundTripsEveryFieldAndMutates) {
  const auto dir = root() / "p";
  EXPECT_EQ(load_board(dir), Board{});
  std::filesystem::create_directories(dir);
  std::ofstream(board_path(dir), std::ios::binary) << zorv::test::kRichBoard;
  const Board rich = load_board(dir);
  ASSERT_EQ(rich.items.size(), 6u);
  // A scan hands on the same items in the same order.
  std::vector<BoardItem> scanned;
  EXPECT_EQ(scan_board(dir, [&](BoardItem&& item) { scanned.push_back(std::move(item)); }), 6u);
  EXPECT_EQ(scanned, rich.items);
  EXPECT_EQ(scan_board(root() / "none", [](BoardItem&&) {}), 0u) << "no file: the empty board";
  save_board(dir, rich);
  EXPECT_EQ(board_file_text(dir), zorv::test::kRichBoard);

  mutate_board(dir, [](Board& b) {
    b.items.pop_back();
    return true;
  });
  EXPECT_EQ(load_board(dir).items.size(), 5u);
  // A change that answers false writes nothing.
  const std::string before = board_file_text(dir);
  mutate_board(dir, [](Board& b) {
    b.items.clear();
    return false;
  });
  EXPECT_EQ(board_file_text(dir), before);
}

TEST_F(BoardTest, AnUnreadableFileIsAnErrorAndIsNotRewritten) {
  const auto dir = root() / "p";
  std::filesystem::create_directories(dir);
  const char* broken[] = {
      "{x",
      R"({"items":[]})",
      R"({"items":[{"id":"a","kind":"k","x":1e39,"y":0,"w":10,"h":10,"z":0}],"updated_at":""})",
      R"({"items":[{"id":"a","kind":"k","x":1,"y":0,"w":10,"h":10,"z":0},{"id":5}],"updated_at":""})",
      "{\"items\":[],\"updated_at\":\"\xff\"}",
  };
  for (const char* text : broken) {
    std::ofstream(board_path(dir), std::ios::binary | std::ios::trunc) << text;
    std::string load_error;
    try {
      (void)load_board(dir);
      ADD_FAILURE() << text;
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is<app_error::Json>()) << text;
      load_error = e.message();
    }
    // A scan refuses the same files with the same error, a bad item after good ones too.
    try {
      (void)scan_board(dir, [](BoardItem&&) {});
      ADD_FAILURE() << text;
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), load_error) << text;
    }
    EXPECT_THROW(mutate_board(dir, [](Board&) { return true; }), AppError);
    EXPECT_EQ(board_file_text(dir), text);
  }
}

std::string item_verdict(const BoardItem& item) {
  auto r = validate_item(item);
  if (r) return "ok";
  const auto* client = r.error().get<app_error::Client>();
  if (!client) return "not a client error";
  EXPECT_EQ(client->status, 400);
  return client->text;
}

TEST(ValidateItem, Bounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float x, y, w, h;
    const char* verdict;
  } cases[] = {
      {0, 0, 10, 10, "ok"},
      {-50000, 50000, 10000, 10000, "ok"},
      {50000, -50000, 10000, 10000, "ok"},
      {0, 0, 5, 100, "Item a has invalid dimensions: 5x100"},
      {0, 0, 100, 9.5f, "Item a has invalid dimensions: 100x9.5"},
      {0, 0, 10000.5f, 10, "Item a exceeds max dimensions: 10000.5x10"},
      {0, 0, 10, 1e20f, "Item a exceeds max dimensions: 10x100000000000000000000"},
      {-50000.5f, 0, 10, 10, "Item a has out-of-bounds position: (-50000.5, 0)"},
      {0, 50000.5f, 10, 10, "Item a has out-of-bounds position: (0, 50000.5)"},
      {0, -50001, 10, 10, "Item a has out-of-bounds position: (0, -50001)"},
      {0.25f, 0, 10, 10, "ok"},
      // NaN and infinities fail the check they reach, never pass it.
      {0, 0, nan, 10, "Item a has invalid dimensions: NaNx10"},
      {0, 0, 10, nan, "Item a has invalid dimensions: 10xNaN"},
      {0, 0, inf, 10, "Item a exceeds max dimensions: infx10"},
      {nan, 0, 10, 10, "Item a has out-of-bounds position: (NaN, 0)"},
      {0, nan, 10, 10, "Item a has out-of-bounds position: (0, NaN)"},
      {0, -inf, 10, 10, "Item a has out-of-bounds position: (0, -inf)"},
      // The first failing check wins.
      {90000, 0, 5, 20000, "Item a has invalid dimensions: 5x20000"},
      {90000, 0, 20000, 20, "Item a exceeds max dimensions: 20000x20"},
  };
  for (const auto& c : cases) {
    const BoardItem item{.id = "a", .kind = "note", .x = c.x, .y = c.y, .w = c.w, .h = c.h};
    EXPECT_EQ(item_verdict(item), c.verdict) << c.verdict;
  }
  BoardItem styled{.id = "a", .kind = "note", .x = 0, .y = 0, .w = 5, .h = 5};
  styled.presentation = types::BoardPresentation{.fontSize = 200};
  EXPECT_EQ(item_verdict(styled), "presentation.fontSize must be finite and in 8..=160");
}

}  // namespace
}  // namespace zorv::board
