// Local transforms on real boards: which ids a node acts on, the directive path, and each of the
// six operations as a table of cases, each checking the marker's JSON text and whether board.json
// was written.

#include "board/board_transforms.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/temp_root.hpp"

namespace zorv::board {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Fills only the id, kind and rectangle, and for kind "node" also attaches generation node data.
// Without that data node->label could not be read back in the rename test. Other kinds leave the
// node empty.
BoardItem box(const std::string& id, const std::string& kind, float x, float y, float w, float h) {
  BoardItem i{.id = id, .kind = kind, .x = x, .y = y, .w = w, .h = h};
  if (kind == "node") i.node = types::BoardNodeData{.nodeKind = "generation"};
  return i;
}
BoardItem photo(const std::string& id) { return box(id, "photo", 0, 0, 100, 100); }

// Filled by position in every table below, so the order of the fields is part of each case:
// inserting or swapping one shifts the values of all the tables.
struct Case {
  std::string name;
  std::vector<BoardItem> items;  // the transform node "t" is appended
  // Empty leaves the node without an id; the "no id" case then expects "transformId":"" in the
  // marker.
  std::optional<std::string> transform_id;
  Json params;                   // null: none
  // The ids handed to run_local_transform. They are the targets when params carry no usable
  // "itemIds", and their order does not matter because targets come out in board order.
  std::vector<std::string> upstream;
  std::string want;              // the marker's JSON text, or "400 ..." for a refusal
  bool writes;                   // board.json changed
};

class BoardTransformsTest : public zorv::test::TempRootTest {
 protected:
  // Reads the raw bytes in binary mode so that a comparison sees any change at all. A board that
  // does not exist yet reads as an empty string.
  std::string file_text() const {
    std::ifstream in(board_path(root() / "projects" / "p1"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Stores the given items with the transform node "t" behind them, so "t" is last in board order.
  // Starting from peek_board means that only the items are replaced and the rest of the stored
  // board carries over from the case before.
  void put(std::vector<BoardItem> items, const std::optional<std::string>& transform_id, const Json& params) {
    BoardItem t{.id = "t", .kind = "node", .w = 240, .h = 128};
    t.node = types::BoardNodeData{.nodeKind = "transform", .transformId = transform_id};
    // Null params leave node->params unset, which is a different input from an empty object; the
    // "no pattern" rename case passes Json::object() to cover the latter.
    if (!params.is_null()) t.node->params = types::FreeJson(params);
    items.push_back(std::move(t));
    Board b = peek_board("p1");
    b.items = std::move(items);
    save_board("p1", b);
  }
  // Runs each case on a fresh board; answers the board as saved for the last one.
  void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      put(c.items, c.transform_id, c.params);
      // Taken after put(), because put() saves the board itself and would otherwise be counted as
      // a write of the transform.
      const std::string before = file_text();
      std::string got;
      try {
        // The marker is compared as exact text, so the order of keys and the form of numbers, such
        // as 24.0 and not 24, are part of the expectation.
        got = to_json(run_local_transform("p1", "t", c.upstream)).dump();
      } catch (const AppError& e) {
        // get() answers null for an error that is not a Client error; the plain message is
        // compared then, which cannot match a "400 ..." expectation by accident of the status.
        const auto* client = e.get<app_error::Client>();
        got = client ? std::to_string(client->status) + " " + client->text : e.message();
      }
      EXPECT_EQ(got, c.want) << c.name;
      // A write shows only as a difference in bytes. A case with writes set to false therefore
      // proves that the content stayed the same, not that the file was left unopened.
      EXPECT_EQ(file_text() != before, c.writes) << c.name;
    }
  }
  // The static board keeps the returned reference alive after the call. The next call reloads it,
  // so a reference from an earlier call must not be used after that.
  static const BoardItem& item(const std::string& id) {
    static Board b;
    b = load_board("p1");
    for (const auto& i : b.items)
      if (i.id == id) return i;
    // Throwing ends the test at a missing id, as there is no item that a reference could point to.
    throw std::runtime_error("no item " + id);
  }
};

TEST_F(BoardTransformsTest, DirectivesForEveryIdThatIsNotExactlyLocal) {
  // The shared tail of the expected marker. It begins with the quote that closes the transformId
  // value, which is why the cases leave their raw strings open after the id.
  const std::string passed =
      R"(","path":"directive","summary":"Not a local transform — passed through as a prompt directive."})";
  // The id is matched exactly: a capital letter or a leading space is enough to take the directive
  // path, and the marker repeats the id unaltered, space included. None of these cases touches
  // board.json.
  run({
      {"upper case", {photo("a")}, "local.Count", Json(), {"a"}, R"({"transformId":"local.Count)" + passed, false},
      {"leading space", {photo("a")}, " local.count", Json(), {}, R"({"transformId":" local.count)" + passed, false},
      {"registry step", {photo("a")}, "film.grain", Json{{"amount", 1}}, {}, R"({"transformId":"film.grain)" + passed,
       false},
      {"no id", {photo("a")}, std::nullopt, Json(), {},
       R"({"transformId":"","path":"directive","summary":"No transform picked — the image passed through unchanged."})",
       false},
  });
}

