/*
 * Maps a regular file read-only and ties the mapping's lifetime to one object. open() checks the
 * file through the descriptor it already holds, then hands address and length to a MappedFile;
 * moves pass that pair on and leave the source empty, so a single owner unmaps it.
 */
#include "store/fsutil_mapped.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/fd.hpp"

namespace zorv::fsutil {

namespace {

AppError map_error(int err, std::string_view what, const std::filesystem::path& path) {
  return AppError(app_error::Io{io_kind_from_errno(err), err,
                                std::string(what) + " " + path.string() + ": " + os_error_text(err)});
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // A self-move must skip unmap(), or the object would lose its own mapping.
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() noexcept {
  if (data_ && size_ > 0) ::munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

std::expected<MappedFile, AppError> MappedFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO placed at the path must not hang the open; it is refused below.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(map_error(errno, "cannot open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(map_error(errno, "cannot read the metadata of", path));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(AppError(app_error::Io{IoKind::InvalidInput, 0, "not a regular file: " + path.string()}));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap rejects a zero length with EINVAL, so an empty file answers the default object, which
  // unmap() has nothing to release for.
  if (size == 0) return MappedFile();
  // The mapping stays valid after the descriptor is closed, so fd need not outlive this call.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return std::unexpected(map_error(errno, "cannot map", path));
  return MappedFile(static_cast<const std::byte*>(p), size);
}

}  // namespace zorv::fsutil
