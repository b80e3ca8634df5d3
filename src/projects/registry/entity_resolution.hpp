#pragma once
// zorv::registry entity resolution: one client or talent of the active organisation (every one
// of the registry when none is active) from a text the agent or a tool passes: an exact id, else
// an exact name with only A-Z folded, else a unique part of a name. Reads the roster afresh on
// every call; any thread. Failures throw AppError: Client 400 "unknown_entity: ..." and
// "ambiguous_entity: ...", and the roster's own errors unchanged.

#include <string>
#include <string_view>

namespace zorv::registry {

struct EntityRef {
  std::string id;
  std::string name;
  std::string kind;  // "client" or "talent"
  bool operator==(const EntityRef&) const = default;
};

// `needle` is already trimmed by the caller; the messages quote it as passed.
EntityRef resolve_entity(std::string_view needle);

}  // namespace zorv::registry