TEST_F(BoardTransformsTest, NodeLookupRefusesBeforeAnyWrite) {
  put({photo("a")}, "local.count", Json());
  EXPECT_THROW(run_local_transform("p1", "zz", {}), AppError);
  Board b = load_board("p1");
  // Puts a note with the same id "t" in front of the transform node. The lookup takes the first
  // item with the id and judges that one, so the valid node further back does not help.
  b.items.insert(b.items.begin(), box("t", "note", 0, 0, 10, 10));
  save_board("p1", b);
  try {
    run_local_transform("p1", "t", {});
    // Reached only if the call did not throw; without it a missing refusal would pass unnoticed.
    ADD_FAILURE() << "a note before the node is not a transform node";
  } catch (const AppError& e) {
    EXPECT_EQ(e.get<app_error::Client>()->text, "Node \"t\" is not a transform node.");
  }
  // Any item kind that carries transform node data is accepted.
  const std::vector<BoardItem> carried = {
      BoardItem{.id = "x", .kind = "photo", .node = types::BoardNodeData{.nodeKind = "transform"}}};
  const types::BoardNodeData& node = transform_node(carried, "x");
  EXPECT_EQ(node.nodeKind, "transform");
}

TEST_F(BoardTransformsTest, TargetsFollowBoardOrderAndFallBackForCountAndFilter) {
  const std::vector<BoardItem> items = {photo("a"), photo("b"), photo("c"),
                                        BoardItem{.id = "t", .kind = "node", .node = types::BoardNodeData{}}};
  // Calls effective_targets directly on a list in memory, so no board file is involved. Null
  // params again mean that the node has none.
  auto targets = [&](std::string id, Json params, std::vector<std::string> upstream) {
    types::BoardNodeData n{.nodeKind = "transform", .transformId = std::move(id)};
    if (!params.is_null()) n.params = types::FreeJson(std::move(params));
    return effective_targets(items, n, "t", upstream);
  };
  using V = std::vector<std::string>;
  // The explicit list wins over upstream "c". Its duplicate "a" collapses, the unknown "zz" is
  // dropped, and the result follows the board: a before b, although b was listed first.
  EXPECT_EQ(targets("local.annotate", Json{{"itemIds", {"b", "a", "a", "zz"}}}, {"c"}), (V{"a", "b"}));
  // An empty list counts as no list, so upstream is used, sorted into board order.
  EXPECT_EQ(targets("local.annotate", Json{{"itemIds", Json::array()}}, {"c", "a"}), (V{"a", "c"}));
  // Numbers are no ids. With no string left in the list, upstream decides.
  EXPECT_EQ(targets("local.annotate", Json{{"itemIds", {1, 2}}}, {"c"}), (V{"c"}));
  // "t" is a usable id, so upstream "c" is not consulted; but a node never acts on itself here,
  // which leaves nothing.
  EXPECT_EQ(targets("local.annotate", Json{{"itemIds", {"t"}}}, {"c"}), V{});
  // The same list that gave nothing for annotate gives the whole board without "t" for count, and
  // the next line shows the same fallback for filter-select when upstream names only an unknown
  // id.
  EXPECT_EQ(targets("local.count", Json{{"itemIds", {"t"}}}, {}), (V{"a", "b", "c"}));
  EXPECT_EQ(targets("local.filter-select", Json(), {"zz"}), (V{"a", "b", "c"}));
}

