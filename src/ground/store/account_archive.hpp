#pragma once
// The account archive: when the local account changes or its data is reset, the previous
// account's stores leave the data root by renaming into ".archive/<owner>-<UTC stamp>" (and the
// media cache into the cache root's ".archive"), while the settings document, the secret files
// and the owner file are copied into a snapshot so that the change can be undone. A journal in
// the archive folder (".pending-account-transition") records the phase reached; the start-up
// recovery reads it and undoes ("archiving", "prepared") or finishes ("committed") whatever a
// crash interrupted.
//
// Callers: run begin ... commit/rollback inside an account transition (account_boundary), so
// that no account-scoped write runs meanwhile; the transaction does not check that itself.
// The start-up sequence calls recover_pending_account_archives() before anything else touches
// the data root and ends the process when it fails.
//
// Threads: begin, commit, rollback, the rollback of a dropped transaction and the recovery all
// serialise on account_archive_lock(); nothing else is locked under it. All work is synchronous
// file I/O on the calling thread.
// Failure: AppError (Io for file-system failures, Config for the refusals named below, Json for
// a journal that cannot be serialised); nothing here throws except on allocation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "store/fsutil.hpp"

namespace zorv::fsutil {

inline constexpr std::string_view kAccountArchiveDir = ".archive";
inline constexpr std::string_view kPendingAccountMarker = ".pending-account-transition";
inline constexpr std::string_view kPendingAccountState = ".pending-account-state";
inline constexpr std::string_view kPendingCacheMarkerBytes = "pending";
inline constexpr std::string_view kMediaCacheDir = "media-cache";
// Complete archives kept in each ".archive" folder after a commit.
inline constexpr std::size_t kAccountArchivesKept = 3;

enum class AccountArchivePhase : std::uint8_t {
  Archiving,  // entries are being moved; nothing of the caller's has changed yet
  Prepared,   // everything moved and snapshotted; the caller may change settings, secrets, owner
  Committed,  // the change stands; only clean-up remains
};

// "archiving", "prepared" or "committed".
std::string_view account_archive_phase_name(AccountArchivePhase phase);

// The content of the pending marker of an account archive folder.
struct AccountArchiveJournal {
  std::uint8_t version = 1;
  AccountArchivePhase phase = AccountArchivePhase::Archiving;
  // Name of the separate cache archive folder in the cache root's ".archive", when there is one.
  std::optional<std::string> cache_archive;
  bool settings_existed = false;
  bool secrets_existed = false;
  bool owner_existed = false;

  bool operator==(const AccountArchiveJournal&) const = default;
};

// Compact JSON, members in the order of the struct. Json error for a cache_archive that is not
// UTF-8.
[[nodiscard]] std::expected<std::string, AppError> account_archive_journal_to_json(
    const AccountArchiveJournal& journal);
// Strict reader: every member but "cache_archive" is required; a repeated member, a wrong JSON
// type, a version outside 0..255 or an unknown phase fails; unknown members are ignored. The
// error is the reader's message.
[[nodiscard]] std::expected<AccountArchiveJournal, std::string> parse_account_archive_journal(
    std::string_view text);

// What an archive moved; returned by commit and sent to the front end after a local reset.
struct AccountResetReport {
  // Full path of the account archive folder (lossy UTF-8), when an entry of the data root moved.
  std::optional<std::string> archive_dir;
  // Names of the moved data-root entries (lossy UTF-8), in the order they were moved.
  std::vector<std::string> moved;
  bool moved_media_cache = false;

  bool operator==(const AccountResetReport&) const = default;
};

// {"archive_dir","moved","moved_media_cache"} in that order.
nlohmann::ordered_json to_json(const AccountResetReport& report);
std::string to_compact_json(const AccountResetReport& report);

// One sensitive state entry of the snapshot.
struct AccountStateSnapshot {
  fs::path live_path;  // in the data root
  fs::path copy_path;  // in the snapshot folder
  bool existed = false;
};

// Moves one entry: (source, destination) -> success or the error.
using AccountRelocateFn = std::function<Status(const fs::path&, const fs::path&)>;

// Serialises begin, commit, rollback and recovery. Never take another lock while holding it.
std::mutex& account_archive_lock();

class AccountArchiveTransaction;

// Archives the data of `owner` (the previous local account owner; none gives "unknown") from
// data_root() and cache_root(). Answers the open transaction in phase "prepared", or the error
// after everything already done has been undone ("account archive failed (...); rollback failed
// (...)" when that was incomplete).
[[nodiscard]] std::expected<AccountArchiveTransaction, AppError> begin_account_archive(
    std::optional<std::string_view> owner);
// The same with explicit roots and relocation (the system passes relocate_account_path).
[[nodiscard]] std::expected<AccountArchiveTransaction, AppError> begin_account_archive_in_with(
    const fs::path& data_root, const fs::path& cache_root, std::optional<std::string_view> owner,
    const AccountRelocateFn& relocate);

// An open archive transaction, owned by the caller. Move-only; a moved-from value is finished.
// An unfinished transaction that is destroyed rolls itself back (a failure is logged).
class AccountArchiveTransaction {
 public:
  AccountArchiveTransaction(AccountArchiveTransaction&& other) noexcept;
  AccountArchiveTransaction& operator=(AccountArchiveTransaction&&) = delete;
  AccountArchiveTransaction(const AccountArchiveTransaction&) = delete;
  AccountArchiveTransaction& operator=(const AccountArchiveTransaction&) = delete;
  ~AccountArchiveTransaction();

