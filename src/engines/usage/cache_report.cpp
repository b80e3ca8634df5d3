/*
 * Measures the disposable files under the data root and empties the partial folders of its direct
 * entries. Measuring goes from get_cache_info through scan_dir to the recursive walk, which adds
 * to one ScanTotals. Clearing takes a separate route: clear_cache holds open descriptors and
 * remove_tree_at deletes names relative to them. Both skip what they cannot read, so a result may
 * be partial.
 */
#include "usage/cache_report.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "store/fsutil.hpp"

namespace zorv::usage {
namespace {

namespace fs = std::filesystem;

using FolderId = std::pair<dev_t, ino_t>;

// on_path holds the device and inode of each folder between the start and the current one. The
// pair identifies a folder whatever path led to it.
void walk(const fs::path& dir, std::set<FolderId>& on_path, ScanTotals& totals) {
  struct stat self {};
  if (::stat(dir.c_str(), &self) != 0) return;
  const FolderId id{self.st_dev, self.st_ino};
  if (!on_path.insert(id).second) return;  // a link back to a folder being walked
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;  // broken links and the like
    if (S_ISDIR(st.st_mode)) {
      walk(p, on_path, totals);
    } else if (S_ISREG(st.st_mode)) {
      if (!is_cache_file_name(p.filename().native())) continue;
      struct stat own {};
      // The type came from stat, which follows links, but the size is that of the entry itself, so
      // a link to a large file adds only the link's own size.
      if (::lstat(p.c_str(), &own) != 0) continue;
      totals.files += 1;
      totals.bytes += static_cast<std::uint64_t>(own.st_size);
    }
  }
  // Leaving the folder frees its id, so a folder reached by two separate routes is walked, and
  // counted, once for each.
  on_path.erase(id);
}

constexpr const char* kPartial = ".partial";

// Removes `name` inside the folder `parent_fd`: a link or file as itself, a folder with
// everything below it. Failures are ignored.
void remove_tree_at(int parent_fd, const char* name) {
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parent_fd, name, 0);
    return;
  }
  // O_NOFOLLOW makes the open fail if the folder was replaced by a link after the check above.
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns fd, and closedir closes it. The recursion uses fd, so it has to
  // finish before that.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  // Names are gathered first, because deleting while readdir is running may change which entries
  // it still returns.
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& n : names) remove_tree_at(fd, n.c_str());
  ::closedir(d);
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

}  // namespace

bool is_cache_file_name(std::string_view name) {
  // File names are raw bytes on disk; one that is not UTF-8 is never counted, even if it begins
  // with a dot.
  if (!text::is_valid_utf8(name)) return false;
  return name.starts_with('.') || name.ends_with(".bak") ||
         name.find(".partial") != std::string_view::npos ||
         name.find(".telemetry") != std::string_view::npos;
}

ScanTotals scan_dir(const fs::path& dir) {
  ScanTotals totals;
  std::set<FolderId> on_path;
  walk(dir, on_path, totals);
  return totals;
}

CacheInfo get_cache_info() {
  const fs::path root = fsutil::data_root_location();
  ScanTotals totals;
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) totals = scan_dir(root);
  // Multiplying by 2^-20 turns bytes into MiB: 1572864 bytes give 1.5.
  return CacheInfo{totals.files, std::ldexp(static_cast<double>(totals.bytes), -20)};
}

void clear_cache() {
  const fs::path root = fsutil::data_root_location();
  DIR* d = ::opendir(root.c_str());
  if (!d) return;
  const int root_fd = ::dirfd(d);
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    // Everything below works relative to descriptors opened without following links, so a link
    // (or one swapped in meanwhile) never leads the deletion out of the data root.
    const int entry_fd =
        ::openat(root_fd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Plain files and links in the data root end here, since the open accepts only real folders.
    if (entry_fd < 0) continue;
    struct stat st {};
    // The folder is made again only where the name existed, so entries without one do not gain it.
    if (::fstatat(entry_fd, kPartial, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      remove_tree_at(entry_fd, kPartial);
      ::mkdirat(entry_fd, kPartial, 0777);
    }
    ::close(entry_fd);
  }
  ::closedir(d);
}

}  // namespace zorv::usage
