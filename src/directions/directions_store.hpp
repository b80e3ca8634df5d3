#pragma once
// zorv::directions_store: the read side of a project's saved looks, one DirectionArtifact per
// "<id>.json" file in the project's "directions" folder.
//
// Reads never create the folder: a listing of a trashed or unknown project must leave nothing
// behind in live storage (a project folder that appeared that way would block its restore).
// The writers create it.
//
// Failure: AppError (the project id's refusal from workspace::project_dir_path, Io when the
// folder cannot be listed). Threads: any; no lock, a listing may run beside a writer and then
// passes over a file it cannot read whole.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "directions/direction_artifact.hpp"

namespace zorv::directions_store {

// The most a listing reads of one entry; a larger file is passed over.
inline constexpr std::size_t kMaxArtifactBytes = 1024 * 1024;

// "<project folder>/directions". Creates nothing.
std::filesystem::path directions_dir(std::string_view project_id);

// The project's looks, newest first: entries whose extension is exactly "json", read as regular
// files without following links (anything else, an unreadable or unparsable file and one over
// kMaxArtifactBytes are passed over), stably sorted by `created_at` compared as text, greatest
// first. A missing folder lists empty.
std::vector<DirectionArtifact> list_directions(std::string_view project_id);

}  // namespace zorv::directions_store
