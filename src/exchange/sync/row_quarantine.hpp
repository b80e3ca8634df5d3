#pragma once
// The start-up move of registry rows kept with an id that the pull now refuses (an id no command
// takes: longer than the id cap, or no portable segment) into the pull quarantine of their
// workspace, each with the row as it was, so that no row is left that the user can neither open
// nor delete.
//
// Run at start-up before any command and before the sync loop, on the main thread, until it has
// once run to its end; takes the registry ownership lock and an account write for its own
// duration. The quarantine files are
// durable before the registry is written without the rows, so a crash in between moves the same
// rows again at the next start (a file already there is kept). Removing a row here queues no
// sync change: the row was never the user's to delete, and the server keeps its copy.

#include <cstddef>
#include <string_view>

namespace zorv::sync {

// In the data root once the move has run: later starts skip it (the pull keeps no such row).
inline constexpr std::string_view kUnusableRowIdsMarker = ".migrated-unusable-row-ids-v1";

// Moves the projects, clients and talents whose ids fail is_portable_contained_id, then writes
// the marker (a failure to write it is logged: the next start looks again); answers how many it
// moved, 0 once the marker is there. Each move is logged (warning); a row whose workspace id names no folder stays
// and is logged as such. Throws AppError when a quarantine file or the registry cannot be
// written (the registry then keeps every row).
std::size_t quarantine_unreachable_registry_rows();

}  // namespace zorv::sync
