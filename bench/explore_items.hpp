#pragma once
// Explore items of the size a real vault holds (a colour histogram, tags, a hue), for the vault
// benchmarks.

#include <string>
#include <utility>
#include <vector>

#include "explore/records.hpp"

namespace zorv::bench {

inline explore::ExploreItem explore_item(int i, std::string path, std::string collection) {
  explore::ExploreItem item;
  item.id = "item-" + std::to_string(i);
  item.path = std::move(path);
  item.name = "reference " + std::to_string(i) + ".jpg";
  item.content_hash = std::string(64, 'a');
  item.hue = static_cast<float>(i % 360) + 0.5f;
  item.color_hex = "#a1b2c3";
  item.color_hist = std::vector<float>(12, 1.0f / 12.0f);
  item.created_at = "2026-12-30T10:00:00.123+00:00";
  item.updated_at = item.created_at;
  item.source = "file";
  item.tags = {"warm", "street"};
  item.mirror_status = "local_only";
  item.collection_ids = {std::move(collection)};
  return item;
}

}  // namespace zorv::bench
