/*
 * Looks up one registry row by kind and id and returns it as JSON, refusing unsafe ids, unknown
 * kinds and ambiguous ids by throwing.
 */
#include "sync/registry_intent.hpp"

#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"
#include "store/fsutil.hpp"

namespace zorv::sync_registry_intent {

namespace {

AppError intent_refusal(std::string text) {
  return AppError::io(IoKind::InvalidData, std::move(text));
}

// Scans all rows even after a match, because only a full pass can show that the id is unique. The
// pointer stays valid since the vector is not changed meanwhile, and only the one match is
// converted to JSON.
template <class Row>
std::optional<nlohmann::json> first_with_id(const std::vector<Row>& rows,
                                            std::string_view entity_id) {
  const Row* found = nullptr;
  for (const Row& row : rows) {
    if (row.id != entity_id) continue;
    if (found) throw intent_refusal("duplicate registry entity identity");
    found = &row;
  }
  if (!found) return std::nullopt;
  return json::to_value(*found);
}

}  // namespace

std::optional<nlohmann::json> entity_value(const types::Registry& registry, std::string_view kind,
                                           std::string_view entity_id) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) throw std::move(safe.error());
  // The kind "workspace" is stored under orgs; the other kinds share their list's name.
  if (kind == "workspace") return first_with_id(registry.orgs, entity_id);
  if (kind == "project") return first_with_id(registry.projects, entity_id);
  if (kind == "client") return first_with_id(registry.clients, entity_id);
  if (kind == "talent") return first_with_id(registry.talents, entity_id);
  throw intent_refusal("invalid registry intent kind");
}

}  // namespace zorv::sync_registry_intent
