#pragma once
// The durable file store under the data root: finding and preparing the data root, the name
// rules applied before outside text becomes a file name, atomic writes with full flushes,
// timestamped backups, load-or-recover, capped JSON-lines logs with the managed-segment protocol,
// and the process's exclusive lock on its data root. Every store writes and reads through here.
//
// Failure: operations that can fail answer Status or std::expected<..., AppError>; an OS failure
// is AppError Io carrying the errno's kind and text. Nothing here throws except on allocation.
// An error is answered only while every reader still sees the old state: once a rename, link or
// removal has taken effect (or a whole line is appended), the change has happened and answers
// success; a flush that fails after it is logged with its path and made again before the next
// durable change (store/internal/owed_flush.hpp), so a caller that retries never doubles it.
// Threads: every function may run on any thread. Only the JSON-lines operations take a lock
// (jsonl_mutation_lock); a store serialises writes to its own documents with its own lock and
// calls save_with_backup / write_atomic / the loaders inside it.
// Crashes: a document replaced here is the complete old or the complete new content after a
// crash at any point; temporary files a crash leaves behind (".tmp" and 6 letters or digits)
// are never taken for documents or backups.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::fsutil {

namespace fs = std::filesystem;

// Success, or the error that ended the operation.
using Status = std::expected<void, AppError>;

// ---------------------------------------------------------------------------------------------
// Data root and safe path segments

// Bundle identifier: the data root's folder name inside the per-user data folder.
inline constexpr std::string_view kBundleIdentifier = "studio.zorv.desktop";

// ZORV_DATA_ROOT when set and not empty (exactly as given), else canonical_data_root().
// Created with its parents and kept at mode 0700 on every call; never fails (a folder that
// cannot be prepared is returned all the same and the first write there reports it).
fs::path data_root();
// The path data_root() answers, without creating or changing anything (for callers that must
// leave a missing data root missing).
fs::path data_root_location();
// $XDG_DATA_HOME (else ~/.local/share) joined with the bundle identifier. Creates nothing.
fs::path canonical_data_root();
// True when ZORV_DATA_ROOT names a folder other than the canonical data root.
bool uses_isolated_data_root();
// The cache root's folder inside an isolated data root.
inline constexpr std::string_view kIsolatedCacheRootDir = ".cache-root";
// kIsolatedCacheRootDir inside an isolated data root (created), else data_root().
fs::path cache_root();
// The path cache_root() answers, without creating anything (for callers that only look inside).
fs::path cache_root_location();
// cache_root() / "media-cache" / key. Creates nothing beyond cache_root().
fs::path media_cache_dir(std::string_view key);
// Sets mode 0700 on a directory whose low nine mode bits are anything else. Ignores failures.
void harden_dir_permissions(const fs::path& dir);

// What the application keeps under the data root is its user's alone: every folder it makes
// there has kPrivateDirMode and every file kPrivateFileMode, whatever the umask.
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;
// std::filesystem::create_directories for a folder under the data root: each missing folder of
// `dir` is made with kPrivateDirMode (folders already there keep theirs); nothing is flushed. A
// failure is left in `ec`, as create_directories leaves it.
void create_private_dirs(const fs::path& dir, std::error_code& ec);

