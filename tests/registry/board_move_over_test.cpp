// The asset commands that rewrite a project's board keep every field of every record: a rich
// board comes out of a rename, an import and a delete with only the intended fields changed,
// byte for byte apart from the store's version and time stamp; an unparsable board.json reads as
// the empty board and is kept byte for byte in the quarantine.

#include <gtest/gtest.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "platform/shell.hpp"
#include "registry/assets_delete.hpp"
#include "registry/assets_import.hpp"
#include "registry/assets_rename.hpp"
#include "registry/sidecars.hpp"
#include "store/fsutil.hpp"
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
  // `text` (the rich board's stamp) with the version and time stamped on the board on disk.
  static std::string restamped(const std::string& text) {
    const board::Board now = board::peek_board("p1");
    return move_over_replaced(
        move_over_replaced(text, R"("updated_at": "2026-05-01T12:01:00.123Z")",
                           R"("updated_at": ")" + now.updated_at + "\""),
        R"("version": 42)", R"("version": )" + std::to_string(now.version));
  }
  std::vector<std::string> quarantined() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() / ".quarantine" / "projects" / "p1", ec)) {
      if (e.path().extension() != ".txt") out.push_back(read_text(e.path()));
    }
    return out;
  }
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
  const auto version = [] { return board::peek_board("p1").version; };

  EXPECT_EQ(rename_asset("p1", "chair.png", "sofa"), "sofa.png");
  EXPECT_EQ(board_text(), restamped(move_over_replaced(rich, photo, R"("src": "sofa.png")")));
  EXPECT_EQ(version(), 43u);

  rename_board_photo("p1", "p1", "chair");
  EXPECT_EQ(board_text(), restamped(rich));
  rename_board_photo("p1", "t1", "Summer");
  EXPECT_EQ(board_text(), restamped(move_over_replaced(rich, R"("text": "Moodboard été 🌞")",
                                                       R"("text": "Summer")")));
  rename_board_photo("p1", "t1", "Moodboard été 🌞");
  EXPECT_EQ(board_text(), restamped(rich));
  EXPECT_EQ(version(), 46u);

  // A new version stack: the photo of chair.png joins it as version 1.
  const types::AssetEntry v2 = import_asset_version("p1", "chair.png", picked("chair-2.png"));
  const std::string stack = v2.version_group_id.value_or("");
  ASSERT_EQ(stack.size(), 36u);
  EXPECT_EQ(board_text(),
            restamped(move_over_replaced(
                move_over_replaced(rich, R"("version_group_id": "stack-1")",
                                   R"("version_group_id": ")" + stack + "\""),
                R"("version_no": 2)", R"("version_no": 1)")));
  EXPECT_EQ(version(), 47u);

  write_text(board::board_path(dir()), rich);
  delete_project_asset("p1", "chair.png");
  const auto begin = rich.find("    {\n      \"id\": \"p1\"");
  const auto end = rich.find("    },\n", begin) + 7;
  ASSERT_NE(begin, std::string::npos);
  EXPECT_EQ(board_text(), restamped(rich.substr(0, begin) + rich.substr(end)));
  EXPECT_EQ(version(), 43u);
}

TEST_F(BoardMoveOverTest, DeletingTheFileOfANodeDropsItsEdges) {
  std::string rich = move_over_replaced(zorv::test::kRichBoard, R"("id": "tr1",
      "kind": "node",
      "src": null)",
                                        R"("id": "tr1",
      "kind": "node",
      "src": "chair.png")");
  write_text(board::board_path(dir()), rich);
  ASSERT_EQ(board::load_board("p1").items[2].src, "chair.png");
  delete_project_asset("p1", "chair.png");
  const board::Board b = board::load_board("p1");
  ASSERT_EQ(b.items.size(), 4u);  // tr1 and the photo p1
  ASSERT_EQ(b.edges.size(), 1u);
  EXPECT_EQ(b.edges[0].id, "e0000001");
}

TEST_F(BoardMoveOverTest, AnUnparsableBoardReadsEmptyAndItsQuarantinedCopyIsByteIdentical) {
  const char* unparsable[] = {
      "{nope",
      R"({"items":[{"id":"p1","kind":"photo","src":"chair.png","x":1e39,"y":0,"w":10,"h":10,"z":0}],"updated_at":""})",
      R"({"items":[{"id":"p1","kind":"photo","src":"chair.png","x":0,"y":0,"w":10,"h":10,"z":0}]})",
  };
  for (const char* text : unparsable) {
    SCOPED_TRACE(text);
    fs::remove_all(root() / ".quarantine");
    write_text(board::board_path(dir()), text);
    // The board reads as empty: the item is not found and nothing is written.
    EXPECT_THROW(rename_board_photo("p1", "p1", "sofa"), AppError);
    EXPECT_EQ(board_text(), text);
    EXPECT_EQ(rename_asset("p1", "chair.png", "sofa"), "sofa.png");
    EXPECT_EQ(board_text(), text);
    (void)import_asset_version("p1", "sofa.png", picked("chair-2.png"));
    EXPECT_EQ(board_text(), text);
    // The delete writes the (empty) board; the damaged one stays in the quarantine.
    delete_project_asset("p1", "sofa.png");
    EXPECT_TRUE(board::peek_board("p1").items.empty());
    EXPECT_EQ(board::peek_board("p1").version, 1u);
    EXPECT_EQ(quarantined(), std::vector<std::string>{text});
    fs::remove(board::board_path(dir()));
    for (const auto& backup : fsutil::newest_backups(board::board_path(dir()))) fs::remove(backup);
    write_text(images() / "chair.png", "v1");
  }
}

}  // namespace
}  // namespace zorv::registry
