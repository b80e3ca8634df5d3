#pragma once
// What the project store reads from the workspace layer: the settings, the active organisation
// and the current user. One place, so the store does not depend on how those modules answer
// failures.

#include <optional>
#include <string>

#include "types/settings.hpp"

namespace zorv::registry::internal {

// The settings, or nothing when they cannot be read.
std::optional<types::Settings> read_settings();
// The active organisation under the data root, or nothing.
std::optional<std::string> active_org();

struct Actor {
  std::string id;
  std::string name;
};
// The signed-in user as the activity log and the outbox stamp it.
Actor current_actor();

}  // namespace zorv::registry::internal
