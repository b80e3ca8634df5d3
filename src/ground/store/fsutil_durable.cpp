// Atomic durable writes, durable renames and removals, timestamped backups.
#include "store/fsutil.hpp"
#include "store/fsutil_append.hpp"
#include "store/fsutil_beneath.hpp"
#include "store/fsutil_staged.hpp"
#include "store/fsutil_upkeep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>

#include <spdlog/spdlog.h>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/log.hpp"
#include "store/internal/fs_posix.hpp"
#include "store/internal/owed_flush.hpp"
#include "store/internal/reported_flush.hpp"

namespace zorv::fsutil {

namespace {

using internal::Fd;
using internal::os_error;
using internal::parent_or_dot;

constexpr int kTempNameAttempts = 65536;

// Creates the missing folders of `dir`. Each new folder's entry is flushed in its parent (unless
// `durable` is false), so a document written into a new folder survives a power loss together
// with the folder. With `unflushed`, the parents to flush are added to it instead, in creation
// order, for the caller to flush before anything in the new folders counts as written.
Status create_dirs(const fs::path& dir, bool durable = true,
                   std::vector<fs::path>* unflushed = nullptr) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !internal::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!it->has_filename()) continue;  // "a/b/" names "a/b" twice
    int err = internal::make_dir(*it, kPrivateDirMode);
    if (err == EEXIST) {
      struct stat st;
      if (internal::stat_path(*it, st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(os_error(ENOTDIR));
    }
    if (err != 0) return std::unexpected(os_error(err));
    if (!durable) continue;
    if (unflushed) {
      unflushed->push_back(parent_or_dot(*it));
      continue;
    }
    if (int e = internal::sync_dir(parent_or_dot(*it))) return std::unexpected(os_error(e));
  }
  return {};
}

// A fresh write temporary in `dir` (created with its missing parents), created exclusively.
// `unflushed` as for create_dirs.
Status create_temporary(const fs::path& dir, fs::path& tmp, Fd& fd, bool durable = true,
                        std::vector<fs::path>* unflushed = nullptr) {
  if (auto made = create_dirs(dir, durable, unflushed); !made) return made;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTempNameAttempts)
      return std::unexpected(AppError::io(IoKind::AlreadyExists, "too many temporary files exist"));
    tmp = dir / (".tmp" + ids::random_alnum(6));
    auto created = internal::create_exclusive(tmp, 0600);
    if (created) {
      fd = std::move(*created);
      return {};
    }
    if (created.error() == EEXIST) continue;
    const int err = created.error();
    return std::unexpected(AppError(app_error::Io{
        io_kind_from_errno(err), err,
        os_error_text(err) + " at path " + text::debug_quote_bytes(tmp.native())}));
  }
}

// The identity and times of a file as fstat or stat report them.
FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// What a failure after the rename means to replace_with's caller.
enum class AfterRename : std::uint8_t {
  Stands,    // the new content is what readers see: success, a failed folder flush owed
  Reported,  // the folder flush's failure is answered (its caller undoes the step itself)
};

// Fills a fresh temporary file beside `target` through `fill`, flushes it and renames it onto
// the target, then flushes the folder; without the flushes when `durable` is false. Folders it
// creates on the way are flushed into their parents after the temporary's own flush and before
// the rename: both must be on disk before the target names the new content, in either order, and
// one after the other a journaling file system commits them at once instead of twice. Every
// error is answered before the rename (the old content stays); after it, see AfterRename.
template <class Fill>
Status replace_with(const fs::path& target, Fill&& fill, bool durable = true,
                    FileStamp* written = nullptr, AfterRename after = AfterRename::Stands) {
  internal::pay_owed_flushes();
  fs::path tmp;
  Fd fd;
  std::vector<fs::path> new_folder_parents;
  if (auto created =
          create_temporary(parent_or_dot(target), tmp, fd, durable, &new_folder_parents);
      !created)
    return created;

  auto abandon = [&](int err) -> Status {
    fd.close();
    (void)internal::unlink_path(tmp);
    return std::unexpected(os_error(err));
  };
  if (int err = fill(fd.get(), tmp)) return abandon(err);
  if (durable) {
    if (int err = internal::sync_file(fd.get(), tmp)) return abandon(err);
    for (const fs::path& parent : new_folder_parents) {
      if (int err = internal::sync_dir(parent)) return abandon(err);
    }
  }
  if (int err = internal::rename_path(tmp, target)) {
    fd.close();
    (void)internal::unlink_path(tmp);
    return std::unexpected(AppError(app_error::Io{
        IoKind::Other, err, "failed to persist temporary file: " + os_error_text(err)}));
  }
  if (written) {
    // The rename changed the file's change time: its stamp is read after it. A stamp that cannot
    // be read is left empty, which matches no file: the caller then reads the file again.
    struct stat st;
    *written = ::fstat(fd.get(), &st) == 0 ? stamp_of(st) : FileStamp{};
  }
  // The content was flushed before the rename: closing can lose nothing of it.
  (void)fd.close();
  if (!durable) return {};
  if (after == AfterRename::Reported) return sync_parent_directory(target);
  internal::settle_dir(parent_or_dot(target));
  return {};
}

