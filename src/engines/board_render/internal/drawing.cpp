/*
 * Works out what the drawing of a selection needs besides the items themselves: padded group
 * boxes, the painting order, and small conversions for text budgets, labels and ids. No state is
 * kept between calls. Group boxes and labels hold views of the board's, items' or caller's
 * strings, so those must outlive the results.
 */
#include "board_render/internal/drawing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "board_render/styles.hpp"
#include "core/text.hpp"

namespace zorv::board_render::internal {

std::vector<GroupBox> group_boxes(const types::Board& board, const std::vector<const types::BoardItem*>& selected,
                                  float ox, float oy) {
  std::vector<GroupBox> out;
  if (board.groups.empty()) return out;
  struct Bounds {
    float min_x, min_y, max_x, max_y;
    bool any = false;
  };
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::unordered_map<std::string_view, Bounds> bounds;
  for (const auto* item : selected) {
    if (!item->group_id || !board.groups.contains(*item->group_id)) continue;
    // Bounds start inverted at infinity, so the first finite value replaces them. lower and raise
    // skip non-finite values, so one bad coordinate does not spoil the box of the whole group.
    auto [it, fresh] = bounds.try_emplace(*item->group_id, Bounds{kInf, kInf, -kInf, -kInf});
    Bounds& b = it->second;
    b.any = true;
    auto lower = [](float& r, float v) { if (std::isfinite(v) && v < r) r = v; };
    auto raise = [](float& r, float v) { if (std::isfinite(v) && v > r) r = v; };
    lower(b.min_x, item->x);
    lower(b.min_y, item->y);
    raise(b.max_x, item->x + item->w);
    raise(b.max_y, item->y + item->h);
  }
  // In the groups' own (key) order, visiting only the groups the selection touches.
  std::vector<std::string_view> touched;
  touched.reserve(bounds.size());
  for (const auto& [key, b] : bounds) touched.push_back(key);
  std::ranges::sort(touched);
  for (const std::string_view key : touched) {
    const std::string& colour = board.groups.find(key)->second;
    const Bounds& b = bounds.find(key)->second;
    GroupBox box;
    box.key = key;
    box.tint = group_tint(colour);
    if (const auto meta = board.group_meta.find(key); meta != board.group_meta.end()) {
      if (meta->second.title) box.title = *meta->second.title;
      if (meta->second.title_size == "s") box.title_size = 12;
      if (meta->second.title_size == "l") box.title_size = 22;
    }
    // A title adds its size plus 10 above the members. With origin 0, a 200 by 100 member at (100,
    // 100) and a title of size 16, the band is 26 and the box is x 84, y 58, w 232, h 158.
    const float band = box.title.empty() ? 0.0f : static_cast<float>(box.title_size) + 10.0f;
    box.x = b.min_x - 16.0f - ox;
    box.y = b.min_y - 16.0f - band - oy;
    box.w = b.max_x - b.min_x + 32.0f;
    box.h = band + (b.max_y - b.min_y + 32.0f);
    out.push_back(box);
  }
  return out;
}

std::vector<const types::BoardItem*> drawing_order(const std::vector<const types::BoardItem*>& selected) {
  std::vector<const types::BoardItem*> order = selected;
  // Stability is what keeps items of equal z in their incoming order; sorting a copy leaves the
  // caller's selection as it was.
  std::stable_sort(order.begin(), order.end(),
                   [](const types::BoardItem* a, const types::BoardItem* b) { return a->z < b->z; });
  return order;
}

std::size_t char_budget(float v) {
  // NaN fails this comparison too and gives 1. Large values are capped before the cast, which is
  // undefined out of range.
  if (!(v >= 1.0f)) return 1;
  if (v >= 1e9f) return 1'000'000'000;
  return static_cast<std::size_t>(v);
}

std::string_view label_or(const std::optional<std::string>& text, std::string_view fallback) {
  if (text && !text::trim(*text).empty()) return *text;
  return fallback;
}

void clip_id_into(std::string& out, std::string_view prefix, std::string_view id) {
  out += prefix;
  std::size_t pos = 0;
  while (pos < id.size()) {
    const char c = id[pos];
    if (static_cast<unsigned char>(c) < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      out += keep ? c : '_';
      ++pos;
      continue;
    }
    // Steps over the whole multi-byte character, so it becomes one underscore rather than one per
    // byte.
    text::next_code_point(id, pos);
    out += '_';
  }
}

}  // namespace zorv::board_render::internal
