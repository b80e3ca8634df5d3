// Capped JSON-lines logs: the append with rotation, the managed sending segment, and the
// recoverable removal. Everything here runs under jsonl_mutation_lock().
#include "store/fsutil.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "store/internal/fs_posix.hpp"

namespace zorv::fsutil {

namespace {

using internal::os_error;

std::atomic<std::uint64_t> g_rotate_sequence{0};

constexpr mode_t kLogFileMode = 0600;

bool exceeds_cap(std::uint64_t size, std::uint64_t needed, std::uint64_t cap) {
  return size > cap || needed > cap - size;
}

// True when a non-empty file does not end in "\n": a crash tore its last line.
std::expected<bool, int> ends_torn(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (st.st_size == 0) return false;
  char last = '\n';
  for (;;) {
    ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n >= 0) break;
    if (errno != EINTR) return std::unexpected(errno);
  }
  return last != '\n';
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

  // Logs hold what the user did and said, so they are the owner's alone, as every document of
  // the data root is; a log an older build created for everyone to read is narrowed here too.
  auto fd = internal::open_append(path, kLogFileMode);
  if (!fd) return std::unexpected(os_error(fd.error()));
  if (!new_entry && (st.st_mode & 07777) != kLogFileMode) (void)::fchmod(fd->get(), kLogFileMode);
  std::string fresh_line;
  std::string_view text = line;
  if (!new_entry) {
    auto torn = ends_torn(fd->get());
    if (!torn) return std::unexpected(os_error(torn.error()));
    if (*torn) {
      // Keep the fragment for whoever reads the log, but never glue a record onto it.
      fresh_line = "\n" + std::string(line);
      text = fresh_line;
    }
  }
  if (int err = internal::write_all(fd->get(), text, "\n", path))
    return std::unexpected(os_error(err));
  if (int err = internal::sync_file(fd->get(), path)) return std::unexpected(os_error(err));
  if (int err = fd->close()) return std::unexpected(os_error(err));
  if (new_entry) return sync_parent_directory(path);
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
