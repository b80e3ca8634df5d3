/*
 * Derives the spool and quarantine paths of a workspace, moves failed uploads from one to the
 * other, clears spool entries that no journal names, and measures the evidence both folders hold.
 * Ids and payload names pass safe_segment before they become part of a path. A quarantine move
 * makes the record durable before it renames the payload, so an interruption leaves an explained
 * payload in the spool, not an unexplained one in the quarantine. Reconciliation reads both
 * journals before it touches the spool, and one unreadable line makes it preserve unnamed payloads
 * instead of deleting them.
 */
#include "media_sync/spool.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "media_sync/context.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_file.hpp"

namespace zorv::media_sync {

namespace {

auto spool_log() { return log::logger("media_sync::spool"); }

// The suffix joins the checked id within a single segment, so the spool and the quarantine of one
// workspace are siblings: id "w1" with kSpoolSuffix gives "activity/w1.media-upload-spool" under
// the root.
std::expected<fs::path, AppError> workspace_entry(const fs::path& root,
                                                  std::string_view workspace_id,
                                                  std::string_view suffix) {
  if (auto ok = fsutil::safe_segment(workspace_id); !ok) return std::unexpected(ok.error());
  return root / "activity" / (std::string(workspace_id) + std::string(suffix));
}

enum class Entry { Missing, Regular, Link, Directory, Other };

// Looks at the path itself and not at a link's target. Missing is an ordinary answer, because
// callers branch on it; other lstat failures come back as errors.
std::expected<Entry, AppError> entry_kind(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return Entry::Missing;
    return std::unexpected(AppError::from_errno(errno));
  }
  if (S_ISREG(st.st_mode)) return Entry::Regular;
  if (S_ISLNK(st.st_mode)) return Entry::Link;
  if (S_ISDIR(st.st_mode)) return Entry::Directory;
  return Entry::Other;
}

bool not_found(const AppError& e) { return e.io_kind() == IoKind::NotFound; }

// Removes the folder when it is empty and then flushes its parent; a folder that is not empty
// (or cannot go) stays without complaint.
Status remove_dir_if_empty(const fs::path& dir) {
  // rmdir itself refuses a folder that has entries, so no separate emptiness test is needed that a
  // newly added file could slip past.
  if (::rmdir(dir.c_str()) != 0) return {};
  return fsutil::sync_parent_directory(dir);
}

// The names in `dir` without "." and ".."; none when the folder does not exist.
std::expected<std::optional<std::vector<std::string>>, AppError> names_in(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(AppError::from_errno(errno));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells the two apart. It
  // is cleared before the loop and saved before closedir can overwrite it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return std::unexpected(AppError::from_errno(read_errno));
  return names;
}

}  // namespace

std::expected<fs::path, AppError> upload_spool_dir(const fs::path& root,
                                                   std::string_view workspace_id) {
  return workspace_entry(root, workspace_id, kSpoolSuffix);
}

std::expected<fs::path, AppError> upload_spool_path(const fs::path& root,
                                                    std::string_view workspace_id,
                                                    std::string_view payload_file) {
  // The payload name is checked first and the workspace id after it, inside upload_spool_dir;
  // either failure ends the call before a path exists.
  if (auto ok = fsutil::safe_segment(payload_file); !ok) return std::unexpected(ok.error());
  auto dir = upload_spool_dir(root, workspace_id);
  if (!dir) return dir;
  return *dir / std::string(payload_file);
}

std::expected<fs::path, AppError> upload_quarantine_dir(const fs::path& root,
                                                        std::string_view workspace_id) {
  return workspace_entry(root, workspace_id, kQuarantineSuffix);
}

std::expected<fs::path, AppError> quarantine_record_path(const fs::path& root,
                                                         std::string_view workspace_id,
                                                         std::string_view payload_file) {
  if (auto ok = fsutil::safe_segment(payload_file); !ok) return std::unexpected(ok.error());
  auto dir = upload_quarantine_dir(root, workspace_id);
  if (!dir) return dir;
  return *dir / (std::string(payload_file) + ".json");
}

Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  // The folder may have existed before with a wider mode, so the mode is set again even when
  // nothing was created.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(AppError::from_errno(errno));
  return {};
}

Status sync_directory(const fs::path& dir) { return fsutil::sync_directory(dir); }

std::string quarantine_reason(const AppError& error) {
  return std::string(text::cut_to_bytes(error.message(), kReasonCap));
}

