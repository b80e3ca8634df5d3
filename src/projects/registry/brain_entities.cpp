/*
 * Finds a client or talent by id in a shared registry snapshot and answers which organisation it
 * belongs to. Clients are searched first. The require functions throw when the row is absent or in
 * another organisation, and hand back its creation time, which a caller can keep and present later
 * to prove the row is still the same one. The resolve function answers none instead of throwing
 * those refusals.
 */
#include "registry/brain_entities.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "registry/project_store.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry::brain_entities {

namespace {

void check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

// The first row with exactly this id.
template <class Row>
const Row* find_row(const std::vector<Row>& rows, std::string_view id) {
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}

// A row without an organisation is refused just like a row of another one.
template <class Row>
BrainEntityIncarnation in_org(const Row& row, std::string_view org_id) {
  if (!row.org_id || *row.org_id != org_id)
    throw AppError::client(403, "That brain does not belong to the captured workspace.");
  return BrainEntityIncarnation{*row.org_id, row.created_at};
}

}  // namespace

BrainEntityIncarnation require_brain_entity_in_org(std::string_view entity_id,
                                                   std::string_view org_id) {
  check(fsutil::safe_segment(entity_id));
  check(fsutil::safe_segment(org_id));
  const std::shared_ptr<const Registry> registry = load_registry_shared();
  // The first match decides: a client of another organisation throws here, and talents with the
  // same id are not tried. The row pointers stay valid because `registry` holds the snapshot.
  if (const auto* client = find_row(registry->clients, entity_id)) return in_org(*client, org_id);
  if (const auto* talent = find_row(registry->talents, entity_id)) return in_org(*talent, org_id);
  throw AppError::client(404, "Brain entity " + std::string(entity_id) + " not found");
}

BrainEntityIncarnation require_brain_entity_incarnation(std::string_view entity_id,
                                                        std::string_view org_id,
                                                        std::string_view expected_created_at) {
  BrainEntityIncarnation found = require_brain_entity_in_org(entity_id, org_id);
  // A row deleted and created again under the same id and organisation passes the lookup above;
  // only its creation time gives it away.
  if (found.created_at != expected_created_at)
    throw AppError::config("the client or talent changed while the memory decision was queued");
  return found;
}

}  // namespace zorv::registry::brain_entities

namespace zorv::registry {

namespace {
// The decision of the first row with the id that names an organisation: nothing to say (go on),
// or the answer (none for an empty organisation).
template <class Rows>
std::optional<std::optional<std::string>> decided_by(const Rows& rows, std::string_view id) {
  for (const auto& row : rows) {
    if (row.id != id) continue;
    // An absent organisation lets the caller go on from clients to talents, while an empty text
    // ends the search with none.
    if (!row.org_id) return std::nullopt;
    if (row.org_id->empty()) return std::optional<std::string>();
    return std::optional<std::string>(*row.org_id);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string> resolve_entity_org(std::string_view entity_id) {
  std::shared_ptr<const types::Registry> reg;
  try {
    reg = load_registry_shared();
  } catch (const AppError&) {
    // A registry that fails to load gives the same answer as an unknown id.
    return std::nullopt;
  }
  if (auto by_client = decided_by(reg->clients, entity_id)) return *by_client;
  if (auto by_talent = decided_by(reg->talents, entity_id)) return *by_talent;
  return std::nullopt;
}

}  // namespace zorv::registry
