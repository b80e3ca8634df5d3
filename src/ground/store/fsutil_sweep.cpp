// The sweep of the folders stores write into: write temporaries and extra backups that killed
// processes left behind.
#include "store/fsutil_upkeep.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/account_archive.hpp"
#include "store/internal/fs_posix.hpp"

namespace zorv::fsutil {

namespace {

// The folders a chat context writes into, below the context's own folder: also a look's saves
// (directions) and each carousel export's own folder (exports/*).
constexpr std::array<std::string_view, 12> kContextFolders = {
    "",       "chats",  "chats/.thread-tombstones", "chats/.tombstones/*", "images",
    "images/*", "chat-images", ".partial", ".tags", "exports", "exports/*", "directions",
};
// The folders of chat contexts: the home of the installation and of each organisation,
// projects, clients and talent, and project folders of the older layout in the data root.
constexpr std::array<std::string_view, 5> kContextRoots = {"*", "home", "home/*", "projects/*",
                                                           "clients/*"};
// Every other folder written into: the data root, its stores one level down, and the deeper
// folders of the stores that have them (a brain entity's revision history per store and its
// brain-sync journals, the explore vault's stored images, its mirror and its sample packs), and the media cache of each organisation with its media-id records
// (under the cache root, which an isolated data root keeps in ".cache-root").
constexpr std::array<std::string_view, 21> kStoreFolders = {
    "", "*", ".secrets/*", ".cache/*", "activity/*", "activity/chat-deferred/*", "explore/originals",
    "explore/mirror", "explore/packs/*",
    "activity/sync-parked/*", "orgs/*",
    "trash/*", "clients/*/.memory-history/*", "clients/*/.brain-sync-pending", "clients/*/documents",
    "clients/*/documents/.doc-text", "clients/*/documents/.media-ids", "media-cache/*",
    "media-cache/*/.media-ids", ".cache-root/media-cache/*", ".cache-root/media-cache/*/.media-ids",
};

std::vector<std::string> make_write_folders() {
  std::set<std::string> out(kStoreFolders.begin(), kStoreFolders.end());
  for (std::string_view root : kContextRoots) {
    for (std::string_view sub : kContextFolders) {
      out.insert(sub.empty() ? std::string(root) : std::string(root) + "/" + std::string(sub));
    }
  }
  return {out.begin(), out.end()};
}

// The shape of save_with_backup's stamp, "%Y%m%dT%H%M%S%3f" (a rotated log segment's name goes
// on with "-<hex>").
bool is_backup_stamp(std::string_view stamp) {
  constexpr std::size_t kLength = 18;
  constexpr std::size_t kT = 8;
  if (stamp.size() != kLength) return false;
  for (std::size_t i = 0; i < kLength; ++i) {
    const char c = stamp[i];
    if (i == kT ? c != 'T' : (c < '0' || c > '9')) return false;
  }
  return true;
}

bool kept_whole(std::string_view name) {
  return name == kAccountArchiveDir || name == kQuarantineDir;
}

// The names in `dir` (without "." and ".."); nothing when it cannot be listed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

bool is_real_dir(const fs::path& p) {
  struct stat st;
  return internal::lstat_path(p, st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const fs::path& p, struct stat& st) {
  return internal::lstat_path(p, st) == 0 && S_ISREG(st.st_mode);
}

// What a sweep may remove: at start-up every leftover; while the process serves commands only
// files older than its start, and nothing once it is asked to stop.
struct Bounds {
  std::optional<std::chrono::nanoseconds> since;  // since the epoch
  const CancelToken* stop = nullptr;
  bool stopped() const { return stop && stop->is_cancelled(); }
  bool too_young(const struct stat& st) const {
    return since && std::chrono::seconds(st.st_mtim.tv_sec) +
                            std::chrono::nanoseconds(st.st_mtim.tv_nsec) >=
                        *since;
  }
};

// "<stem>.<8 hex>.tmp.<ext>": what ffmpeg writes in a video cache before the rename into place
// (video::tmp_in).
bool is_derivative_temp(std::string_view name) {
  const std::size_t tmp = name.rfind(".tmp.");
  if (tmp == std::string_view::npos || tmp < 10 || tmp + 5 >= name.size()) return false;
  const std::string_view digits = name.substr(tmp - 8, 8);
  return name[tmp - 9] == '.' && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::uint32_t remove_temporaries(const fs::path& dir, const Bounds& bounds, bool video_cache) {
  std::uint32_t removed = 0;
  for (const std::string& name : names_in(dir)) {
    const bool derivative = video_cache && is_derivative_temp(name);
    if (!derivative && !is_atomic_write_temp(name)) continue;
    const fs::path p = dir / name;
    struct stat st;
    // Only what write_atomic itself makes (a regular file of that name with mode 0600), or a
    // video cache's temporary, whatever mode ffmpeg gave it.
    if (!is_regular(p, st) || (!derivative && (st.st_mode & 07777) != 0600) || bounds.too_young(st)) continue;
    if (internal::unlink_path(p) == 0) ++removed;
  }
  return removed;
}

std::uint32_t trim_backups(const fs::path& dir, const Bounds& bounds) {
  // Document name -> its backups' names; the stamp sorts them by age.
  std::map<std::string, std::vector<std::string>> backups;
  for (std::string& name : names_in(dir)) {
    const std::size_t at = name.rfind(kBackupInfix);
    if (at == std::string::npos || at == 0) continue;
    if (!is_backup_stamp(std::string_view(name).substr(at + kBackupInfix.size()))) continue;
    std::string document = name.substr(0, at);
    backups[std::move(document)].push_back(std::move(name));
  }
  std::uint32_t removed = 0;
  for (auto& [document, names] : backups) {
    if (names.size() <= kBackupsKept) continue;
    std::sort(names.begin(), names.end(), std::greater<>());
    for (std::size_t i = kBackupsKept; i < names.size(); ++i) {
      struct stat st;
      const fs::path p = dir / names[i];
      if (is_regular(p, st) && !bounds.too_young(st) && internal::unlink_path(p) == 0) ++removed;
    }
  }
  return removed;
}

// The folders below `root` that `pattern` names (segments split on "/"; "*" any one folder
// name but those kept whole), never through a symbolic link.
void expand(const fs::path& at, std::string_view pattern, std::set<fs::path>& out,
            const Bounds& bounds) {
  if (pattern.empty()) {
    if (is_real_dir(at)) out.insert(at);
    return;
  }
  const std::size_t slash = pattern.find('/');
  const std::string_view head = pattern.substr(0, slash);
  const std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : pattern.substr(slash + 1);
  if (head != "*") {
    const fs::path next = at / std::string(head);
    if (is_real_dir(next)) expand(next, rest, out, bounds);
    return;
  }
  for (const std::string& name : names_in(at)) {
    if (bounds.stopped()) return;
    if (kept_whole(name)) continue;
    const fs::path next = at / name;
    if (is_real_dir(next)) expand(next, rest, out, bounds);
  }
}

WriteFolderSweep sweep(const fs::path& root, const Bounds& bounds) {
  std::set<fs::path> folders;
  for (const std::string& pattern : write_folders()) expand(root, pattern, folders, bounds);
  WriteFolderSweep out;
  for (const fs::path& dir : folders) {
    if (bounds.stopped()) break;
    const fs::path name = dir.filename();
    const bool video_cache = dir.parent_path().filename() == ".cache" &&
                             (name == "video-posters" || name == "video-proxies");
    out.temporaries += remove_temporaries(dir, bounds, video_cache);
    out.backups += trim_backups(dir, bounds);
  }
  return out;
}

}  // namespace

const std::vector<std::string>& write_folders() {
  static const std::vector<std::string> folders = make_write_folders();
  return folders;
}

std::uint32_t remove_stale_write_temporaries(const fs::path& dir) {
  return remove_temporaries(dir, Bounds{}, false);
}

std::uint32_t trim_extra_backups(const fs::path& dir) { return trim_backups(dir, Bounds{}); }

WriteFolderSweep sweep_write_folders(const fs::path& root) { return sweep(root, Bounds{}); }

WriteFolderSweep sweep_write_folders_while_serving(const fs::path& root,
                                                   std::chrono::system_clock::time_point since,
                                                   const CancelToken& stop) {
  // File times come from the kernel's coarse clock, which may trail the process's own clock by
  // a tick: a file this process created just after `since` can carry an earlier time. Sparing
  // what is a little older as well costs only a later sweep of it.
  constexpr std::chrono::seconds kFileClockSlack{2};
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      (since - kFileClockSlack).time_since_epoch());
  return sweep(root, Bounds{since_epoch, &stop});
}

}  // namespace zorv::fsutil