// Refuses an identifier that must not become a path segment: empty, "." or "..", containing
// "..", "/", "\" or NUL, beginning with "~", holding a control character, or not UTF-8.
// The error is Io (invalid input) "Invalid name: " and the name in quoted debug form.
[[nodiscard]] Status safe_segment(std::string_view name);
// Any text made into a portable file name (possibly empty): control characters, <>:"|?* and
// both slashes become "-", leading white space and trailing dots and blanks go, reserved stems
// get "_".
std::string to_safe_segment(std::string_view text);
// Each of / \ : * ? " < > | becomes "_"; nothing else changes (no trimming, no cut).
std::string underscore_reserved_chars(std::string_view name);
// True when the part before the first "." is a device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9).
bool is_reserved_stem(std::string_view name);
// True when `path` is `root` or lies below it, compared by whole components (no resolution; a
// trailing separator of the root is ignored). Callers pass paths already made canonical.
bool is_within(const fs::path& path, const fs::path& root);
// True for the name of write_atomic's temporary file (".tmp" and six letters or digits): one
// being written now, or one a crash left behind.
bool is_atomic_write_temp(std::string_view name);
// True when the text is a path rather than a bare file name.
bool is_path_shaped(std::string_view text);
// True when the name is exactly one normal path component ("\" allowed, "/" not).
bool is_host_contained_segment(std::string_view name);
// The local file name of a file name another device reported (the same text here).
std::string host_name_for_peer(std::string_view name);
// dir / name when name is one plain component and that file exists, else nothing.
std::optional<fs::path> resolve_peer_named(const fs::path& dir, std::string_view name);
// The first of dir/name, dir/"stem (2).ext", dir/"stem (3).ext" ... that does not exist.
// Tests and reserves nothing.
fs::path unique_path(const fs::path& dir, std::string_view name);
// The trimmed wanted name, or "name 2", "name 3" ... the first not among `existing`
// (compared trimmed and lower-cased).
std::string unique_display_name(std::string_view wanted, std::span<const std::string> existing);
// "<owner id, letters digits - _ only, at most 48, else unknown>-<UTC %Y%m%dT%H%M%SZ>".
std::string archive_dir_name(std::optional<std::string_view> owner_user_id);

// Paths equal component by component (a trailing "/" or an inner "." makes no difference).
bool same_path(const fs::path& a, const fs::path& b);
// The path's last component when it is a name: "." elements are skipped; "..", the root or an
// empty path give none. Pure text.
std::optional<std::string> last_name(const fs::path& path);

// ---------------------------------------------------------------------------------------------
// Durable writes and timestamped backups

inline constexpr std::size_t kBackupsKept = 3;
// Between a document's file name and its backup's stamp: "<name>.bak.<stamp>".
inline constexpr std::string_view kBackupInfix = ".bak.";

// Replaces `target` with `bytes` through a temporary file in its folder (mode 0600, created
// exclusively), flushed before the rename; the folder is flushed after it. Missing folders
// are created first. Every error is answered before the rename, with the old target untouched
// and the temporary file removed; a failure of the final folder flush is logged and owed, and
// the write answers success (the new content is what readers see).
[[nodiscard]] Status write_atomic(const fs::path& target, std::string_view bytes);

// What tells one version of a file from another without reading it: the same entry (device and
// inode), size and modification and change times. A file replaced through a rename, changed in
// place or given another name (a link) since has another stamp.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at `path` now; none when it cannot be read (missing, not a file).
std::optional<FileStamp> file_stamp(const fs::path& path);
// True once the clock that times files has moved past the stamp's times. Until then a file put
// under the same name within the same tick may have the same stamp (when it reuses the entry
// and has the same size), so only a settled stamp tells a version apart from every later one:
// a caller that keeps a stamp to recognise its own write checks this after taking it.
bool stamp_settled(const FileStamp& stamp);
// Waits until stamp_settled(stamp): at most about one tick of that clock (a few milliseconds),
// for a writer whose save took far longer and that means to know its file by the stamp.
void settle_stamp(const FileStamp& stamp);
// write_atomic that also gives the stamp of the file it put in place, read from the written file
// itself after the rename (so another writer's file is never taken for it).
[[nodiscard]] Status write_atomic(const fs::path& target, std::string_view bytes,
                                  FileStamp& written);
// Appends bytes [offset, offset + length) of the file at `path` to `out` when the open file's
// stamp is `expected`: true. False, with `out` as it was, when the file is missing, has another
// stamp or is shorter; a read error is the Io error (with `out` as it was).
[[nodiscard]] std::expected<bool, AppError> append_range_if_stamp(const fs::path& path,
                                                                  const FileStamp& expected,
                                                                  std::uint64_t offset,
                                                                  std::uint64_t length,
                                                                  std::string& out);
