/*
 * Keeps the list of granted folders: adds to it, removes from it and picks out the grants that
 * still hold. Both changes take the lock, load the list in its checked form and save a new list as
 * their last step, so any earlier return leaves the stored one untouched. A grant is tested first
 * as text, then as a canonical path, then against the existing grants. Reading the live mounts
 * takes no lock and looks at the file system anew on each call.
 */
#include "first_party_fs/mounts.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "first_party_fs/paths.hpp"
#include "store/fsutil.hpp"
#include "workspace/system_folders.hpp"

namespace zorv::first_party_fs {

namespace fs = std::filesystem;

namespace {

// Held across every grant's and removal's read-change-save of this process.
std::mutex& mounts_change_mutex() {
  // A function-local static is initialised on first use, and safely so when several threads arrive
  // at once.
  static std::mutex m;
  return m;
}

AppError refusal(std::uint16_t status, std::string text) {
  return AppError::client(status, std::move(text));
}

}  // namespace

fs::path expand_tilde(std::string_view path) {
  // "~user" is not expanded, so add_mount later refuses it as a path that is not absolute.
  if (path != "~" && !path.starts_with("~/")) return fs::path(path);
  auto home = home_folder();
  if (!home) return fs::path(path);
  if (path == "~") return *home;
  return *home / path.substr(2);
}

// Status 400 means the folder itself cannot be granted, 409 that it collides with an existing
// grant.
std::expected<FsMount, AppError> add_mount(std::string_view path) {
  std::lock_guard lock(mounts_change_mutex());
  // The checked load tells an unreadable file from an empty list; taking one for the other would
  // let the save below replace all earlier grants with this one.
  auto stored = workspace::load_fs_mounts_checked();
  if (!stored) return std::unexpected(std::move(stored.error()));

  const std::string input(text::trim(path));
  if (input.empty()) return std::unexpected(refusal(400, "no folder given"));

  const fs::path expanded = expand_tilde(input);
  // A relative path would depend on the working directory of the process.
  if (!expanded.is_absolute()) return std::unexpected(refusal(400, "grant an absolute folder path"));

  std::error_code ec;
  // Resolves links and fails when the path does not exist. All rules below judge this result, so a
  // link to "/" is refused just as "/" is.
  const fs::path canonical = fs::canonical(expanded, ec);
  if (ec) {
    return std::unexpected(refusal(
        400, fmt::format("\"{}\" is not a folder you can grant ({})", input, ec.message())));
  }
  if (!fs::is_directory(canonical, ec)) {
    return std::unexpected(refusal(400, fmt::format("\"{}\" is a file, not a folder", input)));
  }
  // Only a bare root such as "/" has nothing after its root.
  if (!canonical.has_relative_path()) {
    return std::unexpected(refusal(
        400, "granting a whole filesystem root is not allowed \u2014 grant a folder inside it"));
  }
  // The kernel's views (/proc, /sys, /dev and the like, wherever they are mounted) and the
  // runtime folders hold no user's files: a process environment or a device is no document.
  if (workspace::is_system_folder(canonical)) {
    return std::unexpected(
        refusal(400, fmt::format("\"{}\" cannot be granted: it is a system folder.", input)));
  }
  // The home path is made canonical too, as it may itself lead through a link. Without a home
  // folder, or when it cannot be resolved, this rule is skipped.
  if (auto home = home_folder()) {
    const fs::path home_canonical = fs::canonical(*home, ec);
    if (!ec && fsutil::same_path(canonical, home_canonical)) {
      return std::unexpected(refusal(
          400, "granting your entire home folder is not allowed \u2014 grant a folder inside it"));
    }
  }
  // Covers a folder inside a protected tree; the next rule covers one that lies above such a tree.
  if (in_protected_tree(canonical)) {
    return std::unexpected(
        refusal(400, "that folder is Zorv's own app data \u2014 it is never mountable"));
  }
  // A folder that holds a protected tree would hand it over too: a relative path of the local
  // shell, or a search from the top, reaches the data root's files from there.
  if (leads_protected_tree(canonical)) {
    return std::unexpected(refusal(
        400, fmt::format("\"{}\" contains Zorv's own app data, which is never mountable \u2014 "
                         "grant a folder inside it",
                         input)));
  }
  // Keeps grants from overlapping. With /data/a granted, /data/a is refused as a repeat, /data/a/b
  // as lying inside it and /data as containing it.
  for (const FsMount& mount : *stored) {
    const fs::path granted(mount.path);
    if (fsutil::same_path(canonical, granted)) {
      return std::unexpected(refusal(409, fmt::format("\"{}\" is already granted", input)));
    }
    if (fsutil::is_within(canonical, granted)) {
      return std::unexpected(refusal(
          409, fmt::format("\"{}\" is inside the already-granted \"{}\"", input, mount.path)));
    }
    if (fsutil::is_within(granted, canonical)) {
      return std::unexpected(refusal(
          409, fmt::format("\"{}\" contains the already-granted \"{}\"", input, mount.path)));
    }
  }

  // Stores the canonical path, not the typed text, because live_mounts later compares the stored
  // path with its canonical form.
  FsMount mount{ids::uuid_v4(), text::from_utf8_lossy(canonical.native()), timefmt::now_rfc3339()};
  auto next = std::move(*stored);
  next.push_back(mount);
  // The mount is returned only once the list is saved, so a failed save never reports a grant.
  if (auto saved = workspace::save_fs_mounts(next); !saved) return std::unexpected(saved.error());
  return mount;
}

std::expected<bool, AppError> remove_mount(std::string_view id) {
  std::lock_guard lock(mounts_change_mutex());
  auto stored = workspace::load_fs_mounts_checked();
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<FsMount> kept;
  kept.reserve(stored->size());
  for (auto& mount : *stored) {
    if (mount.id != id) kept.push_back(std::move(mount));
  }
  // Nothing was dropped, so no write is needed. Moving mounts out of `stored` leaves its size
  // unchanged, which keeps this comparison valid.
  if (kept.size() == stored->size()) return false;
  if (auto saved = workspace::save_fs_mounts(kept); !saved) return std::unexpected(saved.error());
  return true;
}

std::vector<LiveMount> live_mounts() {
  std::vector<LiveMount> live;
  for (auto& mount : workspace::load_fs_mounts()) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(mount.path), ec);
    // If /data/a was granted and is now a link to /other, its canonical form is /other and the
    // grant is left out; it counts again once a real folder stands there.
    if (ec || !fsutil::same_path(canonical, fs::path(mount.path))) continue;
    live.push_back({std::move(mount), std::move(canonical)});
  }
  return live;
}

}  // namespace zorv::first_party_fs
