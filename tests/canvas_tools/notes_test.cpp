// add_note: the argument checks in their order before the board is read (each key absent, null,
// a digit text, a boolean, the bounds included and just outside), placement on an empty board,
// a packed one, with one coordinate given and near the right edge, the stacking value in front
// of every item (held at the largest 32-bit value), the text stored trimmed and the text cap.
#include "canvas_tools/notes.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board/placement.hpp"
#include "canvas_fixture.hpp"
#include "support/board_files.hpp"
#include "workspace/paths.hpp"

namespace zorv::canvas_tools {
namespace {

using test::Json;
using test::refusal;
using test::Refusal;
using types::BoardItem;

BoardItem item(std::string id, float x, float y, float w, float h, std::int32_t z = 0) {
  BoardItem i;
  i.id = std::move(id);
  i.kind = "photo";
  i.x = x;
  i.y = y;
  i.w = w;
  i.h = h;
  i.z = z;
  return i;
}

class NotesTest : public test::CanvasToolsTest {
 protected:
  static void put(std::vector<BoardItem> items) {
    board::Board b;
    b.items = std::move(items);
    zorv::test::put_board("p1", b);
  }
  static std::string board_bytes() {
    std::ifstream in(board::board_path(workspace::project_dir_path("p1")), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // The note the call added: the last item of the stored board.
  static BoardItem added(const Json& out) {
    const board::Board b = board::load_board("p1");
    EXPECT_FALSE(b.items.empty());
    if (b.items.empty()) return {};
    EXPECT_EQ(b.items.back().id, out["nodeId"].get<std::string>());
    return b.items.back();
  }
};

TEST_F(NotesTest, ArgumentsAreCheckedInOrderBeforeTheBoardIsRead) {
  const std::string x_text = "x must be a finite number between -50000 and 50000.";
  const std::string y_text = "y must be a finite number between -50000 and 50000.";
  const std::string w_text = "width must be a finite number between 10 and 10000.";
  const std::string h_text = "height must be a finite number between 10 and 10000.";
  const std::string no_text = "add_note requires nonempty text.";
  struct Case {
    const char* args;
    std::string refusal;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({})", no_text},
      {R"({"text":null})", no_text},
      {R"({"text":"  \n\t "})", no_text},
      {R"({"text":5})", no_text},
      {R"({"text":" ","x":"bad"})", no_text},
      {R"({"text":"t","x":null})", x_text},
      {R"({"text":"t","x":"12"})", x_text},
      {R"({"text":"t","x":true})", x_text},
      {R"({"text":"t","x":-50000.001})", x_text},
      {R"({"text":"t","x":50000.001,"y":"bad"})", x_text},
      {R"({"text":"t","y":null})", y_text},
      {R"({"text":"t","y":"12"})", y_text},
      {R"({"text":"t","y":false})", y_text},
      {R"({"text":"t","y":50000.5})", y_text},
      {R"({"text":"t","width":null})", w_text},
      {R"({"text":"t","width":"320"})", w_text},
      {R"({"text":"t","width":true})", w_text},
      {R"({"text":"t","width":9.99})", w_text},
      {R"({"text":"t","width":10000.5,"height":1})", w_text},
      {R"({"text":"t","height":null})", h_text},
      {R"({"text":"t","height":"148"})", h_text},
      {R"({"text":"t","height":false})", h_text},
      {R"({"text":"t","height":9.99})", h_text},
      {R"({"text":"t","height":10000.5})", h_text},
      {R"({"text":"t","x":-50000,"y":50000,"width":10,"height":10000})", ""},
      {R"({"text":"t","x":50000,"y":-50000,"width":10000,"height":10})", ""},
  };
  for (const Case& c : cases) {
    Json args = Json::parse(c.args);
    args["fileId"] = "p1";
    if (!c.refusal.empty()) {
      // A board that cannot be read shows that the check came first.
      test::break_board("p1");
      EXPECT_EQ(refusal([&] { return h_add_note(args); }), (Refusal{400, c.refusal})) << c.args;
      continue;
    }
    std::filesystem::remove_all(board::board_path(workspace::project_dir_path("p1")));
    put({});
    const Json out = h_add_note(args);
    EXPECT_EQ(out["kind"], "note") << c.args;
    const BoardItem note = added(out);
    EXPECT_EQ(float(note.w), float(args["width"].get<double>())) << c.args;
    EXPECT_EQ(float(note.h), float(args["height"].get<double>())) << c.args;
  }
}

TEST_F(NotesTest, AnEmptyBoardGetsTheFreeSpotAndTheTrimmedText) {
  put({});
  const Json out = h_add_note({{"fileId", "p1"}, {"text", " \n Shortlist for the client call\t\n"}});
  EXPECT_EQ(out["fileId"], "p1");
  EXPECT_EQ(out["kind"], "note");
  EXPECT_EQ(out["note"], "Note saved on the Board.");
  EXPECT_EQ(out["nodeId"].get<std::string>().size(), 8u);
  const BoardItem note = added(out);
  EXPECT_EQ(note.kind, "note");
  EXPECT_EQ(note.text.value_or(""), "Shortlist for the client call");
  EXPECT_EQ(float(note.x), 60.0f);
  EXPECT_EQ(float(note.y), 60.0f);
  EXPECT_EQ(float(note.w), 320.0f);
  EXPECT_EQ(float(note.h), 148.0f);
  EXPECT_EQ(note.z, 1);
}

TEST_F(NotesTest, PlacementOnAPackedBoardAndWithOneCoordinate) {
  std::vector<BoardItem> items;
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) {
      items.push_back(item("i" + std::to_string(r * 10 + c), 60.0f + c * 344.0f, 60.0f + r * 172.0f, 320, 148,
                           r == 3 && c == 4 ? 7 : 3));
    }
  }
  put(items);
  const Json packed = h_add_note({{"fileId", "p1"}, {"text", "packed"}});
  const BoardItem note = added(packed);
  const board::Point free = board::place_free(items, 320, 148, 24);
  EXPECT_EQ(float(note.x), free.x);
  EXPECT_EQ(float(note.y), free.y);
  EXPECT_EQ(note.z, 8);

