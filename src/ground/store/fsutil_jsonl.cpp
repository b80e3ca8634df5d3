// Capped JSON-lines logs: the append with rotation, the managed sending segment, and the
// recoverable removal. Everything here runs under jsonl_mutation_lock().
#include "store/fsutil.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/log.hpp"
#include "store/internal/fs_posix.hpp"
#include "store/internal/owed_flush.hpp"
#include "store/internal/quarantine.hpp"

namespace zorv::fsutil {

namespace {

using internal::os_error;

std::atomic<std::uint64_t> g_rotate_sequence{0};

constexpr mode_t kLogFileMode = 0600;

bool exceeds_cap(std::uint64_t size, std::uint64_t needed, std::uint64_t cap) {
  return size > cap || needed > cap - size;
}

int pread_all(int fd, char* out, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // shorter than fstat said: changed under the lock
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Where the open log's torn last line starts (the byte after its last "\n", 0 when it has
// none), or nothing when the log is empty or ends in "\n". `size` is the log's size.
std::expected<std::optional<std::uint64_t>, int> torn_tail_start(int fd, std::uint64_t size) {
  if (size == 0) return std::nullopt;
  char last = '\n';
  if (int err = pread_all(fd, &last, 1, size - 1)) return std::unexpected(err);
  if (last == '\n') return std::nullopt;
  constexpr std::size_t kChunk = 64 * 1024;
  std::string chunk;
  for (std::uint64_t end = size - 1; end > 0;) {
    const std::uint64_t from = end > kChunk ? end - kChunk : 0;
    chunk.resize(end - from);
    if (int err = pread_all(fd, chunk.data(), chunk.size(), from)) return std::unexpected(err);
    if (const auto at = chunk.rfind('\n'); at != std::string::npos) return from + at + 1;
    end = from;
  }
  return 0;
}

// Ends a torn last line before an append: the fragment (what a failed or killed append left)
// is kept under the quarantine and cut off, so the new line never joins it and no reader takes
// the pieces for one record. Any failure is answered before the log changes, except a failed cut
// after the fragment was kept, which leaves the log as it was. Answers the log's size after.
std::expected<std::uint64_t, AppError> end_torn_line(int fd, const fs::path& path,
                                                     std::uint64_t size) {
  auto start = torn_tail_start(fd, size);
  if (!start) return std::unexpected(os_error(start.error()));
  if (!*start) return size;
  std::string fragment(size - **start, '\0');
  if (int err = pread_all(fd, fragment.data(), fragment.size(), **start))
    return std::unexpected(os_error(err));
  auto kept = internal::quarantine_bytes(
      path, fragment, AppError::io(IoKind::InvalidData, "torn last line of a JSON-lines log"));
  if (!kept) return std::unexpected(std::move(kept.error()));
  log::logger("fsutil")->warn("torn last line ({} bytes) of {} cut before an append",
                              fragment.size(), path.string());
  if (int err = internal::truncate_fd(fd, **start, path)) return std::unexpected(os_error(err));
  return **start;
}

}  // namespace

std::mutex& jsonl_mutation_lock() {
  static std::mutex lock;
  return lock;
}

Status rotate_once(const fs::path& path) {
  const SystemTime now = clock().now_utc();
  const std::uint64_t sequence = g_rotate_sequence.fetch_add(1);
  const std::string name = text::from_utf8_lossy(path.filename().native()) + std::string(kBackupInfix) +
                           timefmt::stamp_millis(now) + fmt::format("-{:016x}", sequence);
  if (int err = internal::rename_path(path, internal::parent_or_dot(path) / name))
    return std::unexpected(os_error(err));
  return {};
}

Status append_jsonl_capped(const fs::path& path, std::string_view line, std::uint64_t cap,
                           std::size_t keep) {
  std::lock_guard lock(jsonl_mutation_lock());
  bool new_entry = false;
  struct stat st;
  if (int err = internal::stat_path(path, st)) {
    if (err != ENOENT) return std::unexpected(os_error(err));
    new_entry = true;
  } else if (st.st_size != 0 &&
             exceeds_cap(static_cast<std::uint64_t>(st.st_size), line.size() + 1, cap)) {
    if (auto rotated = rotate_once(path); !rotated) return rotated;
    prune_backups(path, keep);
    if (auto synced = sync_parent_directory(path); !synced) return synced;
    new_entry = true;
  }

  internal::pay_owed_flushes();
  // Logs hold what the user did and said, so they are the owner's alone, as every document of
  // the data root is; a log an older build created for everyone to read is narrowed here too.
  auto fd = internal::open_append(path, kLogFileMode);
  if (!fd) return std::unexpected(os_error(fd.error()));
  struct stat opened;
  if (::fstat(fd->get(), &opened) != 0) return std::unexpected(os_error(errno));
  if ((opened.st_mode & 07777) != kLogFileMode) (void)::fchmod(fd->get(), kLogFileMode);
  auto ended = end_torn_line(fd->get(), path, static_cast<std::uint64_t>(opened.st_size));
  if (!ended) return std::unexpected(std::move(ended.error()));
  const std::uint64_t size = *ended;

  if (int err = internal::write_all(fd->get(), line, "\n", path)) {
    // Half a line is what a full disk leaves: it is cut again so the log reads as before, and a
    // cut that fails too is ended by the next append.
    (void)internal::truncate_fd(fd->get(), size, path);
    return std::unexpected(os_error(err));
  }
  // The whole line is in the log and every reader sees it: the append has happened, and a
  // failed flush is logged, never answered (a caller told otherwise would append it again).
  // The next append's flush writes it out with its own line.
  if (int err = internal::sync_file(fd->get(), path)) {
    log::logger("fsutil")->error("flushing {} failed after an append ({}); the line stands",
                                 path.string(), os_error_text(err));
  }
  (void)fd->close();
  if (new_entry) internal::settle_dir(internal::parent_or_dot(path));
  return {};
}

Status append_jsonl(const fs::path& path, std::string_view line) {
  return append_jsonl_capped(path, line, std::numeric_limits<std::uint64_t>::max(),
                             kKeepAllBackups);
}

fs::path managed_jsonl_sending_marker(const fs::path& sending) {
  fs::path marker = sending;
  marker.replace_filename(text::from_utf8_lossy(sending.filename().native()) + ".managed");
  return marker;
}

std::expected<std::optional<fs::path>, AppError> stage_oldest_jsonl_segment(
    const fs::path& log, const fs::path& sending) {
  std::lock_guard lock(jsonl_mutation_lock());
  const fs::path marker = managed_jsonl_sending_marker(sending);
  const bool sending_exists = internal::exists(sending);
  if (sending_exists && internal::exists(marker)) return sending;

  if (!sending_exists && internal::exists(marker)) {
    const int err = internal::unlink_path(marker);
    if (err == 0) {
      if (auto synced = sync_parent_directory(marker); !synced)
        return std::unexpected(std::move(synced.error()));
    } else if (err != ENOENT) {
      return std::unexpected(os_error(err));
    }
  }

  if (auto rotated = newest_backups(log); !rotated.empty()) return rotated.back();

  auto mark = [&]() -> Status {
    if (auto written = write_atomic(marker, "v1"); !written) return written;
    return sync_parent_directory(marker);
  };
  if (sending_exists) {
    if (auto marked = mark(); !marked) return std::unexpected(std::move(marked.error()));
    return sending;
  }
  if (!internal::exists(log)) return std::nullopt;
  if (auto marked = mark(); !marked) return std::unexpected(std::move(marked.error()));
  if (int err = internal::rename_path(log, sending)) return std::unexpected(os_error(err));
  if (auto synced = sync_parent_directory(sending); !synced)
    return std::unexpected(std::move(synced.error()));
  return sending;
}

Status finish_jsonl_segment(const fs::path& segment, const fs::path& sending) {
  std::lock_guard lock(jsonl_mutation_lock());
  bool removed = false;
  if (int err = internal::unlink_path(segment); err == 0) {
    removed = true;
  } else if (err != ENOENT) {
    return std::unexpected(os_error(err));
  }
  if (same_path(segment, sending)) {
    if (int err = internal::unlink_path(managed_jsonl_sending_marker(sending)); err == 0) {
      removed = true;
    } else if (err != ENOENT) {
      return std::unexpected(os_error(err));
    }
  }
  if (removed) return sync_parent_directory(segment);
  return {};
}

Status remove_recoverable(const fs::path& path, std::size_t keep) {
  std::lock_guard lock(jsonl_mutation_lock());
  if (!internal::exists(path)) return {};
  if (auto rotated = rotate_once(path); !rotated) return rotated;
  prune_backups(path, keep);
  return {};
}

}  // namespace zorv::fsutil