fs::path backup_path(const fs::path& target, SystemTime now) {
  return parent_or_dot(target) /
         (target.filename().native() + std::string(kBackupInfix) + timefmt::stamp_millis(now));
}

// The backup of a save is written as a document is (temporary file, flush, rename): a crash
// leaves the whole copy or none, never an empty or torn backup that a later reader trips on.
// Failures are the caller's to ignore.
void write_backup_copy(const fs::path& from, const fs::path& to) { (void)copy_atomic(from, to); }

// Below this size a backup is a copy: cheap, and a file of its own.
constexpr std::uint64_t kLinkedBackupBytes = 1 << 20;

// The backup of a large document as a second name of the old file, whose content the save's
// rename then leaves only there. Its data is flushed first (a no-op for a file written here,
// which was flushed before its rename), so the backup is as durable as a copy would be; the new
// name is flushed with the folder after the save's rename. Falls back to write_backup_copy when
// the link cannot be made (no links on this file system, a name taken within the same
// millisecond: the copy replaces it).
void write_backup(const fs::path& from, const fs::path& to, std::uint64_t size) {
  if (size < kLinkedBackupBytes) return write_backup_copy(from, to);
  {
    auto in = internal::open_read(from);
    if (!in || internal::sync_file(in->get(), from) != 0) return write_backup_copy(from, to);
  }
  if (internal::link_path(from, to) != 0) write_backup_copy(from, to);
}

bool backup_due(const std::vector<fs::path>& backups, SystemTime now) {
  if (backups.empty()) return true;
  const std::string name = text::from_utf8_lossy(backups.front().filename().native());
  const auto at = name.rfind(kBackupInfix);
  auto stamp = timefmt::parse_stamp_millis(std::string_view(name).substr(at + kBackupInfix.size()));
  if (!stamp) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *stamp).count() >= 2;
}

AppError missing_with_evidence(const fs::path& path) {
  return AppError::io(IoKind::InvalidData,
                      path.string() + " is missing while older safety evidence exists");
}

}  // namespace

Status write_atomic(const fs::path& target, std::string_view bytes) {
  return replace_with(target, [&](int fd, const fs::path& tmp) {
    return internal::write_all(fd, bytes, {}, tmp);
  });
}

Status internal::write_atomic_flush_reported(const fs::path& target, std::string_view bytes) {
  return replace_with(
      target, [&](int fd, const fs::path& tmp) { return internal::write_all(fd, bytes, {}, tmp); },
      true, nullptr, AfterRename::Reported);
}