  // Only y: the free spot's x with the given y, then the placement near that point.
  put(items);
  const Json only_y = h_add_note({{"fileId", "p1"}, {"text", "y"}, {"y", 100}});
  const board::Point near = board::place_near(items, free.x, 100, 320, 148, 24);
  const BoardItem y_note = added(only_y);
  EXPECT_EQ(float(y_note.x), near.x);
  EXPECT_EQ(float(y_note.y), near.y);

  // Near the right edge the requested point does not fit and the note moves.
  put({});
  const BoardItem edge = added(h_add_note({{"fileId", "p1"}, {"text", "edge"}, {"x", 49900}, {"y", 0}}));
  EXPECT_NE(float(edge.x), 49900.0f);
  EXPECT_LE(float(edge.x) + float(edge.w), 50000.0f);
  EXPECT_EQ(board::place_near({}, 49900, 0, 320, 148, 24), (board::Point{edge.x, edge.y}));

  // A free point is kept as asked.
  put({});
  const BoardItem kept = added(h_add_note({{"fileId", "p1"}, {"text", "kept"}, {"x", -120.5}, {"y", 300}, {"width", 200}}));
  EXPECT_EQ(float(kept.x), -120.5f);
  EXPECT_EQ(float(kept.y), 300.0f);
  EXPECT_EQ(float(kept.w), 200.0f);
}

TEST_F(NotesTest, TheStackingValueIsHeldAtTheLargest32BitValue) {
  put({item("top", 0, 0, 20, 20, std::numeric_limits<std::int32_t>::max()), item("low", 40, 0, 20, 20, -9)});
  EXPECT_EQ(added(h_add_note({{"fileId", "p1"}, {"text", "front"}})).z, std::numeric_limits<std::int32_t>::max());
  put({item("neg", 0, 0, 20, 20, -9)});
  EXPECT_EQ(added(h_add_note({{"fileId", "p1"}, {"text", "front"}})).z, -8);
}

TEST_F(NotesTest, ATextOverTheCapIsTheStoresRefusalAndTheBoardIsUnchanged) {
  put({item("a", 0, 0, 20, 20)});
  const std::string before = board_bytes();
  const Refusal r = refusal([] { return h_add_note({{"fileId", "p1"}, {"text", std::string(20001, 'n')}}); });
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.text, "text exceeds the 20000-byte cap.");
  EXPECT_EQ(board_bytes(), before);
  // At the cap it is kept.
  EXPECT_EQ(added(h_add_note({{"fileId", "p1"}, {"text", std::string(20000, 'n')}})).text->size(), 20000u);
}

}  // namespace
}  // namespace zorv::canvas_tools