// Can be repeated after an interruption. If the spooled copy is still there and the quarantine has
// none, the repeat writes the record again and does the rename. If the spooled copy is already
// gone, only the record and the flushes are redone and the call succeeds.
Status quarantine_upload(const MediaSyncContext& ctx, const PendingMediaUpload& upload,
                         const AppError& error) {
  // Held until the function returns, so the record and the rename fall under the same lease.
  auto write = ctx.lease();
  if (!write) return std::unexpected(std::move(write.error()));
  const fs::path& root = ctx.data_root();
  auto record_path = quarantine_record_path(root, ctx.workspace_id(), upload.payload_file);
  if (!record_path) return std::unexpected(std::move(record_path.error()));
  auto spooled = upload_spool_path(root, ctx.workspace_id(), upload.payload_file);
  if (!spooled) return std::unexpected(std::move(spooled.error()));
  const fs::path qdir = record_path->parent_path();
  if (auto made = make_private_dir(qdir); !made) return made;
  const QuarantinedMediaUpload record{upload, quarantine_reason(error), timefmt::now_rfc3339()};
  if (auto written = fsutil::write_atomic(*record_path, json::to_pretty(record)); !written) {
    return written;
  }
  // The record's entry in the quarantine and the quarantine's own entry in its parent must both be
  // on disk before the payload moves. Otherwise a crash could keep the move and lose the record
  // that explains it.
  if (auto s = sync_directory(qdir); !s) return s;
  if (auto s = sync_directory(qdir.parent_path()); !s) return s;
  const fs::path quarantined = qdir / upload.payload_file;
  auto spool_kind = entry_kind(*spooled);
  if (!spool_kind) return std::unexpected(std::move(spool_kind.error()));
  auto moved_kind = entry_kind(quarantined);
  if (!moved_kind) return std::unexpected(std::move(moved_kind.error()));
  if (*spool_kind != Entry::Missing) {
    // A rename would replace the copy already in the quarantine, so two copies end in an error
    // with both files left in place.
    if (*moved_kind != Entry::Missing) {
      return std::unexpected(AppError::config("media quarantine contains conflicting payload copies"));
    }
    if (auto m = fsutil::rename_durable(*spooled, quarantined); !m) return m;
  }
  if (auto s = sync_directory(qdir); !s) return s;
  // The spool folder may no longer exist when there was nothing to move, so NotFound is not a
  // failure here.
  if (auto s = sync_directory(spooled->parent_path()); !s && !not_found(s.error())) return s;
  return {};
}

// A name that fails the segment check answers false, like an incomplete move. A symbolic link in
// place of the record or the payload also answers false, since entry_kind reports it as Link.
bool quarantined_upload_is_complete(const fs::path& root, std::string_view workspace_id,
                                    std::string_view payload_file) {
  auto record = quarantine_record_path(root, workspace_id, payload_file);
  auto spooled = upload_spool_path(root, workspace_id, payload_file);
  if (!record || !spooled) return false;
  const fs::path payload = record->parent_path() / std::string(payload_file);
  auto r = entry_kind(*record);
  auto p = entry_kind(payload);
  struct stat st;
  return r && *r == Entry::Regular && p && *p == Entry::Regular &&
         ::lstat(spooled->c_str(), &st) != 0;
}

Status remove_spooled_payload(const MediaSyncContext& ctx, std::string_view workspace_id,
                              std::string_view payload_file) {
  auto write = ctx.lease();
  if (!write) return std::unexpected(std::move(write.error()));
  auto path = upload_spool_path(ctx.data_root(), workspace_id, payload_file);
  if (!path) return std::unexpected(std::move(path.error()));
  // A payload that is already gone counts as removed, so a repeated call succeeds and still tries
  // to remove the empty folder.
  if (auto removed = fsutil::remove_file_durable(*path); !removed && !not_found(removed.error())) {
    return removed;
  }
  return remove_dir_if_empty(path->parent_path());
}