Status write_atomic(const fs::path& target, std::string_view bytes, FileStamp& written) {
  return replace_with(
      target, [&](int fd, const fs::path& tmp) { return internal::write_all(fd, bytes, {}, tmp); },
      true, &written);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st;
  if (internal::stat_path(path, st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

bool stamp_settled(const FileStamp& stamp) {
  // The coarse clock is the one file times are taken from.
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return false;
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  return now_ns > stamp.changed_ns && now_ns > stamp.modified_ns;
}

void settle_stamp(const FileStamp& stamp) {
  // Bounded: a clock that does not move (or a stamp from the future) costs 50 ms, not a hang.
  for (int i = 0; i < 50 && !stamp_settled(stamp); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::expected<bool, AppError> append_range_if_stamp(const fs::path& path, const FileStamp& expected,
                                                    std::uint64_t offset, std::uint64_t length,
                                                    std::string& out) {
  auto fd = internal::open_read(path);
  if (!fd) {
    if (fd.error() == ENOENT) return false;
    return std::unexpected(os_error(fd.error()));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode) || stamp_of(st) != expected || offset > expected.size ||
      length > expected.size - offset) {
    return false;
  }
  const std::size_t start = out.size();
  out.resize(start + length);
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd->get(), out.data() + start + done, length - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      out.resize(start);
      if (err == 0) return false;  // shorter than its stamp says
      return std::unexpected(os_error(err));
    }
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

Status write_marker(const fs::path& target, std::string_view bytes) {
  return replace_with(
      target, [&](int fd, const fs::path& tmp) { return internal::write_all(fd, bytes, {}, tmp); },
      false);
}

namespace {

AppError beneath_error(int err, const fs::path& at) {
  if (err == ELOOP) {
    return AppError(app_error::Io{io_kind_from_errno(err), err,
                                  "a folder on the way is a symbolic link: " + text::debug_quote_bytes(at.native())});
  }
  return AppError(app_error::Io{io_kind_from_errno(err), err,
                                os_error_text(err) + " at path " + text::debug_quote_bytes(at.native())});
}

bool names_a_file_beneath(const fs::path& relative) {
  if (relative.empty() || relative.has_root_path() || !relative.has_filename()) return false;
  if (relative.native().find('\0') != std::string::npos) return false;
  for (const fs::path& part : relative) {
    if (part == "..") return false;
  }
  return relative.filename() != ".";
}

// The folder walk below `root`: root opened (created first when asked), then each step of
// `folders` opened relative to the last without following a link, a missing one created when
// asked and flushed into its parent. Answers the last folder and its path.
std::expected<std::pair<Fd, fs::path>, AppError> walk_beneath(const fs::path& root, const fs::path& folders,
                                                               bool create_folders) {
  if (create_folders) {
    if (auto made = create_dirs(root); !made) return std::unexpected(std::move(made.error()));
  }
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(beneath_error(errno, root));

  fs::path at = root;
  for (const fs::path& part : folders) {
    if (part.empty() || part == ".") continue;
    const fs::path parent = at;
    at /= part;
    auto next = internal::open_dir_at(dir.get(), part.native());
    if (!next && next.error() == ENOENT && create_folders) {
      const int made = internal::make_dir_at(dir.get(), part.native(), kPrivateDirMode, at);
      if (made != 0 && made != EEXIST) return std::unexpected(beneath_error(made, at));
      if (made == 0) {
        if (int err = internal::sync_dir_fd(dir.get(), parent)) return std::unexpected(os_error(err));
      }
      next = internal::open_dir_at(dir.get(), part.native());
    }
    if (!next) return std::unexpected(beneath_error(next.error(), at));
    dir = std::move(*next);
  }
  return std::pair<Fd, fs::path>(std::move(dir), std::move(at));
}

}  // namespace

Status create_dirs_beneath(const fs::path& root, const fs::path& relative) {
  bool ok = !relative.has_root_path() && relative.native().find('\0') == std::string::npos;
  for (const fs::path& part : relative) {
    if (part == "..") ok = false;
  }
  if (!ok) {
    return std::unexpected(AppError::io(
        IoKind::InvalidInput, "not a folder below its folder: " + text::debug_quote_bytes(relative.native())));
  }
  auto walked = walk_beneath(root, relative, true);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return {};
}

namespace {

// Thrown by the append function of write_atomic_beneath_streamed, caught by it.
struct StreamWriteFailed {
  int err;
};

}  // namespace

Status write_atomic_beneath_streamed(const fs::path& root, const fs::path& relative,
                                     const std::function<void(const AppendBytes&)>& produce, unsigned mode,
                                     bool create_folders) {
  if (!names_a_file_beneath(relative)) {
    return std::unexpected(AppError::io(
        IoKind::InvalidInput, "not a file below its folder: " + text::debug_quote_bytes(relative.native())));
  }
  internal::pay_owed_flushes();
  auto walked = walk_beneath(root, relative.parent_path(), create_folders);
  if (!walked) return std::unexpected(std::move(walked.error()));
  Fd dir = std::move(walked->first);
  const fs::path at = std::move(walked->second);

  const std::string name = relative.filename().native();
  std::string tmp;
  Fd fd;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kTempNameAttempts)
      return std::unexpected(AppError::io(IoKind::AlreadyExists, "too many temporary files exist"));
    tmp = ".tmp" + ids::random_alnum(6);
    auto created = internal::create_exclusive_at(dir.get(), tmp, 0600, at / tmp);
    if (created) {
      fd = std::move(*created);
      break;
    }
    if (created.error() != EEXIST) return std::unexpected(beneath_error(created.error(), at / tmp));
  }
  auto drop_temporary = [&] {
    fd.close();
    (void)internal::unlink_at(dir.get(), tmp, at / tmp);
  };
  auto abandon = [&](int err) -> Status {
    drop_temporary();
    return std::unexpected(os_error(err));
  };
  const fs::path tmp_path = at / tmp;
  const AppendBytes append = [&](std::string_view bytes) {
    if (int err = internal::write_all(fd.get(), bytes, {}, tmp_path)) throw StreamWriteFailed{err};
  };
  try {
    produce(append);
  } catch (const StreamWriteFailed& failed) {
    return abandon(failed.err);
  } catch (...) {
    drop_temporary();
    throw;
  }
  if (int err = internal::sync_file(fd.get(), tmp_path)) return abandon(err);
  if (int err = internal::rename_at(dir.get(), tmp, name, at / name)) {
    drop_temporary();
    return std::unexpected(AppError(app_error::Io{
        IoKind::Other, err, "failed to persist temporary file: " + os_error_text(err)}));
  }
  // The temporary stays 0600 until it has its name: the start-up sweep removes only 0600
  // leftovers, so a crash before the rename leaves nothing it would miss. A crash between the
  // rename and this change leaves the whole file at 0600, readable by its owner.
  // From here on the new file is what readers see: nothing below is answered as a failure.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    log::logger("fsutil")->warn("{} keeps mode 0600: {}", (at / name).string(), os_error_text(errno));
  }
  (void)fd.close();
  internal::settle_dir_fd(dir.get(), at);
  return {};
}

Status write_atomic_beneath(const fs::path& root, const fs::path& relative, std::string_view bytes,
                            unsigned mode, bool create_folders) {
  return write_atomic_beneath_streamed(
      root, relative, [&](const AppendBytes& append) { append(bytes); }, mode, create_folders);
}

Status append_durable(const fs::path& target, std::string_view bytes) {
  auto fd = internal::open_append(target, 0600);
  if (!fd) return std::unexpected(os_error(fd.error()));
  if (int err = internal::write_all(fd->get(), bytes, {}, target)) return std::unexpected(os_error(err));
  if (int err = internal::sync_file(fd->get(), target)) return std::unexpected(os_error(err));
  if (int err = fd->close()) return std::unexpected(os_error(err));
  return {};
}

Status append_unflushed(const fs::path& target, std::string_view bytes) {
  auto fd = internal::open_append(target, 0600);
  if (!fd) return std::unexpected(os_error(fd.error()));
  if (int err = internal::write_all(fd->get(), bytes, {}, target)) return std::unexpected(os_error(err));
  if (int err = fd->close()) return std::unexpected(os_error(err));
  return {};
}

Status replace_unflushed(const fs::path& target, std::string_view bytes) {
  fs::path tmp;
  Fd fd;
  if (auto created = create_temporary(parent_or_dot(target), tmp, fd); !created) return created;
  int err = internal::write_all(fd.get(), bytes, {}, tmp);
  if (err == 0) err = fd.close();
  if (err == 0) err = internal::rename_path(tmp, target);
  if (err != 0) {
    fd.close();
    (void)internal::unlink_path(tmp);
    return std::unexpected(os_error(err));
  }
  return {};
}

Status flush_file(const fs::path& target) {
  auto fd = internal::open_read(target);
  if (!fd) return std::unexpected(os_error(fd.error()));
  if (int err = internal::sync_file(fd->get(), target)) return std::unexpected(os_error(err));
  return {};
}

namespace {

template <class Fill>
std::expected<fs::path, AppError> stage_with(const fs::path& dir, Fill&& fill) {
  fs::path tmp;
  Fd fd;
  if (auto created = create_temporary(dir, tmp, fd); !created) return std::unexpected(created.error());
  int err = fill(fd.get(), tmp);
  if (err == 0) err = internal::sync_file(fd.get(), tmp);
  if (err == 0) err = fd.close();
  if (err != 0) {
    fd.close();
    (void)internal::unlink_path(tmp);
    return std::unexpected(os_error(err));
  }
  if (auto synced = sync_parent_directory(tmp); !synced) {
    (void)internal::unlink_path(tmp);
    return std::unexpected(synced.error());
  }
  return tmp;
}

}  // namespace

std::expected<fs::path, AppError> write_staged(const fs::path& dir, std::string_view bytes) {
  return stage_with(dir, [&](int fd, const fs::path& tmp) {
    return internal::write_all(fd, bytes, {}, tmp);
  });
}

std::expected<fs::path, AppError> copy_staged(const fs::path& dir, int source) {
  if (::lseek(source, 0, SEEK_SET) != 0) return std::unexpected(os_error(errno));
  return stage_with(dir, [&](int fd, const fs::path& tmp) {
    return internal::copy_fd(source, fd, tmp);
  });
}

Status copy_atomic(const fs::path& source, const fs::path& target) {
  auto in = internal::open_read(source);
  if (!in) return std::unexpected(os_error(in.error()));
  return replace_with(target, [&](int fd, const fs::path& tmp) {
    return internal::copy_fd(in->get(), fd, tmp);
  });
}

Status copy_atomic(int source, const fs::path& target) {
  if (::lseek(source, 0, SEEK_SET) != 0) return std::unexpected(os_error(errno));
  return replace_with(target, [&](int fd, const fs::path& tmp) {
    return internal::copy_fd(source, fd, tmp);
  });
}

Status sync_parent_directory(const fs::path& path) {
  if (int err = internal::sync_dir(parent_or_dot(path))) return std::unexpected(os_error(err));
  return {};
}

namespace {

// The folder flushes after a rename that took effect: failures are owed, never answered.
void settle_rename(const fs::path& from, const fs::path& to) {
  internal::settle_dir(parent_or_dot(to));
  if (!same_path(parent_or_dot(from), parent_or_dot(to))) internal::settle_dir(parent_or_dot(from));
}

}  // namespace

Status rename_durable(const fs::path& from, const fs::path& to) {
  internal::pay_owed_flushes();
  if (int err = internal::rename_path(from, to)) return std::unexpected(os_error(err));
  settle_rename(from, to);
  return {};
}

namespace {
std::atomic<bool> no_replace_refused_for_testing{false};
}  // namespace

void force_rename_no_replace_fallback_for_testing(bool on) { no_replace_refused_for_testing = on; }

Status rename_no_replace(const fs::path& from, const fs::path& to) {
  internal::pay_owed_flushes();
  int err = no_replace_refused_for_testing ? EINVAL : internal::rename_noreplace_path(from, to);
  // EINVAL: a file system without the flag (or a call it cannot make); ENOSYS: an old kernel.
  if (err == EINVAL || err == ENOSYS) {
    err = internal::link_path(from, to);
    if (err == 0) {
      if (const int removed = internal::unlink_path(from)) {
        (void)internal::unlink_path(to);
        err = removed;
      }
    }
  }
  if (err) return std::unexpected(os_error(err));
  settle_rename(from, to);
  return {};
}

Status remove_file_durable(const fs::path& path) {
  internal::pay_owed_flushes();
  if (int err = internal::unlink_path(path)) return std::unexpected(os_error(err));
  internal::settle_dir(parent_or_dot(path));
  return {};
}

Status remove_dir_all_durable(const fs::path& path) {
  internal::pay_owed_flushes();
  const fs::path dir = path.has_filename() ? path : path.parent_path();  // "a/b/" is "a/b"
  if (int err = internal::remove_tree(dir)) return std::unexpected(os_error(err));
  internal::settle_dir(parent_or_dot(dir));
  return {};
}

Status create_dir_all(const fs::path& dir) { return create_dirs(dir); }

std::expected<bool, AppError> create_dir_new(const fs::path& dir) {
  const fs::path d = dir.has_filename() ? dir : dir.parent_path();
  internal::pay_owed_flushes();
  const int err = internal::make_dir(d, kPrivateDirMode);
  if (err == EEXIST) return false;
  if (err != 0) return std::unexpected(os_error(err));
  // The folder is there for every caller from now on, so the one that made it is told so.
  internal::settle_dir(parent_or_dot(d));
  return true;
}

void remove_empty_dirs_up_to(const fs::path& start, const std::optional<fs::path>& stop) {
  fs::path current = start.has_filename() ? start : start.parent_path();
  while (!current.empty()) {
    if (stop && same_path(current, *stop)) return;
    if (internal::rmdir_path(current) != 0) return;
    fs::path parent = current.parent_path();
    if (parent == current) return;
    current = std::move(parent);
  }
}

std::vector<fs::path> newest_backups(const fs::path& path) {
  const fs::path dir = parent_or_dot(path);
  const std::string prefix =
      text::from_utf8_lossy(path.filename().native()) + std::string(kBackupInfix);
  std::vector<std::pair<std::string, std::string>> found;  // shown name, raw name
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string raw = e->d_name;
      std::string shown = text::from_utf8_lossy(raw);
      if (shown.starts_with(prefix)) found.emplace_back(std::move(shown), std::move(raw));
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& [shown, raw] : found) out.push_back(dir / raw);
  return out;
}

