#pragma once
// zorv::registry start-up migrations of the project store, run once per process start by the
// set-up step, in this order, each under the registry ownership lock for its whole run:
//   migrate_old_workspaces: legacy workspace folders (a folder of the data root holding
//     ".workspace.json") become projects under "projects", but only into a registry without
//     projects;
//   migrate_orgs: the registry gets an organisation ("My Workspace" when it has none), clients
//     and projects without one are attached to the first, and avatars kept in the settings are
//     copied onto organisations that have none.
// Both are idempotent and write nothing when there is nothing to change. Failures throw
// AppError; the caller logs them and goes on.

#include <cstdint>

namespace zorv::registry {

// The number of workspaces migrated. Folders that cannot be read or parsed, ids that cannot be
// folder names and workspaces whose destination exists are skipped.
std::uint32_t migrate_old_workspaces();
void migrate_orgs();

}  // namespace zorv::registry
