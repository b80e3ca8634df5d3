/*
 * Wraps the store's POSIX calls so that a failure comes back as an errno value, with 0 or an owned
 * descriptor for success. A nonzero answer from step() is returned in place of the system call,
 * except in write_all, which first writes part of the data. Functions given a plain descriptor
 * leave it open for their caller. Writing, renaming and removing do not flush anything themselves:
 * durability takes a later sync_file for the content and sync_dir or sync_dir_fd for the folder
 * entry.
 */
#include "store/internal/fs_posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cerrno>
#include <vector>

#include "store/failpoint.hpp"

namespace zorv::fsutil::internal {

namespace {

using failpoint::Step;

int step(Step s, const fs::path& p) { return failpoint::on_step(s, p.native()); }

// Removes the entries of the open folder `dir_fd` (named `shown` in traces), then the folder
// entry `name` in `parent_fd`.
int remove_tree_at(int parent_fd, const std::string& name, const fs::path& shown) {
  // O_NOFOLLOW makes the open fail if the entry has become a link since it was listed, so the walk
  // cannot leave the tree.
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // A failed fdopendir has not taken over the descriptor, so it is closed here; errno is saved
    // first because close may change it.
    int err = errno;
    ::close(fd);
    return err;
  }
  // All names are collected before anything is removed, since deleting entries during a readdir
  // scan leaves it unspecified what the scan still returns.
  std::vector<std::pair<std::string, bool>> entries;  // name, is a real folder
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report a type, so the entry itself is asked. If that fails too, it
    // is treated as a non-folder and unlinkat decides.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) is_dir = S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::move(n), is_dir);
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared again because fstatat above may have set it.
    errno = 0;
  }
  int err = errno;
  if (err == 0) {
    for (const auto& [n, is_dir] : entries) {
      const fs::path child = shown / n;
      if (is_dir) {
        err = remove_tree_at(fd, n, child);
      } else if ((err = step(Step::Remove, child)) == 0 && ::unlinkat(fd, n.c_str(), 0) != 0) {
        err = errno;
      }
      // An entry that vanished in the meantime is as good as removed; any other error stops the
      // walk and leaves the remaining entries in place.
      if (err != 0 && err != ENOENT) break;
      err = 0;
    }
  }
  ::closedir(dir);  // closes fd
  if (err != 0) return err;
  // The folder's own step comes after those of its contents, because rmdir accepts only an empty
  // folder.
  if ((err = step(Step::Remove, shown)) != 0) return err;
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return errno;
  return 0;
}

}  // namespace

AppError os_error(int err) { return AppError::from_errno(err); }

