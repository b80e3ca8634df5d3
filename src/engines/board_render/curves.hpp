#pragma once
// zorv::board_render ports, edges and connectors: where a node item's ports sit (over the one
// port table, types::port_specs), the curves of board edges between selected items, and the
// curve of a connector item between the boxes it links. The writers append SVG path elements to
// the caller's buffer in canvas coordinates (board minus the origin). Pure; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/board_records.hpp"

namespace zorv::board_render {

class BoardIndex;

struct Point {
  float x = 0;
  float y = 0;
};

// The board position of the port, or nothing (no node data, no such port).
std::optional<Point> port_anchor(const types::BoardItem& item, std::string_view port_id);

// One path per edge whose two ends are both selected (the first selected item of each id), in
// the edges' order. With `index` (of the board whose edges these are) only the edges leaving a
// selected id are looked at; the paths are the same.
void svg_edges(std::span<const types::BoardEdge> edges, const std::vector<const types::BoardItem*>& selected,
               std::string& out, float ox, float oy, const BoardIndex* index = nullptr);

// The path of a connector item: between the borders of its two linked boxes when both are found
// among `board_items` (the first of each id; through `index` when given, which must be of those
// items) with a finite position and a positive size, else straight across its own box at
// mid-height.
void svg_connector(const types::BoardItem& item, std::span<const types::BoardItem> board_items,
                   std::string& out, float ox, float oy, const BoardIndex* index = nullptr);

}  // namespace zorv::board_render