void prune_backups(const fs::path& path, std::size_t keep) {
  const auto backups = newest_backups(path);
  for (std::size_t i = keep; i < backups.size(); ++i) (void)internal::unlink_path(backups[i]);
}

namespace {

// What save_with_backup does to an existing target before it replaces it: a backup when one is
// due, the backups pruned. Failures are ignored (a backup never fails the save).
void back_up_before_replace(const fs::path& target) {
  struct stat st;
  if (internal::stat_path(target, st) != 0) return;
  const SystemTime now = clock().now_utc();
  if (backup_due(newest_backups(target), now)) {
    // Room is made before the new backup lands, so a crash between the two never leaves more
    // than kBackupsKept.
    prune_backups(target, kBackupsKept - 1);
    if (newest_backups(target).size() < kBackupsKept)
      write_backup(target, backup_path(target, now), static_cast<std::uint64_t>(st.st_size));
  } else {
    prune_backups(target, kBackupsKept);
  }
}

Status save_with_backup_at(const fs::path& target, std::string_view bytes, FileStamp* written) {
  back_up_before_replace(target);
  return replace_with(
      target, [&](int fd, const fs::path& tmp) { return internal::write_all(fd, bytes, {}, tmp); },
      true, written);
}

}  // namespace

std::expected<StagedFile, AppError> StagedFile::start(const fs::path& target, bool backup) {
  StagedFile staged;
  if (auto created = create_temporary(parent_or_dot(target), staged.tmp_, staged.fd_, true,
                                      &staged.new_folder_parents_);
      !created) {
    return std::unexpected(std::move(created.error()));
  }
  staged.target_ = target;
  staged.backup_ = backup;
  staged.made_folders_ = !staged.new_folder_parents_.empty();
  return staged;
}

