#pragma once
// The services sync serves to the project store: the field-stamp lock with the stamp-commit
// replay (registry::Neighbours::stamps) and the registry intent journal (registry_intents). Start-up hands them to
// registry::set_neighbours; members sync does not serve yet are left null.
// The project-document intents (intents) go to the board store's slot as well, through
// set_neighbours.

#include "registry/neighbours.hpp"

namespace zorv::sync {

// The registry::Neighbours members sync serves; the others null.
registry::Neighbours registry_services();

}  // namespace zorv::sync
