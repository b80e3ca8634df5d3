// A file written step by step.
#include "store/fsutil_file.hpp"

#include <fcntl.h>

#include <cerrno>

#include "store/internal/fs_posix.hpp"

namespace zorv::fsutil {

std::expected<Fd, AppError> create_new_file(const fs::path& path, mode_t mode) {
  auto fd = internal::create_exclusive(path, mode);
  // The internal helpers answer a bare errno; it becomes an AppError here, at the public boundary.
  if (!fd) return std::unexpected(internal::os_error(fd.error()));
  // `*fd` is an lvalue inside a different expected type, so without the move this return would ask
  // for a copy of the descriptor.
  return std::move(*fd);
}

std::expected<Fd, AppError> open_for_reading(const fs::path& path) {
  auto fd = internal::open_read(path);
  if (!fd) return std::unexpected(internal::os_error(fd.error()));
  return std::move(*fd);
}

Status write_whole(const Fd& fd, std::string_view bytes, const fs::path& path) {
  // Zero means success. The empty third argument is the suffix, where the JSON-lines append passes
  // its newline.
  if (int e = internal::write_all(fd.get(), bytes, {}, path)) {
    return std::unexpected(internal::os_error(e));
  }
  return {};
}

Status sync_file(const Fd& fd, const fs::path& path) {
  if (int e = internal::sync_file(fd.get(), path)) return std::unexpected(internal::os_error(e));
  return {};
}

Status sync_directory(const fs::path& dir) {
  if (int e = internal::sync_dir(dir)) return std::unexpected(internal::os_error(e));
  return {};
}

}  // namespace zorv::fsutil
