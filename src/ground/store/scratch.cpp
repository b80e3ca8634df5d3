/*
 * Makes uniquely named folders for temporary work, ties them to a move-only owner, and clears
 * leftovers at start-up. Run-time and start-up removal share remove_scratch_entry, which answers
 * with an errno value, 0 meaning success. The two start-up parts are joined only by a name prefix:
 * retire_scratch_area renames the area under it, and remove_retired_scratch finds folders by it,
 * with no other state passed between them.
 */
#include "store/scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "store/internal/fs_posix.hpp"
#include "store/internal/retired_folders.hpp"

namespace zorv::fsutil {

namespace {

std::shared_ptr<spdlog::logger> scratch_log() { return log::logger("fsutil"); }

// An Io error of `err` whose text names what failed.
AppError scratch_io_error(int err, const std::string& what) {
  return AppError(app_error::Io{io_kind_from_errno(err), err, what + ": " + os_error_text(err)});
}

AppError scratch_removal_error(const fs::path& p, int err) {
  return scratch_io_error(err, "cannot remove the scratch folder " + p.string());
}

// Removes `p` (a folder tree or a single entry), never following a link.
int remove_scratch_entry(const fs::path& p) {
  struct stat st;
  // The entry itself is examined, so a link to a folder takes the unlink branch and its target
  // stays. An entry already gone counts as removed.
  if (internal::lstat_path(p, st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    const int err = internal::remove_tree(p);
    return err == ENOENT ? 0 : err;
  }
  const int err = internal::unlink_path(p);
  return err == ENOENT ? 0 : err;
}

fs::path scratch_area_of(const fs::path& root) { return root / std::string(kScratchDir); }

}  // namespace

fs::path scratch_root() {
  const fs::path area = scratch_area_of(data_root());
  // Other mkdir failures are not reported here: when the area is missing, mkdtemp in
  // make_scratch_dir fails and gives the error.
  if (::mkdir(area.c_str(), 0700) != 0 && errno == EEXIST) harden_dir_permissions(area);
  return area;
}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  // Without this check a self-move would delete the folder still in use.
  if (this != &other) {
    (void)remove();
    path_ = std::move(other.path_);
    // A moved-from path may keep its text, and the destructor of `other` would then delete the
    // folder now owned here.
    other.path_.clear();
  }
  return *this;
}

ScratchDir::~ScratchDir() { (void)remove(); }

Status ScratchDir::remove() {
  if (path_.empty()) return {};
  // The member is emptied before the removal, so a later call or the destructor returns early,
  // even after a failure.
  const fs::path p = std::move(path_);
  path_.clear();
  if (const int err = remove_scratch_entry(p); err != 0) {
    AppError e = scratch_removal_error(p, err);
    scratch_log()->error("{}; the next start removes it", e.message());
    return std::unexpected(std::move(e));
  }
  return {};
}

std::expected<ScratchDir, AppError> make_scratch_dir(std::string_view kind) {
  const fs::path area = scratch_root();
  // mkdtemp replaces the six X in place, so the string must be writable and afterwards holds the
  // real path.
  std::string pattern = (area / (std::string(kind) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    const int err = errno;
    return std::unexpected(scratch_io_error(err, "cannot create a scratch folder in " + area.string()));
  }
  return ScratchDir(fs::path(pattern));
}

ScratchDir new_scratch_dir(std::string_view kind) {
  auto dir = make_scratch_dir(kind);
  if (!dir) throw std::move(dir.error());
  return std::move(*dir);
}

namespace {

constexpr std::string_view kRetiredPrefix = ".scratch-retired-";

std::vector<std::string> entries_of(const fs::path& dir) {
  int err = 0;
  std::vector<std::string> names = internal::folder_names(dir, &err);
  if (err != 0) scratch_log()->error("cannot list {}: {}", dir.string(), os_error_text(err));
  return names;
}

}  // namespace

bool retire_scratch_area(const fs::path& root) {
  const fs::path area = scratch_area_of(root);
  if (entries_of(area).empty()) return false;
  std::string error;
  if (!internal::move_aside(area, root, kRetiredPrefix, error)) {
    scratch_log()->error("cannot move the scratch area {} aside: {}", area.string(), error);
    return false;
  }
  return true;
}

ScratchSweep remove_retired_scratch(const fs::path& root, const CancelToken& stop) {
  ScratchSweep out;
  for (const std::string& name : entries_of(root)) {
    if (!name.starts_with(kRetiredPrefix)) continue;
    const fs::path retired = root / name;
    for (const std::string& entry : entries_of(retired)) {
      // Stopping returns the counts so far; what remains keeps its prefixed folder, where a later
      // call finds it.
      if (stop.is_cancelled()) return out;
      const fs::path p = retired / entry;
      if (const int err = remove_scratch_entry(p); err != 0) {
        ++out.failed;
        scratch_log()->error("{}; the next start tries again", scratch_removal_error(p, err).message());
      } else {
        ++out.removed;
      }
    }
    // ENOTEMPTY follows from an entry that could not be removed, which is already logged above.
    if (const int err = internal::rmdir_path(retired); err != 0 && err != ENOENT && err != ENOTEMPTY)
      scratch_log()->error("{}; the next start tries again", scratch_removal_error(retired, err).message());
  }
  if (out.removed > 0) scratch_log()->info("removed {} scratch folders left by an earlier process", out.removed);
  return out;
}

ScratchSweep sweep_scratch_area(const fs::path& root) {
  (void)retire_scratch_area(root);
  return remove_retired_scratch(root);
}

}  // namespace zorv::fsutil
