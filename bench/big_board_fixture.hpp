#pragma once
// A 200,000-item board for the node tools' benchmarks: notes, photos, frames and nodes on a grid
// inside the board's bounds, four in five items in one of 500 groups, half of the groups titled.

#include <string>

#include "types/board_records.hpp"

namespace zorv::bench {

inline types::Board big_board(int items = 200000) {
  types::Board b;
  b.updated_at = "2026-05-01T12:00:00.000Z";
  b.version = 3;
  constexpr const char* kKinds[] = {"note", "photo", "frame", "node"};
  for (int i = 0; i < items; ++i) {
    types::BoardItem it;
    it.id = "item-" + std::to_string(i);
    it.kind = kKinds[i % 4];
    it.x = static_cast<float>(i % 400) * 120.0f - 24000.0f;
    it.y = static_cast<float>(i / 400) * 90.0f - 24000.0f;
    it.w = 100.0f;
    it.h = 80.0f;
    it.z = i;
    if (i % 4 == 1) {
      it.src = "photo-" + std::to_string(i) + ".jpg";
    } else {
      it.text = "Item " + std::to_string(i);
    }
    if (i % 5 != 0) it.group_id = "g" + std::to_string(i % 500);
    b.items.push_back(std::move(it));
  }
  for (int g = 0; g < 500; ++g) {
    b.groups["g" + std::to_string(g)] = g % 2 ? "blue" : "gray";
    if (g % 2 == 0) b.group_meta["g" + std::to_string(g)] = {"Group " + std::to_string(g), "m"};
  }
  return b;
}

}  // namespace zorv::bench
