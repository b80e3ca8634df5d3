#pragma once
// What every start runs before the recoveries: an installation of an earlier build under a
// legacy folder of the per-user data folder ("ZORV", "com.zorv.app", "Quillmora") is copied
// once onto the current data folder (the legacy folders are only read, for rollback), then the
// data repairs run, then the stored session's user becomes the data owner when none is
// recorded. ".migrated-identity-v1" in the current folder records the migration's outcome.
//
// The copy is built in a staging folder beside the current one and put in place by one rename,
// so a start sees either no copy or all of it. A copy that fails is removed and the start that
// asked for it ends with the error: nothing of it counts as the current folder's data, and the
// next start copies again. Problems are logged under "zorv_lib::migrate".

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
// Beside the current folder: held while a start migrates, so two starts never copy at once.
inline constexpr std::string_view kMigrationLockSuffix = ".migrating.lock";
// A complete staging folder holds the marker "migrated". An earlier build flagged it with this
// file instead (and then moved its entries one by one); a start that finds either puts the
// staging folder in place.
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

// The identity migration of the canonical data root, before the start takes the data root's lock
// (the current folder may be replaced): nothing on an isolated data root or when the per-user
// data folder cannot be named. Waits for another start that migrates. The error of a copy or of
// putting it in place, after the copy was removed; the legacy folders are never changed.
[[nodiscard]] std::expected<void, AppError> migrate_default_data_root() noexcept;

// The data repairs on the data root, then the owner adoption, while the process holds the data
// root's lock. Nothing runs when the per-user data folder cannot be named (on the canonical
// data root); never fails.
void run_startup_migration(const migrations::RepairSlots& slots) noexcept;

}  // namespace zorv::migrate
