/*
 * Reads files through raw POSIX calls, turning errno into thrown AppErrors, and forwards id checks
 * and path text to the workspace and text modules.
 */
#include "registry/internal/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/text.hpp"
#include "store/account_archive.hpp"
#include "workspace/paths.hpp"

namespace zorv::registry::internal {


std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw AppError::from_errno(errno);
  }
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved before the descriptor is released.
      const int err = errno;
      ::close(fd);
      throw AppError::from_errno(err);
    }
    // Zero means end of file, so an empty file yields an empty string, not nullopt.
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

fs::path activity_dir() { return fsutil::data_root() / "activity"; }

// Unqualified, this call would resolve to itself and recurse.
void check_store_id(std::string_view id) { workspace::check_store_id(id); }

std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

AppError invalid_data(std::string text) {
  return AppError::io(IoKind::InvalidData, std::move(text));
}

}  // namespace zorv::registry::internal
