/*
 * Builds a board in memory from loop indexes alone, with no clock, file or random source, so
 * repeated calls give equal boards and separate benchmarks work on the same data. Items come
 * first, their kind and optional parts chosen by index; edges and groups then refer to them
 * through ids spelled the same way. The item count and the group modulus therefore have to change
 * together with the loops that follow. The board is returned by value and calls share no state.
 */
#pragma once
// The "Board records" benchmark board: 5,000 items and 3,000 edges (a third of the items nodes
// with params, a third notes with a presentation, a third photos; every tenth with notes and
// agent activity), 40 groups with titles; about 4 MB pretty-printed. Every item passes the
// board store's item checks.

#include <string>

#include <nlohmann/json.hpp>

#include "types/board_records.hpp"

namespace zorv::bench {

inline types::Board bench_board() {
  types::Board b;
  b.updated_at = "2026-05-01T12:00:00.000Z";
  b.version = 812;
  for (int i = 0; i < 5000; ++i) {
    types::BoardItem it;
    it.id = "item-" + std::to_string(i);
    // Rows of 97 items: item 100 is in column 3 of row 1. The steps are smaller than the item
    // sizes, so neighbours overlap.
    it.x = static_cast<float>(i % 97) * 13.37f - 400.5f;
    it.y = static_cast<float>(i / 97) * 21.1f;
    it.w = 180.0f + static_cast<float>(i % 7);
    it.h = 120.25f;
    it.z = i;
    it.group_id = "g" + std::to_string(i % 40);
    if (i % 3 == 0) {
      it.kind = "node";
      nlohmann::json params = {{"count", 2},
                               {"guidance", 3.5},
                               {"seed", 1234567 + i},
                               {"size", {{"w", 1024}, {"h", 768}}},
                               {"negative", "blurry, low quality, watermark"}};
      it.node = zorv::types::BoardNodeData{
          .nodeKind = i % 2 ? "generation" : "transform",
          .label = "Node " + std::to_string(i),
          .state = "idle",
          .model = "flux-dev",
          .prompt = "a wooden chair in soft morning light, product photo, studio backdrop",
          .params = zorv::types::FreeJson(std::move(params))};
    } else if (i % 3 == 1) {
      it.kind = "note";
      it.text = "A note about the shot, with some words in it: " + std::to_string(i);
      it.color = "yellow";
      it.presentation = zorv::types::BoardPresentation{
          .role = zorv::types::BoardPresentationRole::Body,
          .fontSize = 18,
          .fontWeight = 400,
          .textAlign = zorv::types::BoardTextAlign::Left,
          .color = "#1a1a1a",
          .background = "transparent",
          .padding = 8,
          .templateId = "tpl.grid",
          .slotId = "slot-" + std::to_string(i % 9)};
    } else {
      it.kind = "photo";
      it.src = "photo-" + std::to_string(i) + ".jpg";
      it.status = "approved";
      // The sum keeps twelve digits for each index, so the id keeps the shape of a UUID.
      it.version_group_id = "0b6f4c1e-7d1a-4c6e-9a9e-" + std::to_string(100000000000 + i);
      it.version_no = i % 5 + 1;
      it.client_pick = i % 2 == 0;
    }
    // 10 and 3 share no factor, so these extras fall on each kind: item 0 is a node, item 10 a
    // note, item 20 a photo.
    if (i % 10 == 0) {
      it.notes.push_back({"n" + std::to_string(i), "warmer light please", "2026-05-01T10:00:00Z",
                          "user-1", "Ann"});
      it.agentActivity = zorv::types::AgentActivity{"2026-05-01T10:00:00Z", std::nullopt, "designer"};
    }
    b.items.push_back(std::move(it));
  }
  for (int i = 0; i < 3000; ++i) {
    // Edge i links item 3i to item 3i + 3, which chains the nodes. At i = 1666 the target wraps
    // from 5001 to item-1, and from there the chain runs through notes. No source repeats, as 3
    // and 5000 share no factor.
    b.edges.push_back({"e" + std::to_string(i), "item-" + std::to_string((i * 3) % 5000),
                       "out:image", "item-" + std::to_string((i * 3 + 3) % 5000), "in:image"});
  }
  // Covers g0 to g39, exactly the ids that i % 40 gives the items.
  for (int g = 0; g < 40; ++g) {
    b.groups["g" + std::to_string(g)] = g % 2 ? "blue" : "gray";
    b.group_meta["g" + std::to_string(g)] = {"Group " + std::to_string(g), "m"};
  }
  return b;
}

}  // namespace zorv::bench
