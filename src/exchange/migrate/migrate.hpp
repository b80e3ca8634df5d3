#pragma once
// What every start runs before the recoveries: an installation of an earlier build under a
// legacy folder of the per-user data folder ("ZORV", "com.zorv.app", "Quillmora") is copied
// once onto the current data folder (the legacy folders are only read, for rollback), then the
// data repairs run, then the stored session's user becomes the data owner when none is
// recorded. ".migrated-identity-v1" in the current folder records the migration's outcome.
//
// Runs on the start-up thread while the process holds the data-root lock and nothing else uses
// the data root; never fails (problems are logged under "zorv_lib::migrate").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "migrate/migrations.hpp"

namespace zorv::migrate {

namespace fs = std::filesystem;

inline constexpr std::string_view kIdentityMarker = ".migrated-identity-v1";
inline constexpr std::string_view kLegacyFolders[] = {"ZORV", "com.zorv.app", "Quillmora"};
inline constexpr std::string_view kStagingSuffix = ".migrating";
// Written into the staging folder once its copy is complete: a start that finds it finishes
// moving the staging folder's entries into the current folder. Holds the count of files copied.
inline constexpr std::string_view kStagingCompleteFlag = ".copy-complete";

// Copies the regular files of `src` into `dst` (made with its parents), recursively; ".DS_Store",
// the lock file and the child-records folder are never copied, links and special files are
// skipped; each copy keeps its source's access and modification times. With `skip_existing` a name
// that already exists in the destination is left alone; otherwise a file replaces it. Answers
// the count of files copied, or the first Io error (what was copied stays).
[[nodiscard]] std::expected<std::uint64_t, AppError> copy_tree(const fs::path& src, const fs::path& dst,
                                                               bool skip_existing);

// Records the stored session's "user_id" as the local data owner when none is recorded. Silent
// on every early end.
void adopt_existing_account_owner() noexcept;

// The identity migration (only on the canonical data root), the data repairs on the data root,
// then the owner adoption. Nothing runs when the per-user data folder cannot be named.
void run_startup_migration(const migrations::RepairSlots& slots) noexcept;

}  // namespace zorv::migrate
