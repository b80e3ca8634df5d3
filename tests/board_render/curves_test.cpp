// Node ports over the one port table, the curves of edges between selected items and of
// connector items between the boxes they link.

#include "board_render/curves.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::board_render {
namespace {

using types::BoardItem;

// Checks the curves drawn between board items, as points and as exact SVG text. port_anchor turns
// a node and a port name into a point on the node's left or right edge, and svg_edges joins two
// such points when both nodes are selected. svg_connector works from whole boxes instead: it picks
// the facing sides of the two linked items and falls back to the connector's own box. Both append
// to a string the caller owns, so each case starts with an empty one.
BoardItem graph_node(std::string id, std::string kind, float x, float y, float w = 200, float h = 120) {
  return BoardItem{.id = std::move(id), .kind = "node", .x = x, .y = y, .w = w, .h = h,
                   .node = types::BoardNodeData{.nodeKind = std::move(kind)}};
}

BoardItem plain_box(std::string id, float x, float y, float w, float h) {
  return BoardItem{.id = std::move(id), .kind = "photo", .x = x, .y = y, .w = w, .h = h};
}

TEST(CurvesTest, PortsSitOnTheLeftAndRightEdges) {
  // The node spans x 100 to 400 from y 200. Inputs sit on x 100 and the output on 100 + 300 = 400;
  // 252 is 52 below the top and 296 is 96 below it.
  const BoardItem gen = graph_node("g", "generation", 100, 200, 300);
  struct Case {
    std::string port;
    std::optional<std::pair<float, float>> want;
  };
  const std::vector<Case> cases = {
      {"in:text", std::pair{100.0f, 252.0f}},
      {"in:params", std::pair{100.0f, 296.0f}},
      {"out:image", std::pair{400.0f, 252.0f}},
      {"out:text", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = port_anchor(gen, c.port);
    ASSERT_EQ(p.has_value(), c.want.has_value()) << c.port;
    if (p) EXPECT_EQ((std::pair{p->x, p->y}), *c.want) << c.port;
  }
  // A photo has no node data, so even a port name that exists on other nodes gives no point.
  EXPECT_FALSE(port_anchor(plain_box("p", 0, 0, 1, 1), "in:image"));
}

TEST(CurvesTest, EdgesLeaveRightwardsAndNeedBothEndsSelected) {
  const std::vector<BoardItem> items = {graph_node("a", "generation", 0, 0), graph_node("b", "output", 300, 0),
                                        graph_node("c", "input", -180, 100), graph_node("d", "output", 0, 500)};
  struct Case {
    const char* name;
    types::BoardEdge edge;
    std::vector<int> selected;
    std::string want;
  };
  // Handles are half the horizontal distance, but at least 48. From x 200 to 300 that is 50, so
  // both control points sit at 250. From 20 back to 0 half would be 10, so 48 applies: 20 + 48 =
  // 68 and 0 - 48 = -48. An unknown port falls back to half the height, 60 of 120.
  const std::vector<Case> cases = {
      {"ports", {.from = "a", .from_port = "out:image", .to = "b", .to_port = "in:image"}, {0, 1},
       "<path d=\"M200 52C250 52 250 52 300 52\" fill=\"none\" stroke=\"#a1a1aa\" stroke-opacity=\"0.55\" "
       "stroke-width=\"1.5\"/>"},
      {"unknown port: the middle of the right edge",
       {.from = "a", .from_port = "out:nope", .to = "b", .to_port = "in:image"}, {0, 1},
       "<path d=\"M200 60C250 60 250 52 300 52\" fill=\"none\" stroke=\"#a1a1aa\" stroke-opacity=\"0.55\" "
       "stroke-width=\"1.5\"/>"},
      {"right to left, 20 apart: handles of 48",
       {.from = "c", .from_port = "out:image", .to = "a", .to_port = "in:text"}, {0, 2},
       "<path d=\"M20 152C68 152 -48 52 0 52\" fill=\"none\" stroke=\"#a1a1aa\" stroke-opacity=\"0.55\" "
       "stroke-width=\"1.5\"/>"},
      {"target outside the selection", {.from = "a", .from_port = "out:image", .to = "d", .to_port = "in:image"},
       {0, 1, 2}, ""},
  };
  for (const auto& c : cases) {
    std::vector<const BoardItem*> selected;
    for (int i : c.selected) selected.push_back(&items[i]);
    std::string out;
    svg_edges(std::vector{c.edge}, selected, out, 0, 0);
    EXPECT_EQ(out, c.want) << c.name;
  }
  std::string shifted;
  // The last two arguments are an origin that is subtracted: 200 - 100 = 100 and 52 - (-10) = 62.
  svg_edges(std::vector{types::BoardEdge{.from = "a", .from_port = "out:image", .to = "b", .to_port = "in:image"}},
            {&items[0], &items[1]}, shifted, 100, -10);
  EXPECT_EQ(shifted.substr(0, 34), "<path d=\"M100 62C150 62 150 62 200");
}

TEST(CurvesTest, ConnectorsRunBetweenTheLinkedBorders) {
  // The connector's own box matters only as the fallback: its middle line runs from (10, 40) to
  // (110, 40), which the last two cases expect.
  auto connector = [](std::optional<std::string> from, std::optional<std::string> to) {
    BoardItem c = plain_box("c1", 10, 20, 100, 40);
    c.kind = "note";
    c.presentation = types::BoardPresentation{.role = types::BoardPresentationRole::Connector,
                                              .connectorFrom = std::move(from), .connectorTo = std::move(to)};
    return c;
  };
  const std::vector<BoardItem> items = {plain_box("s", 0, 0, 100, 100),    plain_box("r", 300, 0, 100, 100),
                                        plain_box("up", 0, -300, 100, 100), plain_box("flat", 500, 500, 0, 100),
                                        plain_box("near", 0, 190, 100, 100), plain_box("far", 700, 0, 100, 100)};
  struct Case {
    const char* name;
    BoardItem item;
    std::string d;
  };
  // Handles are a third of the distance between the two sides, up to 120, and are written with two
  // decimals. A gap of 200 gives 66.67, so 100 + 66.67 = 166.67 and 300 - 66.67 = 233.33. A gap of
  // 600 would give 200 and is held at 120.
  const std::vector<Case> cases = {
      {"side by side: right side to left side, 200 apart", connector("s", "r"),
       "M 100 50 C 166.67 50 233.33 50 300 50"},
      {"straight above: through the top", connector("s", "up"), "M 50 0 C 50 -66.67 50 -133.33 50 -200"},
      {"90 apart: handles of 30", connector("s", "near"), "M 50 100 C 50 130 50 160 50 190"},
      {"600 apart: handles of 120", connector("s", "far"), "M 100 50 C 220 50 580 50 700 50"},
      {"zero-width target: across its own box", connector("s", "flat"), "M 10 40 C 43.33 40 76.67 40 110 40"},
      {"no ends named", connector(std::nullopt, std::nullopt), "M 10 40 C 43.33 40 76.67 40 110 40"},
  };
  for (const auto& c : cases) {
    std::string out;
    svg_connector(c.item, items, out, 0, 0);
    EXPECT_EQ(out, "<path data-item-id=\"c1\" d=\"" + c.d + "\" fill=\"none\" stroke=\"#a1a1aa\" stroke-width=\"1.5\"/>")
        << c.name;
  }
}

}  // namespace
}  // namespace zorv::board_render
