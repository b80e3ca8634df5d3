#pragma once
// zorv::registry asset renaming: gives an asset file of a project a new name (keeping its
// extension, never overwriting another file) and carries along everything that names it: its
// rating, versions entry, tag sidecar, RAW preview, user-tag assignments, the board's photo items
// that show it and the project cover.
//
// Runs inside an account-boundary write; the board lock and the registry ownership lock are taken
// one after the other, never together. Not journaled: a failure after the file moved leaves the
// earlier steps done. Throws AppError; an asset file that does not exist is Client 404
// "Asset {} not found" and nothing is changed.

#include <string>
#include <string_view>

namespace zorv::registry {

// Answers the final file name.
std::string rename_asset(std::string_view project_id, std::string_view filename,
                         std::string_view new_name);

}  // namespace zorv::registry
