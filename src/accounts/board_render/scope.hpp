#pragma once
// zorv::board_render render scope: which board items a render covers (RenderScope,
// selected_items) and the canvas they span (canvas_of). The caller owns the scope and the board;
// the selection points into the board and lives as long as it. Pure; any thread.

#include <optional>
#include <string>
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

// The covered items in board order, each once: listed ids and everything lying wholly inside a
// listed frame (edges touching count; a frame styled as a connector pulls nothing in), kept only
// when they overlap the viewport strictly.
std::vector<const types::BoardItem*> selected_items(const types::Board& board, const RenderScope& scope);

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
