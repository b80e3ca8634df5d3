#include "explore_vault/vault_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "explore_vault/store.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"

namespace zorv::explore {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImageFolders[] = {"originals", "packs"};

std::atomic<bool> g_force_walk{false};

// The components of `path` after `root`'s, or nothing when `root` is no prefix of it.
std::optional<std::vector<std::string>> components_after(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::vector<std::string> out;
  for (; p != path.end(); ++p) out.push_back(p->native());
  return out;
}

// Opens `rest` (relative, no "." or "..") beneath the open folder `dir` without following a link
// at any component. `flags` are the flags of the last component's open.
Fd open_beneath(int dir, const fs::path& rest, int flags) {
  if (!g_force_walk.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dir, rest.c_str(), &how, sizeof how);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      if (errno == EINTR || errno == EAGAIN) continue;
      // A kernel (or a sandbox's filter) without openat2 answers ENOSYS or EPERM: walk instead.
      if (errno != ENOSYS && errno != EPERM) return Fd();
      break;
    }
  }
  Fd current;
  int at = dir;
  auto part = rest.begin();
  while (part != rest.end()) {
    const fs::path& name = *part;
    const bool last = std::next(part) == rest.end();
    const int f = last ? flags : (O_RDONLY | O_DIRECTORY);
    Fd next(::openat(at, name.c_str(), f | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fd();
    current = std::move(next);
    at = current.get();
    ++part;
  }
  return current;
}

const auto& files_log() {
  static const auto l = log::logger("zorv_lib::explore_vault");
  return l;
}

// The folders whose files the vault deletes when no item names them.
constexpr std::string_view kCopyFolders[] = {"originals", "mirror"};

// Where `text` lies below one of `folders` of the explore root (vault_place's rules).
std::optional<VaultPlace> place_among(std::string_view text, std::span<const std::string_view> folders);

// The key of the stored copy an item's path names, in the vault folders of any root.
std::optional<std::string> named_key(std::string_view path) {
  auto place = place_in_any_root(path);
  if (!place) return std::nullopt;
  return place_key(*place);
}

// The key of a copy of this root that `path` names: in "originals" or "mirror", the path
// relative or inside this root.
std::optional<std::string> own_copy_key(std::string_view path) {
  auto place = place_among(path, kCopyFolders);
  if (!place) return std::nullopt;
  return place_key(*place);
}

// The key of an item's mirror copy: "mirror/" and the name its mirror key gives.
std::optional<std::string> mirror_key_of(const ExploreItem& item) {
  static constexpr std::string_view kPrefix = "local-mirror://";
  if (!item.mirror_key || !item.mirror_key->starts_with(kPrefix)) return std::nullopt;
  const std::string name = item.mirror_key->substr(kPrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
  return "mirror/" + name;
}

using Named = std::set<std::string>;

Named named_by(const ExploreVault& vault) {
  Named out;
  for (const ExploreItem& item : vault.items) {
    if (auto key = named_key(item.path)) out.insert(std::move(*key));
    if (item.thumb_path) {
      if (auto key = named_key(*item.thumb_path)) out.insert(std::move(*key));
    }
    if (auto key = mirror_key_of(item)) out.insert(std::move(*key));
  }
  return out;
}

// The vault folder `folder` of the explore root, opened without following a link at its own name.
Fd open_folder(std::string_view folder) {
  const fs::path root = explore_root();
  Fd r(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!r) return Fd();
  const std::string name(folder);
  return Fd(::openat(r.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<VaultPlace> place_among(std::string_view text, std::span<const std::string_view> folders) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path path{std::string(text)};
  std::vector<std::string> parts;
  if (path.is_absolute()) {
    // The root named without creating its folders: this runs for every item of a commit.
    auto after = components_after(fsutil::data_root() / "explore", path);
    if (!after) return std::nullopt;
    parts = std::move(*after);
  } else {
    for (const fs::path& p : path) parts.push_back(p.native());
  }
  if (parts.size() < 2) return std::nullopt;
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == "..") return std::nullopt;
  }
  for (const std::string_view folder : folders) {
    if (parts[0] != folder) continue;
    fs::path rest;
    for (std::size_t i = 1; i < parts.size(); ++i) rest /= parts[i];
    return VaultPlace{folder, std::move(rest)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<VaultPlace> vault_place(std::string_view text) { return place_among(text, kImageFolders); }

std::optional<VaultPlace> place_in_any_root(std::string_view text) {
  static constexpr std::string_view kAllFolders[] = {"originals", "mirror", "packs"};
  if (auto here = place_among(text, kAllFolders)) return here;
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path path{std::string(text)};
  if (!path.is_absolute()) return std::nullopt;
  std::vector<std::string> parts;
  for (const fs::path& p : path) parts.push_back(p.native());
  // The last "explore" that a vault folder follows: an explore root's own name, whatever lies
  // above it (a folder named "explore" higher up is part of the root's path).
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] != "explore" || i + 2 >= parts.size()) continue;
    const auto folder = std::find(std::begin(kAllFolders), std::end(kAllFolders), parts[i + 1]);
    if (folder == std::end(kAllFolders)) continue;
    fs::path rest;
    for (std::size_t k = i + 2; k < parts.size(); ++k) {
      if (parts[k].empty() || parts[k] == "." || parts[k] == "..") return std::nullopt;
      rest /= parts[k];
    }
    return VaultPlace{*folder, std::move(rest)};
  }
  return std::nullopt;
}

std::string place_key(const VaultPlace& place) {
  return std::string(place.folder) + "/" + place.rest.generic_string();
}

std::optional<VaultFile> open_vault_image(std::string_view path) {
  auto place = vault_place(path);
  if (!place) return std::nullopt;
  const Fd folder = open_folder(place->folder);
  if (!folder) return std::nullopt;
  Fd fd = open_beneath(folder.get(), place->rest, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  VaultFile out;
  out.fd = std::move(fd);
  out.path = explore_root() / std::string(place->folder) / place->rest;
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

bool remove_stored_copy(std::string_view path) {
  auto place = place_among(path, kCopyFolders);
  if (!place) return false;
  Fd folder = open_folder(place->folder);
  if (!folder) return false;
  const fs::path parent = place->rest.parent_path();
  Fd holder = parent.empty() ? std::move(folder) : open_beneath(folder.get(), parent, O_RDONLY | O_DIRECTORY);
  if (!holder) return false;
  const std::string name = place->rest.filename().native();
  struct stat st {};
  if (::fstatat(holder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  const fs::path shown = explore_root() / std::string(place->folder) / place->rest;
  if (failpoint::on_step(failpoint::Step::Remove, shown.native()) != 0) return false;
  if (::unlinkat(holder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return false;
  // The removal is flushed so that a later start does not find the file again once the journal
  // no longer lists it; a failed flush may leave it behind, named by no item and kept.
  if (failpoint::on_step(failpoint::Step::SyncDir, shown.parent_path().native()) == 0 &&
      !failpoint::flush_skipped()) {
    (void)::fsync(holder.get());
  }
  return true;
}

std::vector<std::string> copies_left_unnamed(const ExploreVault& stored, const ExploreVault& next) {
  return copies_left_unnamed(std::span<const ExploreItem>(stored.items), next);
}

std::vector<std::string> copies_left_unnamed(std::span<const ExploreItem> stored, const ExploreVault& next) {
  if (stored.empty()) return {};
  const Named named = named_by(next);
  std::set<std::string> hashes;
  for (const ExploreItem& item : next.items) {
    if (item.content_hash) hashes.insert(*item.content_hash);
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const ExploreItem& item : stored) {
    if (item.content_hash && !hashes.contains(*item.content_hash)) {
      // Only a copy of this root is the dropped item's to take along: a path into another root
      // (an item merged from elsewhere, one a start could not place here) names no file here.
      if (auto key = own_copy_key(item.path);
          key && key->starts_with("originals/") && !named.contains(*key) && seen.insert(*key).second) {
        out.push_back(std::move(*key));
      }
    }
    if (auto key = mirror_key_of(item); key && !named.contains(*key) && seen.insert(*key).second) {
      out.push_back(std::move(*key));
    }
  }
  return out;
}

std::vector<std::string> copies_named_by_none(const ExploreVault& vault, std::span<const std::string> paths) {
  std::vector<std::string> out;
  if (paths.empty()) return out;
  const Named named = named_by(vault);
  for (const std::string& path : paths) {
    const auto key = own_copy_key(path);
    if (!key || !named.contains(*key)) out.push_back(path);
  }
  return out;
}

std::vector<std::string> delete_unnamed(const ExploreVault& vault, std::span<const std::string> paths) {
  std::vector<std::string> failed;
  if (paths.empty()) return failed;
  const Named named = named_by(vault);
  for (const std::string& path : paths) {
    const auto key = own_copy_key(path);
    if (!key || named.contains(*key)) continue;
    if (!remove_stored_copy(path)) {
      files_log()->warn("explore: a copy no item names could not be deleted: {}", text::debug_quote_bytes(path));
      failed.push_back(path);
    }
  }
  return failed;
}

void force_component_walk_for_testing(bool on) { g_force_walk.store(on, std::memory_order_relaxed); }

}  // namespace zorv::explore
