#pragma once
// zorv::registry start-up repairs: finishing half-done moves between "projects" and "trash"
// (the registry's project list decides where each folder belongs) and rewriting every live
// project's "project.json" from its registry row.
//
// Run at start-up before any command, on the main thread; each takes the registry ownership
// lock for its own duration. Failures throw AppError. An id found both live and in the trash is
// not fatal: the copy the registry does not vouch for is moved to ".quarantine/trash/" with the
// reason beside it and logged, so the user keeps both and start-up goes on.

#include <cstdint>

namespace zorv::registry {

// What sweep_store_leftovers cleared.
struct StoreLeftovers {
  std::uint32_t temporaries = 0;  // write temporaries of killed processes
  std::uint32_t backups = 0;      // document backups beyond the newest three
  std::uint32_t creations = 0;    // folders of creations that never got their row
  std::uint32_t photo_renames = 0;  // board photo renames settled
};

// Clears what killed processes leave behind in the data root: temporary files of atomic writes
// and document backups beyond the newest three in every folder stores write into
// (fsutil::sweep_write_folders), and folders marked as being created that no registry row
// names; it settles board photo renames a crash cut short (repair_board_photo_renames). Runs
// before the other repairs; a failure of one part is logged and the others still run.
StoreLeftovers sweep_store_leftovers();

void repair_trash_placement();
void refresh_project_mirrors();

}  // namespace zorv::registry
