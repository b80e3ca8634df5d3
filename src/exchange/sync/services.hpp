#pragma once
// The services sync serves to the project store: the field-stamp lock with the stamp-commit
// replay (registry::Neighbours::stamps), the registry intent journal (registry_intents), the
// upserts of saved rows (outbox), the project-document intents (intents, which go to the board
// store's slot as well, through set_neighbours) and the registry-delete journal
// (registry_journal). Start-up hands them to registry::set_neighbours; the members other areas
// serve (guards, uploads, chat_undo) are left null here.

#include "registry/neighbours.hpp"

namespace zorv::sync {

// The registry::Neighbours members sync serves; the others null.
registry::Neighbours registry_services();

}  // namespace zorv::sync
