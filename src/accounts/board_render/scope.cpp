/*
 * Decides which board items a render covers and which rectangle of the board becomes its canvas.
 * Selection narrows the board first by ids and listed frames, then by viewport; the canvas is the
 * viewport itself or the padded bounds of that selection.
 */
#include "board_render/scope.hpp"

#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

#include "board_render/styles.hpp"

namespace zorv::board_render {

RenderScope RenderScope::node(std::string id) {
  RenderScope s;
  s.node_ids = std::vector<std::string>{std::move(id)};
  return s;
}

RenderScope RenderScope::nodes(std::vector<std::string> ids) {
  RenderScope s;
  s.node_ids = std::move(ids);
  return s;
}

namespace {

bool is_connector(const types::BoardItem& item) {
  // An item whose presentation is absent or yields no value counts as no connector, so a frame
  // like that still pulls in its contents.
  if (!item.presentation) return false;
  const auto p = presentation(item);
  return p && p->role == BoardPresentationRole::Connector;
}

bool inside(const types::BoardItem& item, const types::BoardItem& frame) {
  return item.x >= frame.x && item.y >= frame.y && item.x + item.w <= frame.x + frame.w &&
         item.y + item.h <= frame.y + frame.h;
}

bool overlaps(const types::BoardItem& item, const Viewport& v) {
  // Strict on all four sides: an item from x 0 to 10 does not overlap a viewport starting at x 10.
  return v.x < item.x + item.w && item.x < v.x + v.w && v.y < item.y + item.h && item.y < v.y + v.h;
}

}  // namespace

std::vector<const types::BoardItem*> selected_items(const types::Board& board, const RenderScope& scope) {
  std::vector<const types::BoardItem*> out;
  std::unordered_set<std::string_view> ids;
  std::vector<const types::BoardItem*> frames;
  if (scope.node_ids) {
    if (scope.node_ids->empty()) return out;
    ids.insert(scope.node_ids->begin(), scope.node_ids->end());
    // Frames are gathered in a pass of their own, since a frame may come after its contents in
    // board order.
    for (const auto& item : board.items) {
      if (item.kind == "frame" && ids.contains(item.id) && !is_connector(item)) frames.push_back(&item);
    }
  }
  for (const auto& item : board.items) {
    if (scope.node_ids && !ids.contains(item.id)) {
      bool in_frame = false;
      for (const auto* frame : frames) {
        if (inside(item, *frame)) {
          in_frame = true;
          break;
        }
      }
      if (!in_frame) continue;
    }
    // Applies to listed items too: naming an id does not keep an item that lies outside the
    // viewport.
    if (scope.viewport && !overlaps(item, *scope.viewport)) continue;
    out.push_back(&item);
  }
  return out;
}

std::optional<Canvas> canvas_of(const std::vector<const types::BoardItem*>& selected,
                                const RenderScope& scope) {
  if (scope.viewport) {
    const Viewport& v = *scope.viewport;
    // Written as a negation so that a NaN size is refused as well.
    if (!(v.w > 0 && v.h > 0)) return std::nullopt;
    return Canvas{v.x, v.y, v.w, v.h};
  }
  if (selected.empty()) return std::nullopt;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  float min_x = kInf, min_y = kInf, max_x = -kInf, max_y = -kInf;
  auto lower = [](float& running, float v) {
    // One item with an infinite or NaN edge must not spoil the bounds, so only that edge is
    // skipped.
    if (std::isfinite(v) && v < running) running = v;
  };
  auto raise = [](float& running, float v) {
    if (std::isfinite(v) && v > running) running = v;
  };
  for (const auto* item : selected) {
    lower(min_x, item->x);
    lower(min_y, item->y);
    raise(max_x, item->x + item->w);
    raise(max_y, item->y + item->h);
  }
  // Twice 48 goes on the size: items spanning x 0 to 100 give an origin of -48 and a width of 196.
  return Canvas{min_x - 48.0f, min_y - 48.0f, max_x - min_x + 96.0f, max_y - min_y + 96.0f};
}

}  // namespace zorv::board_render
