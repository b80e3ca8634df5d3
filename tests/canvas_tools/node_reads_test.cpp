// The node reads on one small board with groups: get_children's readings of nodeId (the group test
// before the item test), get_node_info's id rules, the complete JSON form of a node, find_nodes'
// star rules, kind filter and group scope, batch_get's cap, patterns and untrimmed ids, and
// get_tree_summary, which reads no argument but the file.
#include "canvas_tools/node_reads.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canvas_fixture.hpp"
#include "support/board_files.hpp"

namespace zorv::canvas_tools {
namespace {

using test::Json;
using test::refusal;
using test::Refusal;

// Keeps the order of the reply, so the comparisons below check the order of the nodes as well as
// which ones came back.
std::vector<std::string> ids_of(const Json& nodes) {
  std::vector<std::string> out;
  for (const Json& n : nodes) out.push_back(n["id"]);
  return out;
}

class NodeReadsTest : public test::CanvasToolsTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so this board is stored again every
  // time, even after a test has replaced "p1" with its own.
  NodeReadsTest() {
    board::Board b;
    // x, y, z and the optional fields keep their defaults, which the complete JSON form in the
    // get_node_info test relies on.
    auto item = [](const char* id, const char* kind) {
      types::BoardItem i;
      i.id = id;
      i.kind = kind;
      i.w = 100;
      i.h = 50;
      return i;
    };
    // The order matters twice: the lines below address items by index, and the tests expect
    // results in this order. The item "g1" deliberately shares its id with a group and is not a
    // member of it.
    b.items = {item("n1", "note"), item("ph", "photo"), item("f1", "frame"), item("a1", "note"),
               item("a2", "photo"), item("g1", "note"), item("n3", "note")};
    b.items[0].text = "Get ready";
    // The only "get" outside a text. It is followed by a space, so find_nodes can match it through
    // the source while batch_get, which searches text only, must miss it.
    b.items[1].src = "forget me.png";
    b.items[2].text = "Frame";
    // "getaway" and "Budget" contain "get" without a space after it, which separates the pattern
    // "Get *" from "**get".
    b.items[3].text = "getaway";
    b.items[3].group_id = "g1";
    b.items[4].group_id = "g1";
    b.items[4].text = "Budget";
    b.items[5].text = "an item named like the group";
    b.items[6].text = "x a*b y";
    b.groups["g1"] = "red";
    // g2 has neither members nor metadata, so it gives the empty child list, the zero count and
    // the null title.
    b.groups["g2"] = "blue";
    b.group_meta["g1"].title = "Hero";
    board_ = zorv::test::put_board("p1", b);
  }
  // The board as put_board returned it; the tree summary test takes the expected version and
  // update time from here.
  board::Board board_;
};

TEST_F(NodeReadsTest, GetChildrenReadsNodeIdAsRootGroupOrItem) {
  const std::vector<std::string> all{"n1", "ph", "f1", "a1", "a2", "g1", "n3"};
  const std::string note =
      "Board items have no linked children; groups link members. Frame screenshots include contained "
      "items by position.";
  struct Case {
    const char* args;
    const char* node;
    std::vector<std::string> children;
    bool note;
  };
  // A nodeId that is a number or blank reads as the root instead of being refused. The reply's
  // "node" carries the trimmed id, so " f1" comes back as "f1".
  const Case cases[] = {
      {R"({})", "root", all, false},
      {R"({"nodeId":"root"})", "root", all, false},
      {R"({"nodeId":" root "})", "root", all, false},
      {R"({"nodeId":"   "})", "root", all, false},
      {R"({"nodeId":5})", "root", all, false},
      {R"({"nodeId":"g1"})", "g1", {"a1", "a2"}, false},  // also an item's id: the group wins
      {R"({"nodeId":"g2"})", "g2", {}, false},
      {R"({"nodeId":" f1"})", "f1", {}, true},
      {R"({"nodeId":"n1"})", "n1", {}, true},
  };
  for (const Case& c : cases) {
    Json args = Json::parse(c.args);
    args["fileId"] = "p1";
    const Json out = h_get_children(args);
    EXPECT_EQ(out["fileId"], "p1") << c.args;
    EXPECT_EQ(out["node"], c.node) << c.args;
    EXPECT_EQ(ids_of(out["children"]), c.children) << c.args;
    EXPECT_EQ(out["count"], c.children.size()) << c.args;
    EXPECT_EQ(out.contains("note"), c.note) << c.args;
    // Read only when expected, because operator[] on a const Json must not be given an absent key.
    if (c.note) EXPECT_EQ(out["note"], note);
  }
  // "ROOT" is refused, so the root word is matched by exact case.
  for (const char* id : {"ROOT", "nowhere"}) {
    EXPECT_EQ(refusal([&] { return h_get_children({{"fileId", "p1"}, {"nodeId", id}}); }),
              (Refusal{404, "Node \"" + std::string(id) + "\" not found on the board of this file."}));
  }
}

TEST_F(NodeReadsTest, GetNodeInfoGivesTheItemsWholeJsonForm) {
  const Json out = h_get_node_info({{"fileId", "p1"}, {"nodeId", "  n1\t"}});
  EXPECT_EQ(out["fileId"], "p1");
  // Equality covers the whole object: unset fields must be present as null, and an extra key would
  // fail. Numbers compare by value, so 0.0 here does not prove that the reply holds a float.
  EXPECT_EQ(out["node"], Json::parse(R"({"id":"n1","kind":"note","src":null,"text":"Get ready","x":0.0,"y":0.0,
      "w":100.0,"h":50.0,"z":0,"status":null,"color":null,"group_id":null,"notes":[]})"));
  // A blank id counts as missing here, whereas get_children takes it as the root.
  EXPECT_EQ(refusal([] { return h_get_node_info({{"fileId", "p1"}, {"nodeId", "  "}}); }),
            (Refusal{400, "get_node_info requires nodeId."}));
  EXPECT_EQ(refusal([] { return h_get_node_info({{"fileId", "p1"}}); }),
            (Refusal{400, "get_node_info requires nodeId."}));
  EXPECT_EQ(refusal([] { return h_get_node_info({{"fileId", "p1"}, {"nodeId", "N1"}}); }),
            (Refusal{404, "Node \"N1\" not found on the board of this file."}));
  // The file is resolved first: a bad file fails before the missing nodeId.
  EXPECT_EQ(refusal([] { return h_get_node_info({{"fileId", "p2"}}); }).status, 403);
}

TEST_F(NodeReadsTest, FindNodesStarsKindFilterAndScope) {
  struct Case {
    const char* args;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> all{"n1", "ph", "f1", "a1", "a2", "g1", "n3"};
  // Stars are dropped at the ends only, and the space left by "Get *" still counts: "get " is in
  // "Get ready" and "forget me.png" but not in "getaway" or "Budget". Among filters, the first
  // usable one decides: 5 is no object, 3 is no string and "Kind" has the wrong case, so "photo"
  // applies and the later "note" is not added. With no usable filter, as with "fill", nothing is
  // narrowed.
  const Case cases[] = {
      {R"({"textValue":"Get *"})", {"n1", "ph"}},  // "get " in the text or the source, any case
      {R"({"textValue":"*READY*"})", {"n1"}},
      {R"({"textValue":"**get"})", {"n1", "ph", "a1", "a2"}},
      {R"({"textValue":"a*b"})", {"n3"}},  // a star inside is literal
      {R"({"textValue":"*"})", all},
      {R"({"textValue":"***"})", all},
      {R"({"textValue":"  "})", all},
      {R"({"textValue":"nothing like it"})", {}},
      {R"({"filters":[{"styleName":"fill","styleValue":"red"}]})", all},
      {R"({"filters":[{"property":"type","value":"note"}]})", {"n1", "a1", "g1", "n3"}},
      {R"({"filters":[5,{"property":"kind","value":3},{"property":"Kind","value":"frame"},
                      {"property":"kind","value":"photo"},{"property":"type","value":"note"}]})",
       {"ph", "a2"}},
      {R"({"filters":[{"property":"kind","value":"Note"}]})", {}},
      {R"({"nodeId":"g1"})", {"a1", "a2"}},
      {R"({"nodeId":" g1 ","textValue":"budget"})", {"a2"}},
      {R"({"nodeId":"n1"})", {}},  // a plain item has no members
      {R"({"nodeId":"g1","filters":[{"property":"kind","value":"note"}]})", {"a1"}},
  };
  for (const Case& c : cases) {
    Json args = Json::parse(c.args);
    args["fileId"] = "p1";
    const Json out = h_find_nodes(args);
    EXPECT_EQ(ids_of(out["nodes"]), c.ids) << c.args;
    EXPECT_EQ(out["count"], c.ids.size()) << c.args;
  }
}

