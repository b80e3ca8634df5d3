// The asset commands that rewrite a project's board keep every field of every record: a rich
// board comes out of a rename, an import and a delete with only the intended fields changed,
// byte for byte; an unreadable board.json is never rewritten.

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "platform/shell.hpp"
#include "registry/assets_delete.hpp"
#include "registry/assets_import.hpp"
#include "registry/assets_rename.hpp"
#include "registry/sidecars.hpp"
#include "registry_test_util.hpp"
#include "support/rich_board.hpp"

namespace zorv::registry {
namespace {

using test::StoreTest;

// `text` with `from` (which occurs exactly once) replaced by `to`.
std::string move_over_replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class BoardMoveOverTest : public StoreTest {
 protected:
  void SetUp() override {
    Registry r;
    r.orgs.push_back(org("o1"));
    r.projects.push_back(project("p1", "One", "o1"));
    put(r);
    write_text(images() / "chair.png", "v1");
    write_text(board::board_path(dir()), zorv::test::kRichBoard);
    shell::forget_picked_files();
  }
  void TearDown() override { shell::forget_picked_files(); }

  fs::path dir() const { return root() / "projects" / "p1"; }
  fs::path images() const { return dir() / "images"; }
  std::string board_text() const { return read_text(board::board_path(dir())); }
  std::string picked(const std::string& name) const {
    const fs::path path = root() / "outside" / name;
    write_text(path, "v2");
    shell::remember_picked_files(std::vector<std::string>{path.string()});
    return path.string();
  }
};

TEST_F(BoardMoveOverTest, ARichBoardKeepsEveryOtherField) {
  const std::string rich = zorv::test::kRichBoard;
  const std::string photo = R"("src": "chair.png")";

  EXPECT_EQ(rename_asset("p1", "chair.png", "sofa"), "sofa.png");
  EXPECT_EQ(board_text(), move_over_replaced(rich, photo, R"("src": "sofa.png")"));

  rename_board_photo("p1", "p1", "chair");
  EXPECT_EQ(board_text(), rich);
  rename_board_photo("p1", "t1", "Summer");
  EXPECT_EQ(board_text(),
            move_over_replaced(rich, R"("text": "Moodboard été 🌞")", R"("text": "Summer")"));
  rename_board_photo("p1", "t1", "Moodboard été 🌞");
  EXPECT_EQ(board_text(), rich);

  // A new version stack: the photo of chair.png joins it as version 1.
  const types::AssetEntry v2 = import_asset_version("p1", "chair.png", picked("chair-2.png"));
  const std::string stack = v2.version_group_id.value_or("");
  ASSERT_EQ(stack.size(), 36u);
  EXPECT_EQ(board_text(),
            move_over_replaced(
                move_over_replaced(rich, R"("version_group_id": "stack-1")",
                                   R"("version_group_id": ")" + stack + "\""),
                R"("version_no": 2)", R"("version_no": 1)"));

  write_text(board::board_path(dir()), rich);
  delete_project_asset("p1", "chair.png");
  const auto begin = rich.find("    {\n      \"id\": \"p1\"");
  const auto end = rich.find("    },\n", begin) + 7;
  ASSERT_NE(begin, std::string::npos);
  EXPECT_EQ(board_text(), rich.substr(0, begin) + rich.substr(end));
}

TEST_F(BoardMoveOverTest, DeletingTheFileOfANodeDropsItsEdges) {
  std::string rich = move_over_replaced(zorv::test::kRichBoard, R"("id": "tr1",
      "kind": "node",
      "src": null)",
                                        R"("id": "tr1",
      "kind": "node",
      "src": "chair.png")");
  write_text(board::board_path(dir()), rich);
  ASSERT_EQ(board::load_board(dir()).items[2].src, "chair.png");
  delete_project_asset("p1", "chair.png");
  const board::Board b = board::load_board(dir());
  ASSERT_EQ(b.items.size(), 4u);  // tr1 and the photo p1
  ASSERT_EQ(b.edges.size(), 1u);
  EXPECT_EQ(b.edges[0].id, "e0000001");
}

TEST_F(BoardMoveOverTest, AnUnreadableBoardIsNeverRewritten) {
  const char* unreadable[] = {
      "{nope",
      R"({"items":[{"id":"p1","kind":"photo","src":"chair.png","x":1e39,"y":0,"w":10,"h":10,"z":0}],"updated_at":""})",
      R"({"items":[{"id":"p1","kind":"photo","src":"chair.png","x":0,"y":0,"w":10,"h":10,"z":0}]})",
  };
  for (const char* text : unreadable) {
    SCOPED_TRACE(text);
    write_text(board::board_path(dir()), text);
    EXPECT_THROW(rename_board_photo("p1", "p1", "sofa"), AppError);
    EXPECT_EQ(board_text(), text);
    EXPECT_THROW(rename_asset("p1", "chair.png", "sofa"), AppError);
    EXPECT_EQ(board_text(), text);
    // The import stamps the board at best: it succeeds and leaves the board alone.
    (void)import_asset_version("p1", "sofa.png", picked("chair-2.png"));
    EXPECT_EQ(board_text(), text);
    EXPECT_THROW(delete_project_asset("p1", "sofa.png"), AppError);
    EXPECT_EQ(board_text(), text);
    write_text(images() / "chair.png", "v1");
  }
}

}  // namespace
}  // namespace zorv::registry