std::expected<Fd, int> open_read(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

std::expected<Fd, int> create_exclusive(const fs::path& p, mode_t mode) {
  if (int e = step(Step::Create, p)) return std::unexpected(e);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

std::expected<Fd, int> create_truncate(const fs::path& p, mode_t mode) {
  if (int e = step(Step::Create, p)) return std::unexpected(e);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// The Create step runs even when the file already exists. O_APPEND puts each write at the current
// end, whatever offset reading has left.
std::expected<Fd, int> open_append(const fs::path& p, mode_t mode) {
  if (int e = step(Step::Create, p)) return std::unexpected(e);
  int fd = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

int write_all(int fd, std::string_view a, std::string_view b, const fs::path& p) {
  if (int e = step(Step::Write, p)) {
    // An injected failure behaves like a disk that filled up half-way through the write.
    const size_t half = (a.size() + b.size()) / 2;
    // With 2 bytes in `a` and 10 in `b`, half is 6: both bytes of `a` are written, then 4 of `b`.
    const size_t from_a = std::min(half, a.size());
    [[maybe_unused]] ssize_t ignored = ::write(fd, a.data(), from_a);
    if (half > from_a) ignored = ::write(fd, b.data(), half - from_a);
    return e;
  }
  // iovec has no const form; the casts are sound because writev only reads the buffers.
  std::array<iovec, 2> iov{iovec{const_cast<char*>(a.data()), a.size()},
                           iovec{const_cast<char*>(b.data()), b.size()}};
  size_t first = 0;
  while (first < iov.size()) {
    // Empty pieces are passed over, so two empty views make no writev call, though the Write step
    // has still run.
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    ssize_t n = ::writev(fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<size_t>(n);
    // A short write may end inside either piece. With 3 and 5 bytes and n = 4, the first piece is
    // used up, left becomes 1, and the second resumes one byte in with 4 to go.
    while (first < iov.size() && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return 0;
}

int sync_file(int fd, const fs::path& p) {
  if (int e = step(Step::Sync, p)) return e;
  // Checked after the step, so an injected Sync failure is still answered when real flushes are
  // skipped.
  if (failpoint::flush_skipped()) return 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int truncate_fd(int fd, std::uint64_t size, const fs::path& p) {
  if (int e = step(Step::Create, p)) return e;
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int sync_dir(const fs::path& dir) {
  if (int e = step(Step::SyncDir, dir)) return e;
  if (failpoint::flush_skipped()) return 0;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd owned(fd);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  // Closed by hand so that the result of the close reaches the caller.
  return owned.close();
}

// An existing `to` is replaced in one step, and both paths must be on the same file system (EXDEV
// otherwise). The fail point sees the destination, not the source.
int rename_path(const fs::path& from, const fs::path& to) {
  if (int e = step(Step::Rename, to)) return e;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int rename_noreplace_path(const fs::path& from, const fs::path& to) {
  if (int e = step(Step::Rename, to)) return e;
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int link_path(const fs::path& from, const fs::path& to) {
  if (int e = step(Step::Rename, to)) return e;
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int unlink_path(const fs::path& p) {
  if (int e = step(Step::Remove, p)) return e;
  return ::unlink(p.c_str()) == 0 ? 0 : errno;
}

int rmdir_path(const fs::path& p) {
  if (int e = step(Step::Remove, p)) return e;
  return ::rmdir(p.c_str()) == 0 ? 0 : errno;
}

int make_dir(const fs::path& p, mode_t mode) {
  if (int e = step(Step::MakeDir, p)) return e;
  return ::mkdir(p.c_str(), mode) == 0 ? 0 : errno;
}

std::expected<Fd, int> create_exclusive_at(int dir_fd, const std::string& name, mode_t mode,
                                           const fs::path& shown) {
  if (int e = step(Step::Create, shown)) return std::unexpected(e);
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

int rename_at(int dir_fd, const std::string& from, const std::string& to, const fs::path& shown) {
  if (int e = step(Step::Rename, shown)) return e;
  return ::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) == 0 ? 0 : errno;
}

// With flags 0 unlinkat refuses folders, so this removes files and links only.
int unlink_at(int dir_fd, const std::string& name, const fs::path& shown) {
  if (int e = step(Step::Remove, shown)) return e;
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
}

int make_dir_at(int dir_fd, const std::string& name, mode_t mode, const fs::path& shown) {
  if (int e = step(Step::MakeDir, shown)) return e;
  return ::mkdirat(dir_fd, name.c_str(), mode) == 0 ? 0 : errno;
}

int sync_dir_fd(int dir_fd, const fs::path& shown) {
  if (int e = step(Step::SyncDir, shown)) return e;
  if (failpoint::flush_skipped()) return 0;
  while (::fsync(dir_fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

std::expected<Fd, int> open_dir_at(int dir_fd, const std::string& name) {
  // The entry itself first (a link is opened as a link), then told apart by what was opened, so
  // that a swap between two calls cannot make a link pass for a folder or the other way round.
  Fd entry(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return std::unexpected(errno);
  struct stat st;
  if (::fstat(entry.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  // An O_PATH descriptor can be neither read nor flushed, hence the second open. "." resolves from
  // the folder already checked, so a later swap of `name` has no effect.
  int fd = ::openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return Fd(fd);
}

// A link at `p` is itself removed and its target left alone; a plain file answers ENOTDIR. Unlike
// entries inside the tree, a missing `p` is reported, as ENOENT.
int remove_tree(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return unlink_path(p);
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  const fs::path parent = parent_or_dot(p);
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return errno;
  Fd owned(parent_fd);
  return remove_tree_at(parent_fd, p.filename().native(), p);
}

std::expected<std::string, int> read_all(int fd) {
  std::string out;
  struct stat st;
  // The size is only a hint that saves reallocations. Reading goes on until read returns 0, so a
  // file that grows, or one that reports size 0, is still read to its end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

std::expected<std::string, int> read_file(const fs::path& p) {
  auto fd = open_read(p);
  if (!fd) return std::unexpected(fd.error());
  return read_all(fd->get());
}

int copy_fd(int in, int out, const fs::path& out_path) {
  // Most copies are small files: a buffer of the file's size (one byte more, so the end is seen
  // in one read), 256 KiB at most, and left unfilled.
  constexpr std::size_t kMaxBuffer = 256 * 1024;
  std::size_t size = kMaxBuffer;
  struct stat st;
  if (::fstat(in, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0)
    size = std::min(kMaxBuffer, static_cast<std::size_t>(st.st_size) + 1);
  const auto buf = std::make_unique_for_overwrite<char[]>(size);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int e = write_all(out, std::string_view(buf.get(), static_cast<size_t>(n)), {}, out_path))
      return e;
  }
}

int stat_path(const fs::path& p, struct stat& st) {
  return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
}

int lstat_path(const fs::path& p, struct stat& st) {
  return ::lstat(p.c_str(), &st) == 0 ? 0 : errno;
}

// Follows links, so a dangling link answers false, as does any other stat failure, such as a
// folder that may not be searched.
bool exists(const fs::path& p) {
  struct stat st;
  return stat_path(p, st) == 0;
}

fs::path parent_or_dot(const fs::path& p) {
  fs::path parent = p.parent_path();
  // "notes.txt" has an empty parent, and opening an empty path fails with ENOENT; "." names the
  // same folder.
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace zorv::fsutil::internal