// write_atomic for a record that one-time work (a migration, a full scan) has run, read by its
// presence alone: written through a temporary and a rename, but nothing is flushed, so that starts
// do not wait for the disk. A power loss may take the record back (the work runs once more) or
// leave it empty (the work counts as done): record so only work that may run again without
// effect and whose own changes were flushed before the record is written.
[[nodiscard]] Status write_marker(const fs::path& target, std::string_view bytes);
// write_atomic with the content of `source`.
[[nodiscard]] Status copy_atomic(const fs::path& source, const fs::path& target);
// write_atomic with the whole content of the open file `source`, read from its first byte (the
// descriptor's offset ends at the end of the file): the caller opens and checks the file once and
// copies what it checked. A descriptor that cannot seek is the Io error, and nothing is written.
[[nodiscard]] Status copy_atomic(int source, const fs::path& target);
// Renames, then flushes the folder of `to` and, when it differs, the folder of `from` (failed
// flushes owed, as write_atomic's).
[[nodiscard]] Status rename_durable(const fs::path& from, const fs::path& to);
// Renames only onto a free name: where the file system refuses to rename without replacing,
// through a second name (link) and the removal of the first. A taken `to` is the Io error of kind
// AlreadyExists and nothing moves; a failed removal after the link takes the new name away
// again. Then flushes like rename_durable. For files only (the fallback cannot move folders).
[[nodiscard]] Status rename_no_replace(const fs::path& from, const fs::path& to);
// Test support: makes rename_no_replace take its link fallback as if every file system refused
// the no-replace rename. Set while no rename runs.
void force_rename_no_replace_fallback_for_testing(bool on);
// Flushes the folder that holds `path` ("." for a bare name). Its failure is answered: a caller
// that flushes after its own change decides what that failure means.
[[nodiscard]] Status sync_parent_directory(const fs::path& path);
// Removes the file, then flushes its folder (a failed flush owed).
[[nodiscard]] Status remove_file_durable(const fs::path& path);
// Removes a folder tree (a symbolic link itself, never its target), then flushes the parent
// (a failed flush owed).
[[nodiscard]] Status remove_dir_all_durable(const fs::path& path);
// Removes empty folders from `start` upwards; stops at the first that cannot be removed and
// never removes `stop`. Flushes nothing.
void remove_empty_dirs_up_to(const fs::path& start, const std::optional<fs::path>& stop);
// Every entry beside `path` named "<file name>.bak.<anything>", newest (greatest name) first.
std::vector<fs::path> newest_backups(const fs::path& path);
// Deletes all backups after the newest `keep`; failed deletions are ignored.
void prune_backups(const fs::path& path, std::size_t keep);
// Backs up an existing target ("<name>.bak.<UTC %Y%m%dT%H%M%S%3f>", at most one per 2 seconds),
// keeps the newest three, then write_atomic. Backup failures never fail the save. The backup of
// a file of 1 MiB or more is the old file itself under the backup's name (a second link, made
// after its data is flushed, so the old content costs no copy: the rename that follows leaves it
// only there); of a smaller file, or where the file system has no links or the name is taken,
// it is a copy written as write_atomic writes.
[[nodiscard]] Status save_with_backup(const fs::path& target, std::string_view bytes);
// save_with_backup that also gives the stamp of the new file, as write_atomic does.
[[nodiscard]] Status save_with_backup(const fs::path& target, std::string_view bytes,
                                      FileStamp& written);
