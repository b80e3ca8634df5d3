/*
 * Opens one named file inside a folder and later reads it whole from the same descriptor.
 * open_folder_file checks the name, canonicalises the folder and leaves the opening to
 * open_admitted; read_folder_file relies on the size recorded then.
 */
#include "workspace/folder_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "workspace/internal/admission.hpp"
#include "workspace/internal/files.hpp"

namespace zorv::workspace {

std::expected<FolderFile, AppError> open_folder_file(const std::filesystem::path& folder,
                                                     std::string_view name) {
  // A slash or a dot name could lead the joined path out of the folder, and a NUL would cut the
  // name short in a system call.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(internal::outside_roots());
  }
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(internal::os_error(ec));
  auto opened = internal::open_admitted(canonical / std::string(name));
  if (!opened) return std::unexpected(std::move(opened.error()));
  FolderFile out;
  out.size = static_cast<std::uint64_t>(opened->st.st_size);
  out.fd = std::move(opened->fd);
  return out;
}

std::expected<std::string, AppError> read_folder_file(const FolderFile& file) {
  std::string bytes(file.size, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // pread takes its own offset and leaves the descriptor's position alone, so the same
    // FolderFile can be read again.
    const ssize_t n = ::pread(file.fd.get(), bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(internal::os_error(errno));
    }
    // End of file before the recorded size means the file shrank after it was opened.
    if (n == 0) return std::unexpected(internal::os_error(EIO));
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace zorv::workspace