TEST_F(BoardTransformsTest, StyleApply) {
  const std::vector<BoardItem> two = {photo("a"), photo("b")};
  // Params are checked before targets: "bad status first" has no items to act on and still reports
  // the status. Values are trimmed, so " approved " is stored as approved and a colour of two
  // spaces counts as missing. A status that is not a string, here 3, is ignored as if absent. A
  // hex colour needs six digits and keeps its letter case.
  run({
      {"status trimmed", two, "local.style-apply", Json{{"status", " approved "}}, {"b"},
       R"({"transformId":"local.style-apply","path":"local","summary":"Applied status \"approved\" to 1 item(s).","affected":["b"]})",
       true},
      {"bad status first", {}, "local.style-apply", Json{{"status", "Approved"}}, {},
       "400 local.style-apply: status \"Approved\" is not one of approved, denied, review, maybe.", false},
      {"numeric status absent", two, "local.style-apply", Json{{"color", "#A0b1C2"}, {"status", 3}}, {"a", "b"},
       R"({"transformId":"local.style-apply","path":"local","summary":"Applied color \"#A0b1C2\" to 2 item(s).","affected":["a","b"]})",
       true},
      {"both", two, "local.style-apply", Json{{"color", "pink"}, {"status", "maybe"}}, {"a"},
       R"({"transformId":"local.style-apply","path":"local","summary":"Applied color \"pink\" and status \"maybe\" to 1 item(s).","affected":["a"]})",
       true},
      {"free text colour", two, "local.style-apply", Json{{"color", "red; background:url(x)"}}, {"a"},
       "400 local.style-apply: color \"red; background:url(x)\" is not #RRGGBB or one of gray, blue, pink, green, "
       "yellow, purple.",
       false},
      {"short hex", two, "local.style-apply", Json{{"color", "#abc"}}, {"a"},
       "400 local.style-apply: color \"#abc\" is not #RRGGBB or one of gray, blue, pink, green, yellow, purple.",
       false},
      {"nothing", two, "local.style-apply", Json{{"color", "  "}}, {"a"},
       "400 local.style-apply needs a \"color\" and/or \"status\" param.", false},
      {"no params", two, "local.style-apply", Json(), {"a"},
       "400 local.style-apply needs a \"color\" and/or \"status\" param.", false},
      {"no target", two, "local.style-apply", Json{{"color", "blue"}}, {}, "400 local.style-apply has no target items.",
       false},
  });
  // The last case was refused on a board that put() had just rebuilt, so no status from the
  // earlier cases may show up here.
  EXPECT_EQ(item("a").status, std::nullopt);
}

TEST_F(BoardTransformsTest, GridArrange) {
  std::vector<BoardItem> five;
  // The photos start staggered, p0 at (60, 40) to p4 at (100, 60), each 100 by 80. The smallest x
  // and y, those of p0, become the corner of the grid.
  for (int i = 0; i < 5; ++i) five.push_back(box("p" + std::to_string(i), "photo", 60 + 10.f * i, 40 + 5.f * i, 100, 80));
  const std::vector<std::string> ids = {"p0", "p1", "p2", "p3", "p4"};
  // Builds the expected marker. The gap is passed as text because it is dumped as a float, with
  // ".0".
  auto grid = [](int n, int cols, int rows, std::string gap) {
    return R"({"transformId":"local.grid-arrange","path":"local","summary":"Arranged )" + std::to_string(n) +
           " item(s) into a " + std::to_string(cols) + "×" + std::to_string(rows) +
           R"( grid.","affected":["p0","p1","p2","p3","p4"],"detail":{"columns":)" + std::to_string(cols) +
           R"(,"gap":)" + gap + R"(,"rows":)" + std::to_string(rows) + "}}";
  };
  run({{"default", five, "local.grid-arrange", Json(), ids, grid(5, 3, 2, "24.0"), true}});
  // With the gap of 24 a column step is 100 + 24 = 124 and a row step 80 + 24 = 104, so x runs 60,
  // 184, 308 and the second row lies at 40 + 104 = 144.
  const std::vector<std::pair<float, float>> want = {{60, 40}, {184, 40}, {308, 40}, {60, 144}, {184, 144}};
  for (int i = 0; i < 5; ++i) {
    const auto& it = item("p" + std::to_string(i));
    EXPECT_EQ((std::pair<float, float>(it.x, it.y)), want[i]) << i;
  }
  // Columns are cut to whole numbers and held between 1 and the number of items: 0 and -2 become
  // 1, 2.9 becomes 2 and 50 becomes 5. Rows are rounded up, so 5 items in 2 columns need 3.
  // Numeric strings are parsed, "abc" falls back to the default of 3, and the gap is held between
  // 0 and 1000.
  run({
      {"zero", five, "local.grid-arrange", Json{{"columns", 0}}, ids, grid(5, 1, 5, "24.0"), true},
      {"negative", five, "local.grid-arrange", Json{{"columns", -2}}, ids, grid(5, 1, 5, "24.0"), true},
      {"fraction", five, "local.grid-arrange", Json{{"columns", 2.9}}, ids, grid(5, 2, 3, "24.0"), true},
      {"too many", five, "local.grid-arrange", Json{{"columns", 50}}, ids, grid(5, 5, 1, "24.0"), true},
      {"string", five, "local.grid-arrange", Json{{"columns", "3"}, {"gap", "5000"}}, ids, grid(5, 3, 2, "1000.0"), true},
      {"bad string", five, "local.grid-arrange", Json{{"columns", "abc"}, {"gap", -10}}, ids, grid(5, 3, 2, "0.0"), true},
      {"no target", five, "local.grid-arrange", Json(), {}, "400 local.grid-arrange has no target items.", false},
  });
  // Near the right edge: the grid is pulled in so its right edge is at 50000.
  run({{"edge", {box("a", "photo", 49900, 0, 100, 50), box("b", "photo", 49950, 0, 100, 50)}, "local.grid-arrange",
        Json{{"columns", 2}}, {"a", "b"},
        R"({"transformId":"local.grid-arrange","path":"local","summary":"Arranged 2 item(s) into a 2×1 grid.","affected":["a","b"],"detail":{"columns":2,"gap":24.0,"rows":1}})",
        true}});
  // Two photos and a gap span 100 + 24 + 100 = 224, so the left edge moves from 49900 to 50000 -
  // 224 = 49776. The second photo follows at 49776 + 124 = 49900.
  EXPECT_EQ(float(item("a").x), 49776.f);
  EXPECT_EQ(float(item("b").x), 49900.f);
}

