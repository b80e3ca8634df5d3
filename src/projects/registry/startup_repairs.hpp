#pragma once
// zorv::registry start-up repairs: finishing half-done moves between "projects" and "trash"
// (the registry's project list decides where each folder belongs) and rewriting every live
// project's "project.json" from its registry row.
//
// Run at start-up before any command, on the main thread (but for the mirror refresh while
// serving); each takes the registry ownership lock for its own duration. Failures throw
// AppError. An id found both live and in the trash is not fatal: the copy the registry does not
// vouch for is moved to ".quarantine/trash/" with the reason beside it and logged, so the user
// keeps both and start-up goes on.

#include <cstdint>

#include "core/cancel.hpp"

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

// The start-up part of sweep_store_leftovers that need not visit every project: unfinished
// creations (their marks) and the board photo renames of marked projects
// (repair_marked_board_photo_renames). The write folders are swept once commands are served
// (fsutil::sweep_write_folders_while_serving).
StoreLeftovers settle_marked_store_leftovers();

void repair_trash_placement();
// repair_trash_placement for the projects whose moves between "projects" and "trash" are marked
// (registry/internal/repair_marks.hpp): one listing of the marks, no listing of either folder,
// after one full repair on a data root that predates the marks.
void repair_marked_trash_placement();

void refresh_project_mirrors();
// The mirror refresh while commands are served, on a background thread: rows in turns of a few
// hundred, each turn under the ownership lock and inside an account write of the generation it
// began in, so that no command's write of a project.json is overwritten with an older row and
// nothing is written into the data root of another account. Answers false when it stopped
// early: `stop` ended, or the account changed. A live project.json is a copy that nothing reads
// (a delete writes it afresh from the row), so it may lag its row until then. Throws AppError
// when a write fails.
bool refresh_project_mirrors_while_serving(const CancelToken& stop);

}  // namespace zorv::registry
