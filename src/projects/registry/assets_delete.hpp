#pragma once
// zorv::registry asset deletion: removes one image asset from a project together with everything
// that names it (hydration marker and thumbnail, user-tag assignments, board items showing it,
// its tag sidecar, rating, versions entry and RAW preview) and records its file name in the
// deleted-media ledger, so that media sync never installs it again.
//
// The ledger entry is written before the file is removed: a crash in between leaves the file
// and a ledger entry, never a removed file that sync could bring back. Runs inside an
// account-boundary write for the current generation and under the hydration lock (then the
// ratings/versions locks, the user-tags lock and the board lock). Throws AppError; steps done
// before a failure stay done. A project without a folder is Client 404 "Project {} not found".

#include <string_view>

namespace zorv::registry {

void delete_project_asset(std::string_view project_id, std::string_view filename);

}  // namespace zorv::registry