TEST_F(BoardTransformsTest, CountMeasureNotesTheNode) {
  // The box runs from p1's corner (0, 0) to x 300, the right edge of p2, and y 310, the bottom of
  // the note. The transform node itself is neither counted nor measured, though "affected" names
  // it because it receives the note.
  run({
      {"photos and a note",
       {box("p1", "photo", 0, 0, 100, 50), box("p2", "photo", 200, 100, 100, 100), box("n", "note", 50, 300, 10, 10)},
       "local.count", Json(), {},
       R"({"transformId":"local.count","path":"local","summary":"Measured 3 item(s) (note 1, photo 2); bounding box 300.0×310.0 at (0.0, 0.0).","affected":["t"],"detail":{"bbox":{"h":310.0,"w":300.0,"x":0.0,"y":0.0},"byKind":{"note":1,"photo":2},"total":3}})",
       true},
  });
  // Has to hold before notes[0] is read below.
  ASSERT_EQ(item("t").notes.size(), 1u);
  EXPECT_EQ(item("t").notes[0].text, "Measured 3 item(s) (note 1, photo 2); bounding box 300.0×310.0 at (0.0, 0.0).");
  EXPECT_EQ(item("t").notes[0].user_id, std::nullopt);
  run({{"only the node", {}, "local.count", Json(), {},
        R"({"transformId":"local.count","path":"local","summary":"Measured 0 items.","affected":["t"],"detail":{"bbox":null,"byKind":{},"total":0}})",
        true}});
  // put() rebuilt the node, so the note at index 0 is the one from this run and not the earlier
  // measurement.
  EXPECT_EQ(item("t").notes.at(0).text, "Measured 0 items.");
}

TEST_F(BoardTransformsTest, FilterSelect) {
  std::vector<BoardItem> items = {photo("a"), photo("b"), box("n", "note", 0, 0, 100, 100)};
  // Item a is a photo in review, b a blue photo and n a note in review, so no single predicate
  // below can be mistaken for another.
  items[0].status = "review";
  items[1].color = "blue";
  items[2].status = "review";
  // Predicates are joined with "and": status review alone would also match the note. markStatus is
  // no predicate, so alone it is refused, and an unknown value such as "done" marks nothing and is
  // reported as null. An item without a colour does not match a colour predicate.
  run({
      {"status and kind", items, "local.filter-select", Json{{"status", "review"}, {"kind", "photo"}}, {},
       R"({"transformId":"local.filter-select","path":"local","summary":"Selected 1 of 3 item(s).","affected":["a"],"detail":{"markStatus":null,"matched":["a"]}})",
       true},
      {"done is no status", items, "local.filter-select", Json{{"kind", "photo"}, {"markStatus", "done"}}, {"b", "a"},
       R"({"transformId":"local.filter-select","path":"local","summary":"Selected 2 of 2 item(s).","affected":["a","b"],"detail":{"markStatus":null,"matched":["a","b"]}})",
       true},
      {"no predicate", items, "local.filter-select", Json{{"markStatus", "approved"}}, {},
       "400 local.filter-select needs at least one predicate param (kind, status or color).", false},
      {"colourless items fail a colour", items, "local.filter-select", Json{{"color", "blue"}, {"markStatus", "denied"}}, {},
       R"({"transformId":"local.filter-select","path":"local","summary":"Selected 1 of 3 item(s). Marked them \"denied\".","affected":["b"],"detail":{"markStatus":"denied","matched":["b"]}})",
       true},
  });
  EXPECT_EQ(item("b").status, "denied");
}

