#include "explore_vault/vault_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "explore_vault/store.hpp"
#include "store/failpoint.hpp"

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

// The vault folder `folder` of the explore root, opened without following a link at its own name.
Fd open_folder(std::string_view folder) {
  const fs::path root = explore_root();
  Fd r(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!r) return Fd();
  const std::string name(folder);
  return Fd(::openat(r.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::optional<VaultPlace> vault_place(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path path{std::string(text)};
  std::vector<std::string> parts;
  if (path.is_absolute()) {
    auto after = components_after(explore_root(), path);
    if (!after) return std::nullopt;
    parts = std::move(*after);
  } else {
    for (const fs::path& p : path) parts.push_back(p.native());
  }
  if (parts.size() < 2) return std::nullopt;
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == "..") return std::nullopt;
  }
  for (const std::string_view folder : kImageFolders) {
    if (parts[0] != folder) continue;
    fs::path rest;
    for (std::size_t i = 1; i < parts.size(); ++i) rest /= parts[i];
    return VaultPlace{folder, std::move(rest)};
  }
  return std::nullopt;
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

bool remove_original(std::string_view path) {
  auto place = vault_place(path);
  if (!place || place->folder != "originals") return false;
  Fd folder = open_folder(place->folder);
  if (!folder) return false;
  const fs::path parent = place->rest.parent_path();
  Fd holder = parent.empty() ? std::move(folder) : open_beneath(folder.get(), parent, O_RDONLY | O_DIRECTORY);
  if (!holder) return false;
  const std::string name = place->rest.filename().native();
  struct stat st {};
  if (::fstatat(holder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  const fs::path shown = explore_root() / "originals" / place->rest;
  if (failpoint::on_step(failpoint::Step::Remove, shown.native()) != 0) return false;
  if (::unlinkat(holder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return false;
  // The entry's removal is flushed so that a later start never finds the file again while the
  // journal no longer lists it; a failed flush only leaves it to the start-up collection.
  if (failpoint::on_step(failpoint::Step::SyncDir, shown.parent_path().native()) == 0 &&
      !failpoint::flush_skipped()) {
    (void)::fsync(holder.get());
  }
  return true;
}

void force_component_walk_for_testing(bool on) { g_force_walk.store(on, std::memory_order_relaxed); }

}  // namespace zorv::explore
