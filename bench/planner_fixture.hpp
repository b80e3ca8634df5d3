#pragma once
// A planned post of the planner benchmarks as its stored JSON: post `i` of project "b<project>",
// with the mix of set and empty members a real planner holds.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zorv::bench {

inline nlohmann::ordered_json planned_post_value(int project, int i) {
  using nlohmann::ordered_json;
  ordered_json p = ordered_json::object();
  p["id"] = fmt::format("{:02x}{:06x}", project, i);
  p["date"] = fmt::format("2026-{:02}-{:02}", 1 + i % 12, 1 + i % 28);
  p["time"] = i % 3 ? ordered_json(fmt::format("{:02}:{:02}", i % 24, i % 60)) : ordered_json(nullptr);
  p["project_id"] = fmt::format("b{}", project);
  p["project_title"] = fmt::format("Campaign {}", project);
  p["platform"] = i % 2 ? "ig_reel" : "tiktok";
  p["caption"] = fmt::format("Caption {} of the autumn drop - with a second line\nand #{}", i, i);
  p["status"] = "scheduled";
  p["asset_filename"] = i % 4 ? ordered_json(fmt::format("frame-{}.jpg", i)) : ordered_json(nullptr);
  p["asset_path"] = nullptr;
  p["composed_path"] = nullptr;
  p["feed_rank"] = nullptr;
  p["created_at"] = "2026-01-01T00:00:00+00:00";
  p["approved_by"] = nullptr;
  p["published_at"] = nullptr;
  p["publish_error"] = nullptr;
  p["external_ids"] = ordered_json::object();
  p["metrics"] = nullptr;
  return p;
}

}  // namespace zorv::bench
