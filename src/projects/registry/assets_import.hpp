#pragma once
// zorv::registry version import: brings a file from the local disk into a project as the next
// version of an asset or of a version stack, numbering it in "versions.json", stamping the stack
// onto the board's photo items of that stack and recording "asset.version_added" in the
// organisation's activity log.
//
// Only a file the user picked in an open-file dialog of this process or one inside a granted
// folder is read, at most 256 MiB, through the descriptor of the path that was checked (see
// workspace/local_source.hpp). The image is stored first, in the project's "images" folder
// under the workspace intake's name rules (workspace::save_image_in), and queued for media
// upload; the versions file is written after it, whole and atomically, so the versions file
// never names a file that is not there; a failure or crash between the two leaves the image as
// a plain asset outside any stack. Board stamping and the activity entry are best effort and
// never fail the import.
//
// Imports are serialised with every other change of the versions file by its lock, held while
// the image is stored. Opens no account-boundary write. Any thread; failures throw AppError.

#include <cstdint>
#include <string_view>

#include "registry/sidecars.hpp"
#include "types/rows.hpp"

namespace zorv::registry {

// The highest number of the stack plus one; 1 for a stack without entries. Throws AppError Io
// (invalid data) when the stack already holds the largest number there is.
std::int64_t next_version_no(const VersionsMap& versions, std::string_view stack_id);

// `group_ref` names the stack: a member's file name, the stack id, or the file name of an asset
// in "images" that starts a new stack as version 1. Refusals: Config "Not a file: {}" for a
// path without a last component, Client 403 for a file the user may not import, Client 400 for
// one over the size limit, Client 404 "No asset or version group '{}' in this project".
types::AssetEntry import_asset_version(std::string_view project_id, std::string_view group_ref,
                                       std::string_view source_path);

}  // namespace zorv::registry
