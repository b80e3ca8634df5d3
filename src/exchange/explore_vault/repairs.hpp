#pragma once
// zorv::explore repairs: two start-up data repairs of the vault. The per-project attribution gives
// saved items without a project the project of their collections, once per data root (marker
// ".migrated-explore-per-project-v1"). The colour backfill measures items without colour data in
// rounds of 32 on one background thread owned here, decoding while no vault lock is held.
//
// On the live data root each repair opens account-scoped writes and takes the locks every vault
// writer takes; on another root only the explore lock, and the vault file is written with its
// backup. Log lines go to the target "zorv_lib::explore".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "core/error.hpp"

namespace zorv::explore {

inline constexpr std::string_view kPerProjectMarker = ".migrated-explore-per-project-v1";

// The number of items attributed to a project, or the first error.
[[nodiscard]] std::expected<std::uint64_t, AppError> migrate_attribute_vault_to_projects(
    const std::filesystem::path& root);
// The attribution unless the marker exists; the marker written after a success, a warning and no
// marker after a failure. Never fails.
void run_per_project_migration(const std::filesystem::path& root);

// Where a finished backfill records what it looked at: the data root (resolved), the identity
// migration's marker, the vault file (size, modification time, a hash of its first and last
// blocks) and the modification time of "originals". A run that finds all of them as recorded
// has nothing new to fill and does not read the vault.
inline constexpr std::string_view kBackfillRecord = ".color-backfill-record";

// The number of items given colour data, or the error that ended the run (the rounds written
// before it stay). A run that ends with nothing left to measure in a vault writes the record (under the
// vault's lock, so no write can come between its last look and the record); a run that finds
// the record matching reads nothing and answers 0.
[[nodiscard]] std::expected<std::uint64_t, AppError> migrate_backfill_color_embeds(
    const std::filesystem::path& root);
// Starts the backfill on the module's thread and returns at once; the thread logs its outcome.
// A run still going from an earlier call is cancelled and joined first. A thread that cannot be
// started is logged as a warning.
void run_color_embed_backfill(const std::filesystem::path& root);
// Cancels the backfill (it stops before its next candidate or phase; a round already in its write
// phase is written) and joins its thread. Logs nothing. Idempotent; any thread but the backfill's.
void shutdown_color_backfill();

// Test hook: runs between the measure and the write phase of every round (nullptr: none). Set
// while no backfill runs.
void set_backfill_between_phases_for_testing(std::function<void()> hook);
// Test hook: runs before each read of the vault file by the backfill (nullptr: none). Set while
// no backfill runs.
void set_backfill_vault_read_for_testing(std::function<void()> hook);

}  // namespace zorv::explore
