/*
 * Checks how rectangles are worked out for writes to a board and compared with a region. A board
 * is first reduced to one rectangle per item id; a tool call's JSON arguments are then applied to
 * that map, giving a list of resulting rectangles in write order. Further checks report which of
 * them leave the region and add node positions to an event payload. Most of this is plain
 * calculation on values built in the test; the last test saves a project and a board first,
 * because positions are looked up by project id.
 */
#include "subagents/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "registry/projects.hpp"
#include "support/temp_root.hpp"

namespace zorv::subagents {
namespace {

using Json = nlohmann::json;

types::BoardItem item(std::string id, float x, float y, float w, float h) {
  types::BoardItem it;
  it.id = std::move(id);
  it.kind = "note";
  it.x = x;
  it.y = y;
  it.w = w;
  it.h = h;
  return it;
}

// Two items share the id a and differ in all four numbers, so a result shows clearly which of them
// was used.
board::Board sample_board() {
  board::Board b;
  b.items = {item("a", 10, 20, 100, 50), item("b", 0, 0, 40, 40), item("a", 30, 40, 200, 80)};
  return b;
}

TEST(Geometry, CurrentRectsKeepTheLaterOfTwoItemsWithOneId) {
  const CurrentRects rects = current_rects(sample_board());
  ASSERT_EQ(rects.size(), 2U);
  EXPECT_EQ(rects.at("a"), (Region{30, 40, 200, 80}));
  EXPECT_EQ(rects.at("b"), (Region{0, 0, 40, 40}));
  EXPECT_TRUE(current_rects(board::Board{}).empty());
}

TEST(Geometry, ResultingRectsOfEachWrite) {
  const CurrentRects current = {{"a", {10, 20, 100, 50}}, {"b", {0, 0, 40, 40}}};
  using Pairs = RectPairs;
  struct Case {
    std::string name, tool, args;
    Pairs rects;
  };
  // Moves read numbers only: x as "120" is ignored and stays 10, while styles accept "120px". A
  // missing or textual duplicate offset counts as 24, so 10 becomes 34. Repeated moves each start
  // from the current rectangle, so the second move of b has x 0 again, but a later style update
  // builds on the earlier one. Unknown ids are skipped, whereas one malformed style update empties
  // the whole result.
  const Case cases[] = {
      {"move with x only", "move_nodes", R"({"moves":[{"nodeId":"a","x":50}]})", {{"a", {50, 20, 100, 50}}}},
      {"move x as text", "move_nodes", R"({"moves":[{"nodeId":"a","x":"120","y":-5}]})", {{"a", {10, -5, 100, 50}}}},
      {"move skips unknown and malformed", "move_nodes",
       R"({"moves":[{"nodeId":"zz","x":1},{"x":2},"a",{"nodeId":7},{"nodeId":"b","x":1.5,"y":2}]})",
       {{"b", {1.5F, 2, 40, 40}}}},
      {"move order kept, duplicates kept", "move_nodes",
       R"({"moves":[{"nodeId":"b","x":1},{"nodeId":"a","y":2},{"nodeId":"b","y":3}]})",
       {{"b", {1, 0, 40, 40}}, {"a", {10, 2, 100, 50}}, {"b", {0, 3, 40, 40}}}},
      {"move not an array", "move_nodes", R"({"moves":{"nodeId":"a","x":1}})", {}},
      {"duplicate default offsets", "duplicate_nodes", R"({"nodes":[{"nodeId":"a"}]})", {{"a", {34, 44, 100, 50}}}},
      {"duplicate offset as text", "duplicate_nodes", R"({"nodes":[{"nodeId":"a","offsetX":"5","offsetY":-20}]})",
       {{"a", {34, 0, 100, 50}}}},
      {"duplicate unknown id", "duplicate_nodes", R"({"nodes":[{"nodeId":"zz"}]})", {}},
      {"styles px text and number", "update_styles",
       R"({"updates":[{"nodeId":"a","styles":{"left":"120px","width":300}}]})", {{"a", {120, 20, 300, 50}}}},
      {"styles auto and percent keep", "update_styles",
       R"({"updates":[{"nodeId":"a","styles":{"left":"auto","top":"50%","height":" 7 px "}}]})",
       {{"a", {10, 20, 100, 7}}}},
      {"styles not finite keep", "update_styles",
       R"({"updates":[{"nodeId":"a","styles":{"left":"1e999","top":"nan","width":"inf","height":"-infinity"}}]})",
       {{"a", {10, 20, 100, 50}}}},
      {"styles build on the earlier update", "update_styles",
       R"({"updates":[{"nodeId":"a","styles":{"left":1}},{"nodeIds":["zz","a"],"styles":{"top":2}}]})",
       {{"a", {1, 20, 100, 50}}, {"a", {1, 2, 100, 50}}}},
      {"styles refused whole", "update_styles",
       R"({"updates":[{"nodeId":"a","styles":{"left":1}},{"nodeIds":[],"styles":{}}]})", {}},
      {"styles empty nodeIds beside a nodeId refused", "update_styles",
       R"({"updates":[{"nodeIds":[],"nodeId":"a","styles":{"left":1}}]})", {}},
      {"delete has no rectangles", "delete_nodes", R"({"nodeIds":["a"]})", {}},
      {"rename has no rectangles", "rename_nodes", R"({"updates":[{"nodeId":"a","name":"x"}]})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(resulting_rects(current, c.tool, Json::parse(c.args)), c.rects) << c.name;

  // f32 arithmetic: the offset is added to the stored single-precision value.
  const CurrentRects fine = {{"f", {0.1F, 16'777'216.0F, 1, 1}}};
  const RectPairs dup = resulting_rects(fine, "duplicate_nodes", Json::parse(R"({"nodes":[{"nodeId":"f","offsetX":0.2,"offsetY":1}]})"));
  ASSERT_EQ(dup.size(), 1U);
  EXPECT_EQ(dup[0].second.x, 0.1F + 0.2F);
  // Floats are 2 apart from here on, so adding 1 lands halfway and rounds back to the even
  // neighbour, the stored value.
  EXPECT_EQ(dup[0].second.y, 16'777'216.0F);  // 2^24 + 1 is not a float
}

TEST(Geometry, ContainmentAllowsHalfAUnitOnEveryEdge) {
  const Region region{100, 100, 200, 100};
  struct Case {
    Region rect;
    bool inside;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The region spans 100 to 300 across and 100 to 200 down. A left edge at 99.6 is 0.4 out and
  // passes; 99.4 is 0.6 out and fails. On the right, 100.4 + 200 = 300.4 passes and 300.6 fails.
  // Values that are not finite are refused, including -inf with an infinite width, whose right
  // edge is not a number.
  const Case cases[] = {
      {{100, 100, 200, 100}, true},  {{99.6F, 100, 200, 100}, true},  {{99.4F, 100, 10, 10}, false},
      {{100, 99.6F, 10, 10}, true},  {{100, 99.4F, 10, 10}, false},   {{100.4F, 100, 200, 100}, true},
      {{100.6F, 100, 200, 100}, false}, {{100, 100.4F, 200, 100}, true}, {{100, 100.6F, 200, 100}, false},
      {{nan, 100, 10, 10}, false},   {{100, 100, inf, 10}, false},     {{-inf, 100, inf, 10}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rect_inside(c.rect, region), c.inside)
        << c.rect.x << "," << c.rect.y << " " << c.rect.w << "x" << c.rect.h;

  // The edge item starts exactly on the lower right corner, and its width of 0.6 takes it past the
  // half unit allowed. Names come back in the order given.
  const RectPairs pairs = {{"in", {110, 110, 10, 10}}, {"out", {0, 0, 10, 10}}, {"edge", {300, 200, 0.6F, 0}}};
  EXPECT_EQ(rects_outside(pairs, region), (std::vector<std::string>{"out", "edge"}));
  // An id without a rectangle, such as gone, is passed over, and an id listed twice is reported
  // twice.
  const CurrentRects rects = {{"in", {110, 110, 10, 10}}, {"out", {0, 0, 10, 10}}};
  EXPECT_EQ(placed_outside_region({"gone", "out", "in", "out"}, rects, region),
            (std::vector<std::string>{"out", "out"}));
}

class GeometryPositions : public zorv::test::TempRootTest {};

TEST_F(GeometryPositions, NodesAreSetOnlyWhenABoardItemMatches) {
  const types::Project project = registry::create_project_inner("Launch", std::nullopt, false);
  board::Board board = sample_board();
  board::save_board(project.id, board);
  // The payload already has a nodes value, so the checks can tell a replaced value from an
  // untouched one.
  const Json payload = {{"kind", "action"}, {"nodes", "earlier"}};

  // One match is enough to set nodes; the id without an item is left out of the list.
  const Json set = with_node_positions(payload, project.id, {"b", "gone"});
  EXPECT_EQ(set["nodes"], Json::parse(R"([{"id":"b","x":0.0,"y":0.0,"w":40.0,"h":40.0}])"));
  EXPECT_EQ(set["kind"], "action");
  // No matching item, no ids, an unknown project and a project id with a path in it all give the
  // payload back unchanged, its earlier nodes included, and none of them throws.
  for (const auto& [project_id, ids] :
       {std::pair<std::string, std::vector<std::string>>{project.id, {"gone"}},
        {project.id, {}}, {"no-such-project", {"b"}}, {"../" + project.id, {"b"}}})
    EXPECT_EQ(with_node_positions(payload, project_id, ids), payload) << project_id;
}

}  // namespace
}  // namespace zorv::subagents
