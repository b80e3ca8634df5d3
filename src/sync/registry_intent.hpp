#pragma once
// Registry intents: the questions the sync journals ask of registry rows. Today the JSON form of
// one row (entity_value), which the outgoing stamping of a current row reads.
// Failures are AppError Io (invalid data) with a fixed text, thrown; any thread may call.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "types/registry.hpp"

namespace zorv::sync_registry_intent {

// The row of `kind` ("workspace", "client", "project", "talent") with id `entity_id` in its
// record's JSON form (members in ascending key order), or nothing when there is none. The id is
// checked first (fsutil::safe_segment's "Invalid name" error), then the kind ("invalid registry
// intent kind"); a second row with the id fails with "duplicate registry entity identity".
std::optional<nlohmann::json> entity_value(const types::Registry& registry, std::string_view kind,
                                           std::string_view entity_id);

}  // namespace zorv::sync_registry_intent
