#pragma once
// zorv::planner migration: the one-time start-up split of the older organisation planner files.
// Posts were once kept in one file per organisation ("planner/<org>.json"); a post whose
// project_id names a registry project moves into that project's "planner.json", the rest stay
// as the organisation's unassigned bucket. The marker ".migrated-planner-per-project-v1" in the
// data root records that the split ran.
//
// Runs alone during start-up (no lock, no account write). A registry project id that is not a
// path segment is never joined into a path: its posts stay in the organisation file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace zorv::planner {

inline constexpr std::string_view kPerProjectMarker = ".migrated-planner-per-project-v1";

// Runs the split once: nothing when the marker exists; after a run that placed n posts the
// marker holds "<now> planner-split-per-project placed=<n>\n" (a failure to write it is
// ignored); a failed run is logged as a warning and leaves no marker. Never throws.
void run_per_project_migration(const std::filesystem::path& data_root);

// The split itself; answers how many posts were placed. Io and Json errors of the registry, the
// folder listing and the files end it (files written before stay written; a rerun skips what
// an earlier run placed, by id).
[[nodiscard]] std::expected<std::uint64_t, AppError> migrate_org_planner_to_projects(
    const std::filesystem::path& data_root);

}  // namespace zorv::planner