// The second half of save_with_backup for a file already written and flushed under another name
// in the same folder: the backup of `target` as save_with_backup makes it, then `from` renamed
// over `target` and the folder flushed. A failed rename leaves both names as they were.
[[nodiscard]] Status rename_with_backup(const fs::path& from, const fs::path& target);
// save_with_backup for array stores whose loss must be noticed: refuses to recreate a missing
// file that has backups; a new file starts from "[]" with one durable backup of it.
[[nodiscard]] Status save_current_with_backup(const fs::path& target, std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Load or recover
//
// Each loader takes a parse function `std::expected<T, AppError>(std::string_view bytes)` (the
// record's JSON reader) and answers a value, absent (the caller supplies its default) or an
// error. They log nothing and take no lock.
//
// A present document that neither parses nor has a backup that parses is copied, before the
// loader returns, to data_root()/".quarantine"/<its path under the data root>.<UTC stamp>, with
// the reason beside it in "<that>.error.txt", so that the store's next save cannot destroy it
// unseen. A document outside the data root goes under ".quarantine/_outside/<absolute path>".

inline constexpr std::string_view kQuarantineDir = ".quarantine";

// Told by a loader that has just copied a document to the quarantine: the copy and why. A
// document whose bytes the quarantine already holds is neither copied nor told again.
using OnQuarantine = std::function<void(const fs::path& copy, const AppError& reason)>;

template <class T>
using Loaded = std::expected<std::optional<T>, AppError>;

namespace detail {
// Parses bytes and keeps the value; answers the parse error or nothing.
using Accept = std::function<std::optional<AppError>(std::string_view bytes)>;
// Answer of the type-erased loaders: whether a value was accepted.
[[nodiscard]] std::expected<bool, AppError> load_or_recover(const fs::path& path,
                                                            const Accept& accept);
[[nodiscard]] std::expected<bool, AppError> load_or_recover_noted(const fs::path& path,
                                                                  const Accept& accept,
                                                                  const OnQuarantine& noted);
[[nodiscard]] std::expected<bool, AppError> load_present_or_err(const fs::path& path,
                                                                const Accept& accept);
[[nodiscard]] std::expected<bool, AppError> load_current_or_err(const fs::path& path,
                                                                const Accept& accept);

template <class F>
using Parsed = typename std::invoke_result_t<F&, std::string_view>::value_type;

template <class F, class Load>
Loaded<Parsed<F>> run(const Load& load, const fs::path& path, F& parse) {
  std::optional<Parsed<F>> out;
  auto accepted = load(path, [&](std::string_view bytes) -> std::optional<AppError> {
    auto v = parse(bytes);
    if (!v) return std::move(v.error());
    out = std::move(*v);
    return std::nullopt;
  });
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  if (!*accepted) return std::optional<Parsed<F>>{};
  return out;
}
}  // namespace detail

// Tolerant read: missing document: absent. Unreadable or unparsable document: the newest
// backup that parses, written back atomically (the settings document of the data root is
// rewritten with machine-local OpenRouter key-source marks stripped); none: the open or read
// error if there was one, else absent.
template <class F>
[[nodiscard]] Loaded<detail::Parsed<F>> load_or_recover(const fs::path& path, F&& parse) {
  return detail::run(&detail::load_or_recover, path, parse);
}
// As load_or_recover, and tells `noted` when it copies the document to the quarantine, for a
// store that must say so.
template <class F>
[[nodiscard]] Loaded<detail::Parsed<F>> load_or_recover(const fs::path& path, F&& parse,
                                                        const OnQuarantine& noted) {
  return detail::run(
      [&noted](const fs::path& p, const detail::Accept& accept) {
        return detail::load_or_recover_noted(p, accept, noted);
      },
      path, parse);
}
// As load_or_recover, but a present document that yields nothing is the Io (invalid data)
// error "<path> is present but could not be read".
template <class F>
[[nodiscard]] Loaded<detail::Parsed<F>> load_present_or_err(const fs::path& path, F&& parse) {
  return detail::run(&detail::load_present_or_err, path, parse);
}
// Strict read, never from a backup and writing nothing: a missing document is absent only
// while it has no backups, else "<path> is missing while older safety evidence exists".
template <class F>
[[nodiscard]] Loaded<detail::Parsed<F>> load_current_or_err(const fs::path& path, F&& parse) {
  return detail::run(&detail::load_current_or_err, path, parse);
}

// Parse function for a generic JSON value (objects with sorted keys). Errors are AppError Json.
[[nodiscard]] std::expected<nlohmann::json, AppError> parse_json(std::string_view bytes);

// The whole content of a file, or the error of opening or reading it (AppError::from_errno, so
// a missing file reads as NotFound).
[[nodiscard]] std::expected<std::string, AppError> read_file_bytes(const fs::path& path);

// ---------------------------------------------------------------------------------------------
// Capped JSON-lines logs and managed segments
//
// All of these serialise on jsonl_mutation_lock(), one lock for every log of the process.
// It is never held while another lock is taken; callers may hold their own store lock.

inline constexpr std::size_t kKeepAllBackups = static_cast<std::size_t>(-1);

std::mutex& jsonl_mutation_lock();

// Appends `line` and "\n" and flushes the file. A non-empty file that the line would take past
// `cap` bytes is first moved aside ("<name>.bak.<stamp>-<16 hex digits>") and its backups
// pruned to `keep`. A line is never split. A torn last line (a crash or a failed write left it
// without its "\n") is first kept under the quarantine and cut off, so the new line never joins
// it; a write that fails half-way is cut back at once. Once the whole line is written it is what
// readers see: a failed flush of it is logged, and the append answers success.
[[nodiscard]] Status append_jsonl_capped(const fs::path& path, std::string_view line,
                                         std::uint64_t cap, std::size_t keep);
// append_jsonl_capped for a log that is never rotated: every JSON-lines file appended to by hand
// goes through one of the two.
[[nodiscard]] Status append_jsonl(const fs::path& path, std::string_view line);
// Moves the file to a fresh rotated name, flushing nothing. The caller holds the lock.
[[nodiscard]] Status rotate_once(const fs::path& path);
// The segment to send next (a staged sending segment, else the oldest rotated file, else the
// live log moved to `sending`), or nothing when there is nothing to send.
[[nodiscard]] std::expected<std::optional<fs::path>, AppError> stage_oldest_jsonl_segment(
    const fs::path& log, const fs::path& sending);
// Retires a segment returned by the stage (and, for the sending segment, its marker).
[[nodiscard]] Status finish_jsonl_segment(const fs::path& segment, const fs::path& sending);
// `sending` with ".managed" appended to its file name.
fs::path managed_jsonl_sending_marker(const fs::path& sending);
// Moves a file aside as a rotated backup (a missing file is success) and prunes to `keep`.
[[nodiscard]] Status remove_recoverable(const fs::path& path, std::size_t keep);

// ---------------------------------------------------------------------------------------------
// Exclusive use of the data root

// An exclusive lock (flock) on data_root()/".lock", released when the object goes. Start-up
// holds one for the life of the process so that two processes never run recoveries or writes
// on one data root at once. Not inherited by programs the process starts.
class DataRootLock {
 public:
  DataRootLock(DataRootLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataRootLock& operator=(DataRootLock&& other) noexcept;
  DataRootLock(const DataRootLock&) = delete;
  DataRootLock& operator=(const DataRootLock&) = delete;
  ~DataRootLock();

 private:
  friend std::expected<DataRootLock, AppError> acquire_data_root_lock();
  explicit DataRootLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr std::string_view kDataRootLockFile = ".lock";

// The folder in the data root that holds the marks of start-up repairs still owed and of the
// full repair scans already run (registry/internal/repair_marks.hpp).
inline constexpr std::string_view kRepairMarksDir = ".repairs";

// Takes the lock without waiting. Another holder: AppError Config naming the data root.
[[nodiscard]] std::expected<DataRootLock, AppError> acquire_data_root_lock();

// Says that the process holding (or about to take) the data root's lock is a one-shot command
// (`zorv invoke` with no instance running), which ends by itself: a starting application then
// waits for the lock instead of giving up. A shared lock on the first byte of ".lock", apart from
// its flock, so any number of one-shot commands may hold one and it ends with the process.
class OneShotMark {
 public:
  OneShotMark() = default;
  OneShotMark(OneShotMark&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OneShotMark& operator=(OneShotMark&& other) noexcept;
  OneShotMark(const OneShotMark&) = delete;
  OneShotMark& operator=(const OneShotMark&) = delete;
  ~OneShotMark();
  bool held() const { return fd_ >= 0; }

 private:
  friend OneShotMark mark_one_shot_holder();
  explicit OneShotMark(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The mark of this process; one that could not be taken is not held (the start then behaves as
// before, giving up on a held lock after its patience).
[[nodiscard]] OneShotMark mark_one_shot_holder();
// True while some process holds a one-shot mark on the data root.
bool one_shot_holder_present();

}  // namespace zorv::fsutil
