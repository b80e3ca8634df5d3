#pragma once
// zorv::registry start-up repairs: finishing half-done moves between "projects" and "trash"
// (the registry's project list decides where each folder belongs) and rewriting every live
// project's "project.json" from its registry row.
//
// Run at start-up before any command, on the main thread; each takes the registry ownership
// lock for its own duration. Failures throw AppError. An id found both live and in the trash is
// not fatal: the copy the registry does not vouch for is moved to ".quarantine/trash/" with the
// reason beside it and logged, so the user keeps both and start-up goes on.

namespace zorv::registry {

void repair_trash_placement();
void refresh_project_mirrors();

}  // namespace zorv::registry
