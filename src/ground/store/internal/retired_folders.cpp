/*
 * Lists the entry names of a folder and renames a whole folder out of the way; both functions keep
 * nothing between calls and leave the handling of a failure to the caller.
 */
#include "store/internal/retired_folders.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "store/internal/fs_posix.hpp"

namespace zorv::fsutil::internal {

namespace fs = std::filesystem;

std::vector<std::string> folder_names(const fs::path& dir, int* error) {
  if (error) *error = 0;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  } else if (errno != ENOENT && error) {
    *error = errno;
  }
  return names;
}

bool move_aside(const fs::path& dir, const fs::path& root, std::string_view prefix,
                std::string& error) {
  // mkdtemp writes its unique letters over the X's in place, so `retired` holds the real name once
  // it returns.
  std::string retired = (root / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(retired.data()) == nullptr) {
    error = os_error_text(errno);
    return false;
  }
  if (const int err = rename_path(dir, retired); err != 0) {
    // The empty folder from mkdtemp is taken away again below, or a failed rename would leave it
    // behind.
    error = os_error_text(err);
    ::rmdir(retired.c_str());
    return false;
  }
  return true;
}

}  // namespace zorv::fsutil::internal
