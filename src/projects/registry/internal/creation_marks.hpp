#pragma once
// Marks of folders being created for new registry rows (projects, clients, talent), so that a
// creation killed before its row was saved leaves nothing that start-up cannot find: each mark
// is a file ".creating/<kind>-<id>" in the data root, written before the folder is made and
// removed once the row is saved. Start-up removes every marked folder that no row names.
//
// Callers hold no lock for marking; remove_unfinished_creations takes the registry ownership
// lock. Failures throw AppError.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zorv::registry::internal {

enum class CreationKind { Project, Entity };

// Writes the mark of the folder `id` of `kind` (durably) before the folder is made.
void mark_creating(CreationKind kind, std::string_view id);
// Removes the mark once the row is saved (or the folder is gone). Failures are logged only: a
// mark left behind is removed by the next start.
void unmark_creating(CreationKind kind, std::string_view id) noexcept;

}  // namespace zorv::registry::internal

namespace zorv::registry {

// Start-up: removes the folder of every mark whose id no registry row (project, client or
// talent) names, then the mark. Answers how many folders went.
std::uint32_t remove_unfinished_creations();

}  // namespace zorv::registry
