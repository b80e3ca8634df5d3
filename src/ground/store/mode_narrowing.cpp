#include "store/mode_narrowing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "store/fsutil.hpp"

namespace zorv::fsutil {

namespace {

// Far deeper than any store nests its folders; one descriptor is open per level.
constexpr int kMaxDepth = 128;

struct Walk {
  const CancelToken& stop;
  ModeNarrowing& out;
  bool cut_short = false;
};

// Gives the open entry its owner's bits alone; true when that changed its mode.
bool narrowed(int fd, const struct stat& st) {
  if ((st.st_mode & 077) == 0) return false;
  return ::fchmod(fd, st.st_mode & 0700) == 0;
}

void narrow_entries(int dir_fd, Walk& walk, int depth);

// One entry of the open folder: a file or folder opened by its name without following a link,
// then narrowed through the open descriptor, so a name swapped for a link meanwhile changes
// nothing outside.
void narrow_entry(int dir_fd, const char* name, Walk& walk, int depth) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const bool folder = S_ISDIR(st.st_mode);
  if (!folder && !S_ISREG(st.st_mode)) return;
  if (!folder && (st.st_mode & 077) == 0) return;  // the usual case: nothing to open
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
  Fd fd(::openat(dir_fd, name, flags));
  if (!fd) return;
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) return;
  if (narrowed(fd.get(), opened)) ++(folder ? walk.out.folders : walk.out.files);
  if (folder && depth < kMaxDepth) narrow_entries(fd.get(), walk, depth + 1);
}

void narrow_entries(int dir_fd, Walk& walk, int depth) {
  if (walk.stop.is_cancelled()) {
    walk.cut_short = true;
    return;
  }
  const int listing = ::dup(dir_fd);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    if (walk.cut_short) return;
    narrow_entry(dir_fd, name.c_str(), walk, depth);
  }
}

}  // namespace

ModeNarrowing narrow_data_root_modes_once(const fs::path& root, const CancelToken& stop) {
  ModeNarrowing out;
  const fs::path mark = root / std::string(kRepairMarksDir) / std::string(kPrivateModesMark);
  struct stat st {};
  if (::lstat(mark.c_str(), &st) == 0) return out;
  out.ran = true;
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return out;
  if (::fstat(top.get(), &st) == 0 && narrowed(top.get(), st)) ++out.folders;
  Walk walk{stop, out};
  narrow_entries(top.get(), walk, 0);
  if (walk.cut_short) return out;
  if (auto marked = write_marker(mark, "1\n"); !marked) {
    log::logger("fsutil")->warn("the mark of the narrowed modes was not written: {}", marked.error().message());
    return out;
  }
  out.finished = true;
  return out;
}

}  // namespace zorv::fsutil
