#pragma once
// What the SVG and HTML writers of a board share: the group boxes, the drawing order and the
// clip ids.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/board_records.hpp"

namespace zorv::board_render::internal {

struct GroupBox {
  std::string_view key;
  float x = 0, y = 0, w = 0, h = 0;  // canvas coordinates
  std::array<std::uint8_t, 3> tint{};
  std::string_view title;
  int title_size = 16;
};

// The boxes of the groups with selected members, in the byte order of their keys.
std::vector<GroupBox> group_boxes(const types::Board& board, const std::vector<const types::BoardItem*>& selected,
                                  float ox, float oy);

// The selection in ascending z, equal z in board order.
std::vector<const types::BoardItem*> drawing_order(const std::vector<const types::BoardItem*>& selected);

// A float character or line budget as a whole count, at least 1.
std::size_t char_budget(float v);

// The text when it has non-white-space content, else the fallback.
std::string_view label_or(const std::optional<std::string>& text, std::string_view fallback);

// prefix + the id with every character but ASCII letters, digits and "-" as "_".
void clip_id_into(std::string& out, std::string_view prefix, std::string_view id);

}  // namespace zorv::board_render::internal
