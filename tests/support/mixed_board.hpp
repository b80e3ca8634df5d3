#pragma once
// A large board of every kind a page of it draws: notes in three groups (two titled), frames
// with the items that lie inside them (and an item of negative width beside each), connectors
// between notes, edges, review badges, mixed stacking order and one id repeated on four items.
// Deterministic: the same n gives the same board.

#include <string>
#include <utility>

#include "types/board_records.hpp"

namespace zorv::test {

// Whether item i of mixed_board is one of the kinds above rather than a plain note.
inline bool mixed_board_is_special(int i) {
  return i % 100 == 5 || i % 100 == 6 || i % 250 == 16 || i % 250 == 17 || i % 250 == 18 || i % 500 == 42 ||
         i % 13 == 0;
}

inline types::Board mixed_board(int n) {
  types::Board b;
  b.groups = {{"g1", "blue"}, {"g2", "green"}, {"g3", "rose"}};
  b.group_meta["g1"].title = "First";
  b.group_meta["g3"].title = "Third";
  b.group_meta["g3"].title_size = "l";
  for (int i = 0; i < n; ++i) {
    types::BoardItem it;
    it.id = "n" + std::to_string(i);
    it.kind = "note";
    it.text = "hello";
    it.x = static_cast<float>((i % 40) * 130);
    it.y = static_cast<float>((i / 40) * 110);
    it.w = 120;
    it.h = 90;
    it.z = i % 7;
    if (i % 9 == 0) it.group_id = "g" + std::to_string(1 + i % 3);
    if (i % 11 == 0) it.status = std::string(i % 2 ? "approved" : "review");
    if (i % 100 == 5) {
      it.kind = "frame";
      it.text = "Frame " + std::to_string(i);
      it.w = 400;
      it.h = 300;
    }
    if (i % 100 == 6) it.w = -30;
    if (i % 250 == 17) {
      types::BoardPresentation p;
      p.role = types::BoardPresentationRole::Connector;
      p.connectorFrom = "n" + std::to_string(i - 1);
      p.connectorTo = "n" + std::to_string(i + 1);
      it.presentation = p;
    }
    if (i % 500 == 42) it.id = "dup";
    b.items.push_back(std::move(it));
    if (i > 0 && i % 13 == 0) {
      b.edges.push_back({.id = "e" + std::to_string(i), .from = "n" + std::to_string(i - 1), .from_port = "out:text",
                         .to = "n" + std::to_string(i), .to_port = "in:text"});
    }
  }
  return b;
}

}  // namespace zorv::test
