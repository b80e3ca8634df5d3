/*
 * Small file helpers that report failures as values: a plain errno from read_file, an AppError
 * from ensure_dir.
 */
#include "usage/internal/files.hpp"

#include "core/fd.hpp"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.hpp"
#include "store/fsutil.hpp"

namespace zorv::usage::internal {

std::shared_ptr<spdlog::logger> telemetry_log() {
  static const auto logger = log::logger("zorv_lib::telemetry");
  return logger;
}

namespace {

using zorv::Fd;

}  // namespace

std::expected<std::string, int> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // Opening a folder read-only succeeds, so it is turned away here, before any read.
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  std::string out;
  // The size is only a hint for the allocation: the loop reads until end of file, so a file that
  // grows meanwhile or reports size 0 is still read.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, AppError> ensure_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) return std::unexpected(AppError::from_error_code(ec));
  return {};
}

// An empty line is blank; a form feed or any other byte counts as content.
bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace zorv::usage::internal
