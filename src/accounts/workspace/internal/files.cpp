/*
 * Thin wrappers over POSIX file calls that return failures as AppError through os_error. Metadata
 * from a path and from an open descriptor both go through meta_of, so the same file state gives
 * the same cache key input.
 */
#include "store/fsutil.hpp"
#include "workspace/internal/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorv::workspace::internal {

AppError os_error(int err) { return AppError::from_errno(err); }
AppError os_error(const std::error_code& ec) { return AppError::from_error_code(ec); }

FileMeta meta_of(const struct stat& st) {
  FileMeta m;
  m.size = static_cast<std::uint64_t>(st.st_size);
  // A negative time would wrap to a huge unsigned value, so it stays unset. Otherwise 2 s and 5 ns
  // become 2000000005.
  if (st.st_mtim.tv_sec >= 0) {
    m.mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
                 static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  return m;
}

std::expected<FileMeta, AppError> file_meta(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  return meta_of(st);
}

bool anything_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Every stat failure counts as absent, a forbidden parent folder included.
bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::expected<std::string, AppError> read_fd(int fd) {
  std::string out;
  struct stat st {};
  // The size is just a reservation hint; the loop reads until end of file, so a file that grew is
  // still read on.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone, but needs a seekable file: a pipe ends in an
    // error.
    ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

std::expected<std::string, AppError> read_file(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  return read_fd(fd.get());
}

std::expected<void, AppError> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

}  // namespace zorv::workspace::internal

namespace zorv::workspace::internal {

std::expected<void, AppError> write_plain(const fs::path& p, std::string_view bytes) {
  // Mode 0600 applies when the file is created; an existing one keeps its mode.
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as EIO instead of looping forever.
    // Bytes already written stay in the file.
    if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace zorv::workspace::internal
