#pragma once
// zorv::registry::brain_entities: the guards of commands that act on a brain entity of either
// kind (a client or a talent) for the workspace the front end captured: the entity must be in
// the registry and belong to that organisation, and for a decision queued earlier it must still
// be the same row (the same creation stamp), not one re-created with its id.
//
// Failures throw AppError: the path-segment error of an id, the registry loader's error, Client
// 404 "Brain entity {} not found", Client 403 "That brain does not belong to the captured
// workspace.", Config for a re-created entity. The guards read the registry without the
// ownership lock: a caller whose change rests on the answer holds lock_registry_ownership around
// the guard and the change. Any thread.

#include <optional>
#include <string>
#include <string_view>

namespace zorv::registry::brain_entities {

// Who the guard found: the organisation it was compared with (the row's own) and the row's
// created_at exactly as stored.
struct BrainEntityIncarnation {
  std::string org_id;
  std::string created_at;
  bool operator==(const BrainEntityIncarnation&) const = default;
};

// Both ids are checked as path segments first. Clients are searched before talent: a client
// row wins over a talent row of the same id. Ids are compared exactly. A row of no or another
// organisation is refused with 403.
BrainEntityIncarnation require_brain_entity_in_org(std::string_view entity_id,
                                                   std::string_view org_id);

// require_brain_entity_in_org, and the row's created_at must equal `expected_created_at` byte
// for byte: Config "the client or talent changed while the memory decision was queued"
// otherwise.
BrainEntityIncarnation require_brain_entity_incarnation(std::string_view entity_id,
                                                        std::string_view org_id,
                                                        std::string_view expected_created_at);

}  // namespace zorv::registry::brain_entities

namespace zorv::registry {

// The organisation of a brain entity: the first client row with that id decides when it names
// an organisation (an empty one: none, whatever a talent row of that id says); without such a
// client row (or with one that names none), the first talent row the same way. None when the
// registry cannot be read.
std::optional<std::string> resolve_entity_org(std::string_view entity_id);

}  // namespace zorv::registry