Status StagedFile::write(std::initializer_list<std::string_view> pieces) {
  if (!fd_) return std::unexpected(AppError::io(IoKind::Other, "nothing staged to write"));
  const std::uint64_t from = size_;
  for (auto it = pieces.begin(); it != pieces.end(); ++it) {
    if (it->empty()) continue;
    const std::string_view first = *it;
    const std::string_view second = std::next(it) != pieces.end() ? *++it : std::string_view{};
    if (int err = internal::write_all(fd_.get(), first, second, tmp_)) {
      discard();
      return std::unexpected(os_error(err));
    }
    size_ += first.size() + second.size();
    flushed_ = false;
  }
  // Only a hint to the disk: the flush decides what is durable.
  (void)::sync_file_range(fd_.get(), static_cast<off_t>(from), static_cast<off_t>(size_ - from),
                          SYNC_FILE_RANGE_WRITE);
  return {};
}

Status StagedFile::flush() {
  if (!fd_) return std::unexpected(AppError::io(IoKind::Other, "nothing staged to flush"));
  int err = internal::sync_file(fd_.get(), tmp_);
  for (const fs::path& parent : new_folder_parents_) {
    if (err == 0) err = internal::sync_dir(parent);
  }
  if (err != 0) {
    discard();
    return std::unexpected(os_error(err));
  }
  new_folder_parents_.clear();
  flushed_ = true;
  return {};
}

