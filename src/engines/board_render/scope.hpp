#pragma once
// zorv::board_render render scope: which board items a render covers (RenderScope,
// selected_items) and the canvas they span (canvas_of). The caller owns the scope and the board;
// the selection points into the board and lives as long as it. Pure; any thread.
//
// BoardIndex serves callers that draw many scopes of one board (a page per item): with it a
// scope of a few ids costs what those ids cover, not a pass over the whole board, and the
// selection is the same as without it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/board_records.hpp"

namespace zorv::board_render {

struct Viewport {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};

// Both fields absent: the whole board. A present but empty `node_ids` selects nothing.
struct RenderScope {
  std::optional<std::vector<std::string>> node_ids;
  std::optional<Viewport> viewport;

  static RenderScope node(std::string id);
  static RenderScope nodes(std::vector<std::string> ids);
};

// Lookups over one board, built once in one pass: items by id, the edges leaving each id, and
// the items ordered by x for the test of lying inside a frame. Points into the board, which must
// outlive the index unchanged.
class BoardIndex {
 public:
  explicit BoardIndex(const types::Board& board);

  const types::Board& board() const { return *board_; }

  // The first item of the id in board order, or null.
  const types::BoardItem* find(std::string_view id) const;

  // Appends every item of the id, in board order.
  void append_all_with(std::string_view id, std::vector<const types::BoardItem*>& out) const;

  // Appends every item lying wholly inside `frame` (edges touching count), in no set order.
  void append_inside(const types::BoardItem& frame, std::vector<const types::BoardItem*>& out) const;

  // Indexes into board().edges of the edges leaving the id, ascending.
  std::span<const std::size_t> edges_from(std::string_view id) const;

 private:
  const types::Board* board_;
  std::unordered_map<std::string_view, const types::BoardItem*> first_;
  std::vector<const types::BoardItem*> repeated_;  // items whose id an earlier item has
  std::unordered_map<std::string_view, std::vector<std::size_t>> edges_from_;
  std::vector<const types::BoardItem*> by_x_;       // finite x, width >= 0, ascending x
  std::vector<const types::BoardItem*> irregular_;  // the others, tested one by one
};

// The covered items in board order, each once: listed ids and everything lying wholly inside a
// listed frame (edges touching count; a frame styled as a connector pulls nothing in), kept only
// when they overlap the viewport strictly. With `index` (of this board) listed ids are looked up
// rather than the board walked; the result is the same.
std::vector<const types::BoardItem*> selected_items(const types::Board& board, const RenderScope& scope,
                                                    const BoardIndex* index = nullptr);

// Board coordinates minus (ox, oy) are canvas coordinates; the canvas is w by h.
struct Canvas {
  float ox = 0;
  float oy = 0;
  float w = 0;
  float h = 0;
};

// The viewport when it has a positive size (even with nothing selected), else nothing when a
// viewport is given; without one, the selection's bounds with 48 on every side, or nothing for
// an empty selection.
std::optional<Canvas> canvas_of(const std::vector<const types::BoardItem*>& selected,
                                const RenderScope& scope);

}  // namespace zorv::board_render
