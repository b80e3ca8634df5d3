#pragma once
// The keys of the field-stamp store shared by the stamping and the merging of payloads: the
// entity key and the hold keys of a talent's "holds" entries.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv::sync::field_stamps::internal {

inline constexpr std::string_view kHoldPrefix = "holds.";

// "<entity type>:<entity id>"
inline std::string entity_key(std::string_view entity_type, std::string_view entity_id) {
  std::string key;
  key.reserve(entity_type.size() + 1 + entity_id.size());
  key += entity_type;
  key += ':';
  key += entity_id;
  return key;
}

// A hold entry's "project_id" when it is a string, else the empty text.
inline std::string_view hold_project_id(const nlohmann::json& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("project_id");
  if (it == entry.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// "holds." and the entry's project id ("holds." alone without a string "project_id").
inline std::string hold_key(const nlohmann::json& entry) {
  std::string key(kHoldPrefix);
  key += hold_project_id(entry);
  return key;
}

}  // namespace zorv::sync::field_stamps::internal