TEST_F(NodeReadsTest, BatchGetIdsAndPatterns) {
  struct Case {
    const char* args;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> all{"n1", "ph", "f1", "a1", "a2", "g1", "n3"};
  // Fields within one pattern must all match, while a node needs to match just one of the
  // patterns: frame or "budget" gives f1 and a2. nodeIds narrows the result further, so of n1 and
  // a1 only a1 contains "away". Entries of the wrong type are skipped, and a pattern left without
  // a usable kind or text matches every node.
  const Case cases[] = {
      {R"({})", all},
      {R"({"nodeIds":["a2",5,"n1"]})", {"n1", "a2"}},  // board order
      {R"({"nodeIds":[" n1"]})", {}},                   // ids are not trimmed
      {R"({"nodeIds":[]})", all},
      {R"({"patterns":[{"reusable":true}]})", all},
      {R"({"patterns":[3]})", all},
      {R"({"patterns":[{"kind":"note","text":"READY"}]})", {"n1"}},
      {R"({"patterns":[{"kind":"frame"},{"text":"budget"}]})", {"f1", "a2"}},
      {R"({"patterns":[{"kind":5,"text":"get"}]})", {"n1", "a1", "a2"}},  // text only: src not searched
      {R"({"nodeIds":["n1","a1"],"patterns":[{"kind":"note","text":"away"}]})", {"a1"}},
  };
  for (const Case& c : cases) {
    Json args = Json::parse(c.args);
    args["fileId"] = "p1";
    const Json out = h_batch_get(args);
    EXPECT_EQ(ids_of(out["nodes"]), c.ids) << c.args;
    EXPECT_EQ(out["count"], c.ids.size()) << c.args;
  }
}

TEST_F(NodeReadsTest, BatchGetStopsAt200) {
  board::Board b;
  // 250 items exceed the cap by 50, so the ids show that the first 200 in board order are kept.
  for (int i = 0; i < 250; ++i) {
    types::BoardItem item;
    item.id = "i" + std::to_string(i);
    item.kind = "note";
    item.w = item.h = 20;
    b.items.push_back(item);
  }
  zorv::test::put_board("p1", b);
  // The second call adds a pattern that restricts nothing, so the cap is checked both with and
  // without patterns.
  for (const char* args : {R"({"fileId":"p1"})", R"({"fileId":"p1","patterns":[{"reusable":false}]})"}) {
    const Json out = h_batch_get(Json::parse(args));
    // Must stop the test on failure, since index 199 below is valid only if 200 nodes came back.
    // The count is that of the nodes returned, not the 250 stored.
    ASSERT_EQ(out["count"], 200) << args;
    EXPECT_EQ(out["nodes"][0]["id"], "i0");
    EXPECT_EQ(out["nodes"][199]["id"], "i199");
  }
}

TEST_F(NodeReadsTest, TreeSummaryIgnoresNodeIdAndDepth) {
  // Members are counted by group_id, so g1 has 2 (a1 and a2) and the item with the id "g1" adds
  // nothing to it. The kinds add up to nodeCount: 1 + 4 + 2 = 7. The reply is compared whole, so
  // it must not carry a fileId.
  const Json expected = {
      {"groups", Json::parse(R"([{"color":"red","count":2,"id":"g1","title":"Hero"},
                                 {"color":"blue","count":0,"id":"g2","title":null}])")},
      {"kinds", Json::parse(R"({"frame":1,"note":4,"photo":2})")},
      {"nodeCount", 7},
      {"updatedAt", board_.updated_at},
      {"version", board_.version},
  };
  // "nowhere" would be a 404 in get_children; here it must give the same summary as no nodeId at
  // all.
  for (const char* args : {R"({})", R"({"nodeId":"g1","depth":1})", R"({"nodeId":"nowhere","depth":10})"}) {
    Json a = Json::parse(args);
    a["fileId"] = "p1";
    Json out = h_get_tree_summary(a);
    // The groups' order is the map's; compare as a set.
    std::sort(out["groups"].begin(), out["groups"].end(),
              [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(out, expected) << args;
  }
  // An empty board.
  zorv::test::put_board("p1", {});
  const Json empty = h_get_tree_summary({{"fileId", "p1"}});
  EXPECT_EQ(empty["nodeCount"], 0);
  // With nothing to count, the reply still holds an empty object and an empty array rather than
  // null.
  EXPECT_EQ(empty["kinds"], Json::object());
  EXPECT_EQ(empty["groups"], Json::array());
  EXPECT_EQ(h_get_children({{"fileId", "p1"}})["count"], 0);
}

}  // namespace
}  // namespace zorv::canvas_tools
