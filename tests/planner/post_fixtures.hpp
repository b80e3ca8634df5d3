#pragma once
// Planned posts as the planner tests build and compare them.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "planner/post.hpp"

namespace zorv::planner::test_posts {

// The ids of `posts` in their order ("?" for a post without one).
inline std::vector<std::string> ids_of(const std::vector<PlannedPost>& posts) {
  std::vector<std::string> out;
  for (const PlannedPost& p : posts) out.push_back(p.value("id", std::string("?")));
  return out;
}

// `fields` with the date, project and platform a post needs where they are not given.
inline nlohmann::json with_post_defaults(nlohmann::json fields) {
  for (const auto& [key, value] : {std::pair{"date", "2026-05-01"}, std::pair{"project_id", ""},
                                   std::pair{"platform", "ig_post"}})
    if (!fields.contains(key)) fields[key] = value;
  return fields;
}

// The post of `fields` with those defaults.
inline PlannedPost make_post(nlohmann::json fields) {
  return read_post(with_post_defaults(std::move(fields)));
}

}  // namespace zorv::planner::test_posts