// Gathers the payload names from both journals, then walks the spool once. A named entry is left
// alone, an unnamed file or link is deleted or, when a journal line was unreadable, moved to the
// quarantine, and anything else is logged and left where it is. The first error ends the walk with
// the later entries untouched.
Status reconcile_upload_spool(const fs::path& root, std::string_view workspace_id,
                              const fs::path& queue_path, const fs::path& sending_path) {
  const QuarantineTarget target{root, std::string(workspace_id)};
  std::set<std::string, std::less<>> referenced;
  bool malformed = false;
  for (const fs::path* journal : {&queue_path, &sending_path}) {
    struct stat st;
    if (::stat(journal->c_str(), &st) != 0) continue;
    auto read = read_uploads_inner(*journal, target);
    // Without this journal's names the set would be incomplete and payloads still waiting could
    // look orphaned, so the work stops before the spool walk.
    if (!read) return std::unexpected(std::move(read.error()));
    // One bad line in either journal is enough. The payload it named cannot be known, so each
    // unnamed payload might be the one it meant.
    malformed = malformed || read->had_unreadable_line;
    for (const auto& u : read->uploads) {
      // Only names that upload_spool_path would also accept count as references.
      if (fsutil::safe_segment(u.payload_file)) referenced.insert(u.payload_file);
    }
  }
  auto spool = upload_spool_dir(root, workspace_id);
  if (!spool) return std::unexpected(std::move(spool.error()));
  auto qdir = upload_quarantine_dir(root, workspace_id);
  if (!qdir) return std::unexpected(std::move(qdir.error()));
  auto listed = names_in(*spool);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) return {};
  for (const std::string& name : **listed) {
    // The entry stays in the spool, which also keeps the final rmdir from removing the folder.
    if (!text::is_valid_utf8(name)) {
      spool_log()->error("quarantined non-UTF8 media spool entry");
      continue;
    }
    if (referenced.contains(name)) continue;
    const fs::path entry = *spool / name;
    auto kind = entry_kind(entry);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // The entry went away after the listing, so there is nothing left to do for it.
    if (*kind == Entry::Missing) continue;
    if (*kind != Entry::Regular && *kind != Entry::Link) {
      spool_log()->error("quarantined unexpected media spool directory entry");
      continue;
    }
    if (malformed) {
      // The quarantine folder is made only once a payload needs it, and its entry in the parent is
      // flushed before the payload moves in.
      if (auto made = make_private_dir(*qdir); !made) return made;
      if (auto s = fsutil::sync_parent_directory(*qdir); !s) return s;
      const fs::path kept = *qdir / name;
      auto there = entry_kind(kept);
      if (!there) return std::unexpected(std::move(there.error()));
      // The spool entry is looked at a second time before this counts as a clash.
      // quarantine_upload does not run under the queue mutex and may have moved this very payload
      // since the first look; then the copy in the quarantine is the right one.
      if (*there != Entry::Missing) {
        auto still = entry_kind(entry);
        if (still && *still == Entry::Missing) continue;
        return std::unexpected(AppError::config("media quarantine already contains " +
                                                text::from_utf8_lossy(kept.native())));
      }
      // NotFound is tolerated for the same reason: the payload may leave the spool between the
      // check and the rename.
      if (auto m = fsutil::rename_durable(entry, kept); !m && !not_found(m.error())) return m;
      spool_log()->error("preserved media spool payload whose malformed journal intent could not be read");
      continue;
    }
    if (auto removed = fsutil::remove_file_durable(entry); !removed) return removed;
    spool_log()->error("removed orphaned media spool payload with no durable intent");
  }
  return remove_dir_if_empty(*spool);
}

AppError quarantine_limit_error() {
  return AppError::config(
      "Media upload cannot be queued because retained failed-upload evidence has reached Zorv's "
      "safety limit (512 files or 512 MiB). Move or export that evidence from the media "
      "quarantine, then try again.");
}

std::expected<EvidenceUsage, AppError> evidence_usage(const fs::path& dir) {
  EvidenceUsage usage;
  auto listed = names_in(dir);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) return usage;
  for (const std::string& name : **listed) {
    const fs::path p = dir / name;
    struct stat st;
    // An entry that disappears after the listing fails the whole measurement and is not skipped.
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(AppError::from_errno(errno));
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(AppError::config("Media upload evidence contains an unexpected directory: " +
                                              text::from_utf8_lossy(p.native())));
    }
    if (usage.files == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(AppError::config("Media upload evidence count overflowed"));
    }
    ++usage.files;
    if (__builtin_add_overflow(usage.bytes, static_cast<std::uint64_t>(st.st_size), &usage.bytes)) {
      return std::unexpected(AppError::config("Media upload evidence size overflowed"));
    }
  }
  return usage;
}

// Counts what the spool could turn into if all its uploads failed: two files for each payload,
// itself and its record, plus kRecordReservation bytes for each record, the new upload's included.
// With 10 files and 1000000 bytes in quarantine and 3 files and 2000000 bytes in the spool, files
// is 16, reservations are 4 * 262144 = 1048576 and bytes is 4048576, which leaves 532822336.
std::expected<std::uint64_t, AppError> admit_evidence(const EvidenceUsage& quarantine,
                                                      const EvidenceUsage& spool,
                                                      std::uint64_t size) {
  std::uint64_t files = 0;
  std::uint64_t twice_spool = 0;
  std::uint64_t bytes = 0;
  std::uint64_t reservations = 0;
  std::uint64_t slots = 0;
  // The chain stops at the first overflow, and a total too large for 64 bits is refused just like
  // one above the limit.
  if (__builtin_mul_overflow(spool.files, std::uint64_t{2}, &twice_spool) ||
      __builtin_add_overflow(quarantine.files, twice_spool, &files) ||
      __builtin_add_overflow(spool.files, std::uint64_t{1}, &slots) ||
      __builtin_mul_overflow(slots, kRecordReservation, &reservations) ||
      __builtin_add_overflow(quarantine.bytes, spool.bytes, &bytes) ||
      __builtin_add_overflow(bytes, reservations, &bytes)) {
    return std::unexpected(quarantine_limit_error());
  }
  // bytes is compared first so that the subtraction after it cannot wrap. The 2 stands for the new
  // upload's own payload and record: 510 counted files still pass, 511 do not.
  if (bytes > kEvidenceByteLimit || size > kEvidenceByteLimit - bytes ||
      files > kEvidenceFileLimit - 2) {
    return std::unexpected(quarantine_limit_error());
  }
  // The new payload's size is not deducted, so the result is the most that this payload may
  // occupy.
  return kEvidenceByteLimit - bytes;
}

}  // namespace zorv::media_sync