namespace {

std::expected<StagedFile, AppError> stage_file(const fs::path& target,
                                               std::initializer_list<std::string_view> pieces,
                                               bool backup) {
  auto staged = StagedFile::start(target, backup);
  if (!staged) return staged;
  if (auto written = staged->write(pieces); !written) return std::unexpected(written.error());
  if (auto flushed = staged->flush(); !flushed) return std::unexpected(flushed.error());
  return staged;
}

}  // namespace

std::expected<StagedFile, AppError> stage_write_atomic(
    const fs::path& target, std::initializer_list<std::string_view> pieces) {
  return stage_file(target, pieces, false);
}

std::expected<StagedFile, AppError> stage_save_with_backup(const fs::path& target,
                                                          std::string_view bytes) {
  return stage_file(target, {bytes}, true);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::move(other.fd_)),
      size_(other.size_),
      new_folder_parents_(std::move(other.new_folder_parents_)),
      backup_(other.backup_),
      flushed_(other.flushed_),
      made_folders_(other.made_folders_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    tmp_ = std::move(other.tmp_);
    fd_ = std::move(other.fd_);
    size_ = other.size_;
    new_folder_parents_ = std::move(other.new_folder_parents_);
    backup_ = other.backup_;
    flushed_ = other.flushed_;
    made_folders_ = other.made_folders_;
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
  if (!fd_) return;
  fd_.close();
  (void)internal::unlink_path(tmp_);
}

