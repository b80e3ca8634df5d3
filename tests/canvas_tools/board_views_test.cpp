// The board views: the four element forms of an item (both formats, images and divisions, layer
// names from kinds with spaces and capitals, fractional geometry, negative stacking), get_jsx's
// check order, byte-ordered elements and the whole-board wrapper; layout rectangles and the
// strict bound tests of snapshot_layout; computed style records with missing ids in order.
#include "canvas_tools/board_views.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "canvas_fixture.hpp"
#include "support/board_files.hpp"

namespace zorv::canvas_tools {
namespace {

using test::Json;
using test::refusal;
using test::Refusal;
using types::BoardItem;

// The tests build items in memory and compare what the view functions return with exact strings or
// JSON. item_to_jsx and layout_rect are called directly on items, while the h_ handlers read a
// board that put has stored for project p1. Later tests take item_to_jsx and layout_rect as the
// expected value of a handler, so the exact text of both is settled in the first two tests.
// break_board makes the stored board unreadable, which shows whether a check runs before or after
// the read.
BoardItem item(std::string id, std::string kind, float x, float y, float w, float h, int z = 0) {
  BoardItem i;
  i.id = std::move(id);
  i.kind = std::move(kind);
  i.x = x;
  i.y = y;
  i.w = w;
  i.h = h;
  i.z = z;
  return i;
}

// An item becomes an img only when its kind is exactly "photo". The kind "Photo" becomes a div,
// although its layer name is lower-cased to "photo" as well. Text goes into the div as it stands,
// without escaping, so the note's <b> and quotes come out unchanged.
TEST(ItemToJsx, TheFourFormsAndTheLayerName) {
  BoardItem photo = item("p", "photo", 120, 40.5f, 300, 200, 3);
  photo.src = "a b.png";
  BoardItem note = item("n", "Hero Banner", 0.1f, -12, 10, 10000, -4);
  note.text = "<b>\"hi\"</b>";
  const BoardItem bare_photo = item("q", "photo", 1, 2, 30, 40);
  const BoardItem capital = item("c", "Photo", 1, 2, 30, 40);
  const BoardItem empty_div = item("e", "NOTE", 1.25f, 2, 30, 40, 7);
  struct Case {
    const BoardItem* item;
    const char* format;
    const char* jsx;
  };
  // Numbers appear in their short float form: 0.1f is written 0.1, not as the widened double that
  // layout_rect returns. A photo without src still gets the folder prefix "images/", and a div
  // without text keeps an indented empty line.
  const Case cases[] = {
      {&photo, "tailwind",
       R"(<img data-layer-name="photo" className="absolute left-[120px] top-[40.5px] w-[300px] h-[200px] z-[3] object-cover" src="images/a b.png" />)"},
      {&photo, "inline",
       R"(<img data-layer-name="photo" src="images/a b.png" style={{ position: 'absolute', left: 120, top: 40.5, width: 300, height: 200, zIndex: 3 } } />)"},
      {&note, "tailwind",
       "<div data-layer-name=\"hero-banner\" className=\"absolute left-[0.1px] top-[-12px] w-[10px] "
       "h-[10000px] z-[-4]\">\n  <b>\"hi\"</b>\n</div>"},
      {&note, "inline",
       "<div data-layer-name=\"hero-banner\" style={{ position: 'absolute', left: 0.1, top: -12, "
       "width: 10, height: 10000, zIndex: -4 }}>\n  <b>\"hi\"</b>\n</div>"},
      {&bare_photo, "tailwind",
       R"(<img data-layer-name="photo" className="absolute left-[1px] top-[2px] w-[30px] h-[40px] z-[0] object-cover" src="images/" />)"},
      {&bare_photo, "inline",
       R"(<img data-layer-name="photo" src="images/" style={{ position: 'absolute', left: 1, top: 2, width: 30, height: 40, zIndex: 0 } } />)"},
      {&capital, "tailwind",
       "<div data-layer-name=\"photo\" className=\"absolute left-[1px] top-[2px] w-[30px] h-[40px] "
       "z-[0]\">\n  \n</div>"},
      // Any format text other than "inline" writes classes.
      {&empty_div, "Inline",
       "<div data-layer-name=\"note\" className=\"absolute left-[1.25px] top-[2px] w-[30px] "
       "h-[40px] z-[7]\">\n  \n</div>"},
      {&empty_div, "inline",
       "<div data-layer-name=\"note\" style={{ position: 'absolute', left: 1.25, top: 2, width: 30, "
       "height: 40, zIndex: 7 }}>\n  \n</div>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(item_to_jsx(*c.item, c.format), c.jsx) << c.item->id << " " << c.format;
  }
  // Unicode lower-casing of the kind.
  EXPECT_TRUE(item_to_jsx(item("u", "ÉTAPE Deux", 0, 0, 10, 10), "tailwind")
                  .starts_with("<div data-layer-name=\"étape-deux\" className="));
}

// Geometry is widened from float to double, so 0.1f becomes 0.10000000149011612. An absent status
// is a null under its key, not a dropped key. The dump lists keys in byte order because
// nlohmann::json keeps object keys sorted.
TEST(LayoutRect, WidenedFloatsAndNulls) {
  BoardItem i = item("r", "note", 0.1f, -2, 120, 10000, -9);
  i.group_id = "g";
  const Json rect = layout_rect(i);
  EXPECT_EQ(rect.dump(),
            R"({"groupId":"g","h":10000.0,"id":"r","kind":"note","status":null,"w":120.0,"x":0.10000000149011612,"y":-2.0,"z":-9})");
  // JSON has no NaN or infinity. A nlohmann value holding one is still a number and turns into
  // null only when dumped, so is_null() here proves that layout_rect stores the null itself.
  i.x = std::numeric_limits<float>::quiet_NaN();
  i.w = std::numeric_limits<float>::infinity();
  i.status = "pick";
  const Json odd = layout_rect(i);
  EXPECT_TRUE(odd["x"].is_null());
  EXPECT_TRUE(odd["w"].is_null());
  EXPECT_EQ(odd["status"], "pick");
}

class BoardViewsTest : public test::CanvasToolsTest {
 protected:
  // Replaces the board of p1. The group g1 is on every such board, so an item with group_id "g1"
  // names a group that exists.
  void put(std::vector<BoardItem> items) {
    board::Board b;
    b.items = std::move(items);
    b.groups["g1"] = "red";
    zorv::test::put_board("p1", b);
  }
};

TEST_F(BoardViewsTest, GetJsxChecksInOrderAndSortsElementsByBytes) {
  // With no items on the board, the node "nope" would give a 404. The 400 for the format in the
  // same call shows that the format check wins.
  put({});
  // The format is checked before the board is read and before the node is looked up.
  EXPECT_EQ(refusal([] { return h_get_jsx({{"fileId", "p1"}, {"nodeId", "nope"}, {"format", "inline-styles"}}); }),
            (Refusal{400, "Only tailwind / inline formats are supported (got \"inline-styles\")."}));
  // This call is wrong twice, with no nodeId and a bad format, and the nodeId message is the one
  // returned. Together with the call above, the order is nodeId, format, board, node lookup.
  EXPECT_EQ(refusal([] { return h_get_jsx({{"fileId", "p1"}, {"format", "bogus"}}); }),
            (Refusal{400, "get_jsx requires nodeId (or \"document\" for the whole board)."}));
  EXPECT_EQ(refusal([] { return h_get_jsx({{"fileId", "p1"}, {"nodeId", "  "}}); }).status, 400);
  EXPECT_EQ(refusal([] { return h_get_jsx({{"fileId", "p1"}, {"nodeId", "nope"}}); }),
            (Refusal{404, "Node \"nope\" not found on the board of this file."}));
  // The wrapper puts a line break after its opening tag and another before its closing tag, so a
  // board without items leaves one empty line between them.
  const Json empty = h_get_jsx({{"fileId", "p1"}, {"nodeId", "document"}});
  EXPECT_EQ(empty["jsx"], "<div className=\"relative\">\n\n</div>");
  EXPECT_EQ(empty["nodeCount"], 0);
  EXPECT_EQ(empty["format"], "tailwind");
  EXPECT_EQ(empty["node"], "document");

  // The elements are sorted by their finished text, not by stored order (a, b, c) or by z (1, 2,
  // 9). "<div" sorts before "<img", and among the divs the layer name "alpha" sorts before "zeta",
  // which gives c, b, a.
  BoardItem photo = item("a", "photo", 5, 5, 20, 20, 9);
  photo.src = "x.png";
  BoardItem zeta = item("b", "zeta", 1, 1, 20, 20, 1);
  BoardItem alpha = item("c", "alpha", 1, 1, 20, 20, 2);
  alpha.text = "A";
  put({photo, zeta, alpha});
  // "root" selects the whole board just as "document" does, and the reply names the node as the
  // caller wrote it, with the outer spaces removed.
  const Json all = h_get_jsx({{"fileId", "p1"}, {"nodeId", " root "}, {"format", " inline "}});
  EXPECT_EQ(all["format"], "inline");
  EXPECT_EQ(all["node"], "root");
  EXPECT_EQ(all["nodeCount"], 3);
  EXPECT_EQ(all["jsx"], "<div className=\"relative\">\n" + item_to_jsx(alpha, "inline") + "\n" +
                            item_to_jsx(zeta, "inline") + "\n" + item_to_jsx(photo, "inline") + "\n</div>");
  // A single node comes back as its bare element, without the relative wrapper div.
  const Json one = h_get_jsx({{"fileId", "p1"}, {"nodeId", "a"}});
  EXPECT_EQ(one["jsx"], item_to_jsx(photo, "tailwind"));
  EXPECT_EQ(one["nodeCount"], 1);
  EXPECT_EQ(one["note"],
            "Board-derived JSX: geometry and text/src only - the board model has no cascade, fonts or effects.");
  std::vector<std::string> keys;
  for (const auto& [k, v] : one.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fileId", "format", "jsx", "node", "nodeCount", "note"}));

  test::break_board("p1");
  EXPECT_EQ(refusal([] { return h_get_jsx({{"fileId", "p1"}, {"nodeId", "x"}, {"format", "svg"}}); }).status, 400)
      << "a bad format fails before the board is read";
  // Status 0 is how refusal() marks an AppError that is not a Client error. It shows that the
  // failed read is neither turned into a 400 nor reported as an unknown node.
  EXPECT_EQ(refusal([] { return h_get_jsx({{"fileId", "p1"}, {"nodeId", "x"}}); }).status, 0)
      << "the board's read error, unchanged";
}

// Sizes from 10 to 10000 and positions from -50000 to 50000 count as good, both ends included.
// Only a value beyond an end makes an item a problem.
TEST_F(BoardViewsTest, SnapshotLayoutBoundsAreStrict) {
  // Each bound just inside (at it) and just outside.
  struct Case {
    BoardItem item;
    bool problem;
  };
  // nextafter gives the neighbouring float, the smallest step past a bound. For 10000 that is
  // 10000.0009765625 and for 50000 it is 50000.00390625, so a comparison with any slack in it
  // would miss these items.
  const float above = std::nextafter(10000.0f, 20000.0f);
  const float below = std::nextafter(10.0f, 0.0f);
  const float far = std::nextafter(50000.0f, 60000.0f);
  // Each outside item breaks exactly one bound and keeps its other values in range, so an
  // unchecked bound shows up as one absent id. Good and bad items alternate, eight of each.
  std::vector<Case> cases = {
      {item("w-lo-in", "n", 0, 0, 10, 20), false},      {item("w-lo-out", "n", 0, 0, below, 20), true},
      {item("w-hi-in", "n", 0, 0, 10000, 20), false},   {item("w-hi-out", "n", 0, 0, above, 20), true},
      {item("h-lo-in", "n", 0, 0, 20, 10), false},      {item("h-lo-out", "n", 0, 0, 20, below), true},
      {item("h-hi-in", "n", 0, 0, 20, 10000), false},   {item("h-hi-out", "n", 0, 0, 20, above), true},
      {item("x-lo-in", "n", -50000, 0, 20, 20), false}, {item("x-lo-out", "n", -far, 0, 20, 20), true},
      {item("x-hi-in", "n", 50000, 0, 20, 20), false},  {item("x-hi-out", "n", far, 0, 20, 20), true},
      {item("y-lo-in", "n", 0, -50000, 20, 20), false}, {item("y-lo-out", "n", 0, -far, 20, 20), true},
      {item("y-hi-in", "n", 0, 50000, 20, 20), false},  {item("y-hi-out", "n", 0, far, 20, 20), true},
  };
  // The group gets one good and one bad item, so the group filter alone finds two rectangles and
  // both filters together find one.
  cases[0].item.group_id = "g1";
  cases[1].item.group_id = "g1";
  std::vector<BoardItem> items;
  std::vector<std::string> problems;
  for (const Case& c : cases) {
    items.push_back(c.item);
    // The ids are collected in stored order, so the later comparison checks the order of the
    // flagged rectangles as well as which ones they are.
    if (c.problem) problems.push_back(c.item.id);
  }
  put(items);

  const Json all = h_snapshot_layout({{"fileId", "p1"}});
  EXPECT_EQ(all["count"], cases.size());
  EXPECT_EQ(all["rects"][3], layout_rect(cases[3].item));
  const Json flagged = h_snapshot_layout({{"fileId", "p1"}, {"problemsOnly", true}});
  std::vector<std::string> got;
  for (const Json& r : flagged["rects"]) got.push_back(r["id"]);
  EXPECT_EQ(got, problems);
  EXPECT_EQ(flagged["count"], problems.size());
  // Only the JSON value true switches the filter on. The string "true" leaves it off, and all
  // sixteen items are returned.
  EXPECT_EQ(h_snapshot_layout({{"fileId", "p1"}, {"problemsOnly", "true"}})["count"], cases.size());

  const Json group = h_snapshot_layout({{"fileId", "p1"}, {"parentId", " g1 "}});
  EXPECT_EQ(group["count"], 2);
  const Json group_problems = h_snapshot_layout({{"fileId", "p1"}, {"parentId", "g1"}, {"problemsOnly", true}});
  // ASSERT stops the test here if the list is empty, because the next line reads its first
  // element.
  ASSERT_EQ(group_problems["count"], 1);
  EXPECT_EQ(group_problems["rects"][0]["id"], "w-lo-out");
  // parentId is matched against group ids only. The id of an item finds nothing and is not an
  // error, while a blank parentId on the next line means no filter at all.
  EXPECT_EQ(h_snapshot_layout({{"fileId", "p1"}, {"parentId", "w-lo-in"}})["count"], 0);
  EXPECT_EQ(h_snapshot_layout({{"fileId", "p1"}, {"parentId", "   "}})["count"], cases.size());
}

TEST_F(BoardViewsTest, ComputedStylesListMissingIdsInRequestOrder) {
  BoardItem a = item("a", "note", 0.1f, 40.5f, 300, 200, -2);
  a.color = "var(--brand)";
  // Two items share the id "a". The expected height of 200px, not 90px, shows that the first
  // stored item is used.
  put({a, item("b", "note", 1, 2, 30, 40, 5), item("a", "note", 9, 9, 90, 90)});
  const Json out = h_get_computed_styles(
      {{"fileId", "p1"}, {"nodeIds", {"zz", "a", 3, "b", "zz", " a", "a"}}});
  // The number 3 is skipped and listed nowhere. "zz" is listed once for each time it was asked
  // for, and " a" is missing because ids are compared without trimming. The repeated "a" still
  // gives a single style record.
  EXPECT_EQ(out["missing"], (Json{"zz", "zz", " a"}));
  ASSERT_EQ(out["styles"].size(), 2u);
  // Lengths are strings with a px suffix, while zIndex stays a number. The colour is passed on as
  // written, so a var() reference is not resolved.
  EXPECT_EQ(out["styles"]["a"].dump(),
            R"J({"backgroundColor":"var(--brand)","height":"200px","left":"0.1px","position":"absolute","top":"40.5px","width":"300px","zIndex":-2})J");
  // An item without a colour has no backgroundColor key at all, unlike layout_rect, which writes
  // null for an absent status.
  EXPECT_FALSE(out["styles"]["b"].contains("backgroundColor"));
  EXPECT_EQ(out["styles"]["b"]["zIndex"], 5);
  EXPECT_EQ(out["note"],
            "Computed from board geometry - there is no renderer cascade in-process, so font/effect "
            "properties are not reported.");

  // An array without any string, an empty array, a plain string and an absent argument all get the
  // same refusal. The null entry stands for the absent argument: the loop leaves the key out for
  // it.
  for (const Json& ids : {Json{1, nullptr, true}, Json::array(), Json("a"), Json()}) {
    Json args = {{"fileId", "p1"}};
    if (!ids.is_null()) args["nodeIds"] = ids;
    EXPECT_EQ(refusal([&] { return h_get_computed_styles(args); }),
              (Refusal{400, "get_computed_styles requires a non-empty nodeIds array."}))
        << ids;
  }
}

}  // namespace
}  // namespace zorv::canvas_tools
