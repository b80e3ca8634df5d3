/*
 * Selection runs one of two ways that must give the same result: a walk over the whole board, or
 * lookups in a BoardIndex when the scope lists ids. Both take the listed items, add what lies
 * inside the listed frames and apply the viewport last, so a frame out of view still brings in its
 * visible contents. They share the inside, overlaps and is_connector tests, but a change to the
 * order of steps has to be made in both. canvas_of then takes the selection together with the
 * scope that produced it. Items are passed as pointers into the board, never copied.
 */
#include "board_render/scope.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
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

// A presentation that presentation() turns down as empty or invalid makes no connector, so a frame
// carrying one still pulls its contents in.
bool is_connector(const types::BoardItem& item) {
  if (!item.presentation) return false;
  const auto p = presentation(item);
  return p && p->role == BoardPresentationRole::Connector;
}

// A NaN position or size fails one of these comparisons, so such an item lies inside no frame.
bool inside(const types::BoardItem& item, const types::BoardItem& frame) {
  return item.x >= frame.x && item.y >= frame.y && item.x + item.w <= frame.x + frame.w &&
         item.y + item.h <= frame.y + frame.h;
}

// Strict on all four sides: an item ending at x = 100 does not overlap a viewport starting there,
// while a zero-width item strictly between the viewport's edges does.
bool overlaps(const types::BoardItem& item, const Viewport& v) {
  return v.x < item.x + item.w && item.x < v.x + v.w && v.y < item.y + item.h && item.y < v.y + v.h;
}

}  // namespace

BoardIndex::BoardIndex(const types::Board& board) : board_(&board) {
  first_.reserve(board.items.size());
  by_x_.reserve(board.items.size());
  for (const auto& item : board.items) {
    // The map keeps the earliest item of an id, and its keys view the id strings held by the
    // board. Later items go to repeated_ in board order, which append_all_with relies on.
    if (!first_.try_emplace(item.id, &item).second) repeated_.push_back(&item);
    // A NaN x would break the sort order. A negative width would break the range scan: at x = 350
    // with width -100 an item passes `inside` for a frame from 100 to 300, yet starts beyond the
    // frame's right edge.
    const bool sorts = std::isfinite(static_cast<float>(item.x)) && item.w >= 0.0f;
    (sorts ? by_x_ : irregular_).push_back(&item);
  }
  std::ranges::stable_sort(by_x_, {}, [](const types::BoardItem* item) { return static_cast<float>(item->x); });
  for (std::size_t i = 0; i < board.edges.size(); ++i) edges_from_[board.edges[i].from].push_back(i);
}

const types::BoardItem* BoardIndex::find(std::string_view id) const {
  const auto it = first_.find(id);
  return it == first_.end() ? nullptr : it->second;
}

void BoardIndex::append_all_with(std::string_view id, std::vector<const types::BoardItem*>& out) const {
  const types::BoardItem* first = find(id);
  if (!first) return;
  out.push_back(first);
  for (const auto* item : repeated_) {
    if (item->id == id) out.push_back(item);
  }
}

void BoardIndex::append_inside(const types::BoardItem& frame, std::vector<const types::BoardItem*>& out) const {
  // With a width of at least 0, x <= x + w in floating point too, so an item inside the frame
  // starts between the frame's left edge and its right edge as `inside` computes it.
  const float left = frame.x, right = frame.x + frame.w;
  auto it = std::ranges::lower_bound(by_x_, left, {}, [](const types::BoardItem* item) {
    return static_cast<float>(item->x);
  });
  // For a frame from 100 to 300 this visits the items starting in that range; one at 250 with
  // width 100 is visited but ends at 350, so `inside` still has to decide.
  for (; it != by_x_.end() && (*it)->x <= right; ++it) {
    if (inside(**it, frame)) out.push_back(*it);
  }
  for (const auto* item : irregular_) {
    if (inside(*item, frame)) out.push_back(item);
  }
}

std::span<const std::size_t> BoardIndex::edges_from(std::string_view id) const {
  const auto it = edges_from_.find(id);
  if (it == edges_from_.end()) return {};
  return it->second;
}

namespace {

std::vector<const types::BoardItem*> selected_through(const BoardIndex& index, const RenderScope& scope) {
  std::vector<const types::BoardItem*> out;
  if (scope.node_ids->empty()) return out;
  for (const std::string& id : *scope.node_ids) index.append_all_with(id, out);
  // Fixed before the loop because append_inside grows `out`: only listed frames are expanded, not
  // frames found inside them, as in the walk over the board.
  const std::size_t listed = out.size();
  for (std::size_t i = 0; i < listed; ++i) {
    const types::BoardItem& item = *out[i];
    if (item.kind == "frame" && !is_connector(item)) index.append_inside(item, out);
  }
  // Items of one vector: address order is board order.
  std::ranges::sort(out, std::less<>{});
  // An item can arrive more than once: its id is listed twice, it is both listed and inside a
  // frame, or it is a frame, which lies inside itself. unique drops only neighbours, so it needs
  // the sort first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (scope.viewport) std::erase_if(out, [&](const types::BoardItem* item) { return !overlaps(*item, *scope.viewport); });
  return out;
}

}  // namespace

std::vector<const types::BoardItem*> selected_items(const types::Board& board, const RenderScope& scope,
                                                    const BoardIndex* index) {
  // Boards are compared by address, since an index of an equal copy would return pointers into
  // that copy. A scope with only a viewport gains nothing from the id lookups and takes the walk.
  if (index && scope.node_ids && &index->board() == &board) return selected_through(*index, scope);
  std::vector<const types::BoardItem*> out;
  std::unordered_set<std::string_view> ids;
  std::vector<const types::BoardItem*> frames;
  if (scope.node_ids) {
    if (scope.node_ids->empty()) return out;
    ids.insert(scope.node_ids->begin(), scope.node_ids->end());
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
    if (scope.viewport && !overlaps(item, *scope.viewport)) continue;
    out.push_back(&item);
  }
  return out;
}

std::optional<Canvas> canvas_of(const std::vector<const types::BoardItem*>& selected,
                                const RenderScope& scope) {
  if (scope.viewport) {
    const Viewport& v = *scope.viewport;
    // Written as a negation so that a NaN size is refused along with zero and negative ones.
    if (!(v.w > 0 && v.h > 0)) return std::nullopt;
    return Canvas{v.x, v.y, v.w, v.h};
  }
  if (selected.empty()) return std::nullopt;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  float min_x = kInf, min_y = kInf, max_x = -kInf, max_y = -kInf;
  // A NaN or infinite edge leaves the running bound as it is, so one such item does not spoil the
  // bounds of the others.
  auto lower = [](float& running, float v) {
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
  // Items spanning x 10 to 110 and y 20 to 70 give origin (-38, -28) and size 196 x 146: 48 before
  // the first edge and 96 added to each extent.
  return Canvas{min_x - 48.0f, min_y - 48.0f, max_x - min_x + 96.0f, max_y - min_y + 96.0f};
}

}  // namespace zorv::board_render
