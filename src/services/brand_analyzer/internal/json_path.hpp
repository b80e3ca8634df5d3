#pragma once
// The member at a path of member names ("visual_identity/typography/weights") inside a brand
// identity JSON, for the constant tables of the brand facts and memory items. Pure.

#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv::brand_analyzer::internal {

// The value at `path` below `root`: each step a member looked up by its exact name in a value
// that must be an object. Null when a step finds no object or no such member.
inline const nlohmann::json* member_at(const nlohmann::json& root, std::string_view path) {
  const nlohmann::json* at = &root;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!at->is_object()) return nullptr;
    const auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (slash == std::string_view::npos) return at;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace zorv::brand_analyzer::internal
