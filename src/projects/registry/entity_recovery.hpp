#pragma once
// zorv::registry start-up recovery of client and talent deletions cut short by a crash. Each
// delete writes a manifest into ".entity-delete-staging" in the data root before it stages the
// entity's folder there, and removes it after its last step. For each manifest left over:
// when the registry still holds that incarnation (its id with the same created_at) the save
// never happened, so the folder goes back, the linked projects' project.json are rewritten from
// the registry and the sync journal is cancelled; otherwise the delete is finished (backup
// scrub, staged folder and manifest removed; the sync engine's own recovery publishes what it
// still holds). An unreadable manifest is logged and left. Throws AppError when a step fails;
// takes the registry ownership lock. Run at start-up before commands are served.

#include <cstdint>

namespace zorv::registry {

// Answers the number of deletions settled.
std::uint32_t recover_staged_entity_deletions();

}  // namespace zorv::registry
