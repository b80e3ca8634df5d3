#include "explore_vault/relocate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "explore/records.hpp"
#include "explore_vault/internal/repair_hold.hpp"
#include "explore_vault/store.hpp"
#include "explore_vault/sync_state.hpp"
#include "explore_vault/vault_files.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::explore {

namespace fs = std::filesystem;

namespace {

const auto& relocate_log() {
  static const auto l = log::logger("zorv_lib::explore");
  return l;
}

// What the record holds for `root`: its name as given and its resolved name, a line each.
std::string record_text(const fs::path& root) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(root, ec);
  return root.native() + "\n" + (ec ? std::string() : resolved.native()) + "\n";
}

bool record_matches(const fs::path& file, const std::string& want) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return have == want;
}

// Components of `root` are a prefix of `path`'s.
bool under(const fs::path& root, const fs::path& path) { return path_inside(root, path); }

// The kind of what lies at `p`, links not followed: nullopt when nothing does.
std::optional<mode_t> kind_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & S_IFMT;
}

// The regular file `rest` below `dir`, opened one component at a time without following a link.
Fd open_regular_beneath(const fs::path& dir, const fs::path& rest) {
  Fd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return Fd();
  for (auto part = rest.begin(); part != rest.end(); ++part) {
    const bool last = std::next(part) == rest.end();
    const int flags = last ? (O_RDONLY | O_NONBLOCK | O_NOCTTY) : (O_RDONLY | O_DIRECTORY);
    Fd next(::openat(at.get(), part->c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fd();
    at = std::move(next);
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  return at;
}

// Copies the file at `place` of the first legacy root whose explore folder holds it as a regular
// file into `target` (absent). True when the copy is in place.
bool copy_from_legacy(const VaultPlace& place, const fs::path& target,
                      std::span<const fs::path> legacy_roots) {
  for (const fs::path& legacy : legacy_roots) {
    Fd source = open_regular_beneath(legacy / "explore" / std::string(place.folder), place.rest);
    if (!source) continue;
    if (auto made = fsutil::create_dir_all(target.parent_path()); !made) {
      relocate_log()->warn("explore: cannot make the folder of {}: {}", text::from_utf8_lossy(target.native()),
                           made.error().message());
      return false;
    }
    if (auto copied = fsutil::copy_atomic(source.get(), target); !copied) {
      relocate_log()->warn("explore: cannot copy {} from {}: {}", text::from_utf8_lossy(target.native()),
                           text::from_utf8_lossy(legacy.native()), copied.error().message());
      return false;
    }
    relocate_log()->info("explore: copied {} from the legacy folder {}", place_key(place),
                         text::from_utf8_lossy(legacy.native()));
    return true;
  }
  return false;
}

// The path `text` placed onto the explore root `explore`: nothing when it stays as it is (no
// absolute path into another root's vault folders, or no file for it here).
std::optional<std::string> placed(const std::string& text, const fs::path& explore,
                                  std::span<const fs::path> legacy_roots) {
  const fs::path path(text);
  if (!path.is_absolute() || under(explore, path)) return std::nullopt;
  const std::optional<VaultPlace> place = place_in_any_root(text);
  if (!place || place->folder == "mirror") return std::nullopt;
  const fs::path target = explore / std::string(place->folder) / place->rest;
  const std::optional<mode_t> kind = kind_at(target);
  if (kind ? *kind != S_IFREG : !copy_from_legacy(*place, target, legacy_roots)) return std::nullopt;
  return text::from_utf8_lossy(target.native());
}

}  // namespace

std::expected<std::uint64_t, AppError> place_item_paths_on_root(const fs::path& root,
                                                                std::span<const fs::path> legacy_roots) {
  const fs::path explore = root / "explore";
  const fs::path record = explore / std::string(kVaultRootRecord);
  const std::string want = record_text(root);
  if (record_matches(record, want)) return 0;

  const bool live = root == fsutil::data_root();
  const auto hold = internal::hold_for_repair(live, account_boundary::generation());
  if (!hold) return std::unexpected(hold.error());
  std::lock_guard lock(write_lock());
  if (live) {
    auto state = read_sync_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if (auto ok = finish_pending_vault_write(*state); !ok) return std::unexpected(std::move(ok.error()));
  }
  auto loaded = load_vault_file(explore / "vault.json");
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // No vault, no paths: nothing is recorded either, so a new data root holds no file of the
  // library before it has one (a replay snapshot is asked only of a root without such files).
  if (!*loaded) return 0;
  std::uint64_t count = 0;
  {
    ExploreVault& vault = **loaded;
    for (ExploreItem& item : vault.items) {
      bool changed = false;
      if (auto moved = placed(item.path, explore, legacy_roots)) {
        item.path = std::move(*moved);
        changed = true;
      }
      if (item.thumb_path) {
        if (auto moved = placed(*item.thumb_path, explore, legacy_roots)) {
          item.thumb_path = std::move(*moved);
          changed = true;
        }
      }
      count += changed;
    }
    if (count > 0) {
      if (live) {
        if (auto ok = commit_vault_locked(vault); !ok) return std::unexpected(std::move(ok.error()));
      } else {
        const ExploreVault out{2, vault.items, vault.collections, vault.saved_searches};
        if (auto ok = fsutil::save_with_backup(explore / "vault.json", json::to_pretty(out)); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
      }
    }
  }
  if (auto made = fsutil::create_dir_all(explore); !made) return std::unexpected(std::move(made.error()));
  // A marker, not flushed: the paths it vouches for were flushed with the vault above, and a
  // record that a power loss takes back or leaves empty no longer matches, so the next start
  // places the paths again, which changes nothing.
  if (auto ok = fsutil::write_marker(record, want); !ok) return std::unexpected(std::move(ok.error()));
  return count;
}

void run_item_path_placement(const fs::path& root, std::span<const fs::path> legacy_roots) {
  auto placed_paths = place_item_paths_on_root(root, legacy_roots);
  if (!placed_paths) {
    relocate_log()->warn("explore: placing item paths onto {} deferred: {}", text::from_utf8_lossy(root.native()),
                         placed_paths.error().message());
    return;
  }
  if (*placed_paths > 0) {
    relocate_log()->info("explore: {} saved item(s) now name their images under {}", *placed_paths,
                         text::from_utf8_lossy(root.native()));
  }
}

}  // namespace zorv::explore