Status StagedFile::commit(FileStamp* written) {
  if (!fd_) return std::unexpected(AppError::io(IoKind::Other, "nothing staged to commit"));
  if (!flushed_) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  internal::pay_owed_flushes();
  if (backup_) back_up_before_replace(target_);
  if (int err = internal::rename_path(tmp_, target_)) {
    discard();
    return std::unexpected(AppError(app_error::Io{
        IoKind::Other, err, "failed to persist temporary file: " + os_error_text(err)}));
  }
  Fd fd = std::move(fd_);
  if (written) {
    struct stat st;
    *written = ::fstat(fd.get(), &st) == 0 ? stamp_of(st) : FileStamp{};
  }
  (void)fd.close();
  internal::settle_dir(parent_or_dot(target_));
  return {};
}

Status save_with_backup(const fs::path& target, std::string_view bytes) {
  return save_with_backup_at(target, bytes, nullptr);
}

Status save_with_backup(const fs::path& target, std::string_view bytes, FileStamp& written) {
  return save_with_backup_at(target, bytes, &written);
}

Status rename_with_backup(const fs::path& from, const fs::path& target) {
  back_up_before_replace(target);
  return rename_durable(from, target);
}

Status save_current_with_backup(const fs::path& target, std::string_view bytes) {
  if (!internal::exists(target)) {
    if (!newest_backups(target).empty()) return std::unexpected(missing_with_evidence(target));
    if (auto written = write_atomic(target, "[]"); !written) return written;
  }
  if (newest_backups(target).empty()) {
    if (auto copied = copy_atomic(target, backup_path(target, clock().now_utc())); !copied)
      return copied;
  }
  return save_with_backup(target, bytes);
}

}  // namespace zorv::fsutil