  // Makes the change stand: journal "committed", snapshot destroyed, markers removed, old
  // archives pruned. Only the journal write can fail it; the transaction is then rolled back
  // before commit returns, and the write's error is answered. Clean-up failures are warnings.
  [[nodiscard]] std::expected<AccountResetReport, AppError> commit() &&;
  // Puts everything back. Never stops at the first problem; what could not be restored is
  // listed in one Config error "account archive rollback was incomplete: ...".
  [[nodiscard]] Status rollback() &&;

  const AccountResetReport& report() const { return report_; }
  const fs::path& archive_dir() const { return archive_dir_; }
  const AccountArchiveJournal& journal() const { return journal_; }
  const std::vector<std::pair<fs::path, fs::path>>& relocated() const { return relocated_; }
  const std::vector<AccountStateSnapshot>& snapshots() const { return snapshots_; }
  bool finished() const { return finished_; }

 private:
  friend std::expected<AccountArchiveTransaction, AppError> begin_account_archive_in_with(
      const fs::path&, const fs::path&, std::optional<std::string_view>,
      const AccountRelocateFn&);

  AccountArchiveTransaction(fs::path archive_dir, fs::path data_root, fs::path cache_root,
                            AccountArchiveJournal journal);

  // Makes an archive folder pending (its marker written) unless this transaction already did.
  [[nodiscard]] Status prepare_pending_archive_root(const fs::path& root);
  // The restoring work shared by rollback, the drop and a failed begin. Caller holds the lock.
  [[nodiscard]] Status rollback_inner();
  // Undoes a half-done begin; answers `error`, or the combined error when the undo failed.
  AppError rollback_after_begin_failure(AppError error);
  // The rollback of a dropped transaction: takes the lock, logs a failure.
  void rollback_on_drop() noexcept;

  AccountResetReport report_;
  std::vector<std::pair<fs::path, fs::path>> relocated_;  // (live, archived), in move order
  std::vector<AccountStateSnapshot> snapshots_;
  std::vector<fs::path> prepared_roots_;  // archive folders whose marker this transaction owns
  fs::path archive_dir_;
  fs::path data_root_;
  fs::path cache_root_;
  AccountArchiveJournal journal_;
  bool finished_ = false;
};

// ---------------------------------------------------------------------------------------------
// Supporting operations (also used by the recovery)

// Creates the destination's parent folders, then renames. No copying fallback: a rename the
// file system refuses (across devices) is a failure.
[[nodiscard]] Status relocate_account_path(const fs::path& source, const fs::path& destination);
// Copies a file or a folder tree for a snapshot or its restoration, never following a symbolic
// link: a link anywhere is refused with Config "refusing to snapshot symlinked account state
// <path>". Files are created with mode 0600 and folders 0700; each copied file and its folder
// entry are flushed.
[[nodiscard]] Status copy_account_path(const fs::path& source, const fs::path& destination);
// Removes a file or a folder tree (a link itself, never its target); a missing path is success.
[[nodiscard]] Status remove_account_path_if_present(const fs::path& path);
// Writes the journal as the account archive folder's marker through write_atomic.
[[nodiscard]] Status write_account_archive_journal(const fs::path& archive_dir,
                                                   const AccountArchiveJournal& journal);
// Keeps the three newest complete archives (folders without a marker) in root/".archive" and
// removes the others; pending archives are neither counted nor removed. Failures are ignored.
void prune_archives(const fs::path& root);

// Ids of the registry's projects ("registry.json", array "projects", member "id") that are safe
// path segments and may name a legacy project folder; an id that could name a file or folder of
// the data root itself (a dot name, a store or document name) is left out with a warning.
std::vector<std::string> legacy_project_dirs(const fs::path& data_root);
// True for a name the data root uses itself: a dot name, an account store, a document of the
// data root or of the installation (with its backups and rotated logs). No registry id may take
// such a name, or a legacy project folder lookup would reach that entry.
bool is_data_root_own_name(std::string_view name);
// The names begin moves out of the data root, sorted by byte order, without duplicates; names
// that do not exist are included (begin skips them).
std::vector<std::string> account_archive_entry_names(const fs::path& data_root);

// Moves every entry of an archive folder except the snapshot folder and the marker back into
// `live_root` under its own name, in name order. An entry whose live path exists again stops
// it with Config "refusing to overwrite account path during recovery: <live path>". A missing
// archive folder is success.
[[nodiscard]] Status restore_archived_children(const fs::path& archive_dir,
                                               const fs::path& live_root);

// Start-up recovery over data_root() and cache_root(): every pending archive of the data root's
// ".archive" is rolled back (phases "archiving", "prepared") or finished ("committed"), in path
// order. The first failure stops it and is answered; the process must not start then.
[[nodiscard]] Status recover_pending_account_archives();
// The same with explicit roots.
[[nodiscard]] Status recover_pending_account_archives_in(const fs::path& data_root,
                                                         const fs::path& cache_root);

}  // namespace zorv::fsutil
