#pragma once
// The one-time move of the shared home folder (<root>/home) into the home folder of the active
// organisation (<root>/home/<org id>), run by the start-up data repairs before any window or
// background service exists. A marker file in the data root records success; a run that fails
// or finds no active organisation leaves no marker and is tried again at the next start.
//
// Folders of the legacy home named after another organisation of the registry are that
// organisation's keyed home and stay where they are.
//
// Runs on the start-up thread and takes no lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace zorv::workspace {

inline constexpr std::string_view kHomeMigrationMarker = ".migrated-home-per-org-v1";

// Migrates once for the active organisation of `root`, writes the marker on success and logs
// the outcome. Never fails.
void run_home_per_org_migration(const std::filesystem::path& root);

// Moves every legacy entry of <root>/home into <root>/home/<org_id> by one rename each, leaving
// an entry whose name is already taken there (with a warning). Answers the number moved. An
// invalid id, an unlistable home folder, an unreadable registry, a keyed folder that cannot be
// made, or a failed rename is an error; what was moved before it stays moved.
[[nodiscard]] std::expected<std::uint64_t, AppError> migrate_home_to_per_org(
    const std::filesystem::path& root, std::string_view org_id);

}  // namespace zorv::workspace