TEST_F(BoardTransformsTest, RenameNumbersEveryTargetButTitlesOnlyNodes) {
  const std::vector<BoardItem> items = {box("A", "node", 0, 0, 100, 100), photo("P"), box("B", "node", 0, 0, 100, 100)};
  // Targets are numbered in board order A, P, B, whatever order upstream has. The photo P uses up
  // number 2 although it cannot carry a title, so B becomes "Shot 3".
  run({
      {"index", items, "local.rename", Json{{"pattern", "Shot {i}"}}, {"B", "P", "A"},
       R"({"transformId":"local.rename","path":"local","summary":"Renamed 2 node(s) with pattern \"Shot {i}\".","affected":["A","B"],"detail":{"pattern":"Shot {i}"}})",
       true},
  });
  EXPECT_EQ(item("A").node->label, "Shot 1");
  EXPECT_EQ(item("B").node->label, "Shot 3");
  // A blank pattern gives way to the prefix. The cap applies twice: a pattern of 241 bytes is
  // refused as it stands, while 230 bytes plus "{id}{id}" is 238 and passes, but expands with the
  // ten-letter id to 250 and is refused as a label.
  run({
      {"id and index", items, "local.rename", Json{{"pattern", "{id}-{i}"}}, {"A", "P", "B"},
       R"({"transformId":"local.rename","path":"local","summary":"Renamed 2 node(s) with pattern \"{id}-{i}\".","affected":["A","B"],"detail":{"pattern":"{id}-{i}"}})",
       true},
      {"prefix", items, "local.rename", Json{{"pattern", " "}, {"prefix", "Look"}}, {"A", "B"},
       R"({"transformId":"local.rename","path":"local","summary":"Renamed 2 node(s) with pattern \"Look\".","affected":["A","B"],"detail":{"pattern":"Look"}})",
       true},
      {"photos only", items, "local.rename", Json{{"pattern", "x"}}, {"P"},
       "400 local.rename: none of the targets is a workflow node (only nodes carry titles).", false},
      {"no pattern", items, "local.rename", Json::object(), {"A"},
       "400 local.rename needs a \"pattern\" param (\"{i}\" = index, \"{id}\" = item id).", false},
      {"long pattern", items, "local.rename", Json{{"pattern", std::string(241, 'x')}}, {"A"},
       "400 pattern exceeds the 240-byte cap.", false},
      {"long titles", {box("LONGNODEID", "node", 0, 0, 100, 100)}, "local.rename",
       Json{{"prefix", std::string(230, 'x') + "{id}{id}"}}, {"LONGNODEID"},
       "400 label exceeds the 240-byte cap.", false},
  });
}

TEST_F(BoardTransformsTest, AnnotateAppendsOneNoteEach) {
  const std::vector<BoardItem> items = {photo("a"), photo("b")};
  // The text is checked before the targets, so the case that lacks both complains about the text.
  // The 20001 bytes are one more than the cap allows.
  run({
      {"blank text", items, "local.annotate", Json{{"text", "   "}}, {"a"}, "400 local.annotate needs a \"text\" param.",
       false},
      {"text before targets", items, "local.annotate", Json(), {}, "400 local.annotate needs a \"text\" param.", false},
      {"no target", items, "local.annotate", Json{{"text", "hi"}}, {}, "400 local.annotate has no target items.", false},
      {"long text", items, "local.annotate", Json{{"text", std::string(20001, 'x')}}, {"a"},
       "400 text exceeds the 20000-byte cap.", false},
      {"two", items, "local.annotate", Json{{"text", " keep "}}, {"b", "a"},
       R"({"transformId":"local.annotate","path":"local","summary":"Annotated 2 item(s) with \"keep\".","affected":["a","b"]})",
       true},
  });
  // The stored text is trimmed, like the one quoted in the summary.
  EXPECT_EQ(item("a").notes.at(0).text, "keep");
  EXPECT_EQ(item("b").notes.at(0).id.size(), 8u);
}

}  // namespace
}  // namespace zorv::board
