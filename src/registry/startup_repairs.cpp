/*
 * Brings project folders on disk back in line with the registry and clears what interrupted work
 * left behind. The sweep logs an AppError from its creation and photo steps and carries on.
 * Placement repair takes the registry as the authority: a folder whose id has a row belongs in
 * live storage, a marked folder without one belongs in trash, and where both places hold a copy
 * one is quarantined. The mirror refresh rewrites each project.json that differs from its row.
 * Both repairs hold registry ownership throughout and throw when a filesystem step fails.
 */
#include "registry/startup_repairs.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/assets_rename.hpp"
#include "registry/internal/creation_marks.hpp"
#include "registry/internal/files.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "registry/trash.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::registry {

namespace {

using internal::is_file;

namespace fs = std::filesystem;
using internal::check;

// Folder entries whose names may be project ids, in listing order.
std::vector<std::string> id_folders(const fs::path& dir) {
  // The listing is completed before the caller moves any folder, so renames never disturb a
  // running iteration.
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    std::error_code type_ec;
    // A link to a directory passes, since the test follows links; an entry whose type cannot be
    // read is skipped.
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!fsutil::safe_segment(name)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// A dangling link counts as absent, and so does a path that cannot be examined.
bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
// Moves a folder the registry does not vouch for out of the way, keeping it whole.
void quarantine_folder(const fs::path& folder, std::string_view reason) {
  const fs::path dir = fsutil::data_root() / std::string(fsutil::kQuarantineDir) / "trash";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  // The time stamp keeps repeated quarantines of one id apart.
  const fs::path target =
      dir / (folder.filename().string() + "." + timefmt::stamp_millis(clock().now_utc()));
  // The reason is written first, so a folder never arrives in quarantine without its explanation;
  // if the move fails, the note stays there alone.
  check(fsutil::write_atomic(fs::path(target.string() + ".error.txt"), reason));
  check(fsutil::rename_durable(folder, target));
  log::logger("projects")->warn("{}; moved {} to {}", reason, internal::path_text(folder),
                                internal::path_text(target));
}

std::string both_places(std::string_view id) {
  return "project " + std::string(id) + " exists in both live storage and trash";
}

}  // namespace

StoreLeftovers sweep_store_leftovers() {
  StoreLeftovers out;
  auto logger = log::logger("projects");
  const fs::path root = fsutil::data_root();
  const fsutil::WriteFolderSweep swept = fsutil::sweep_write_folders(root);
  out.temporaries = swept.temporaries;
  out.backups = swept.backups;
  // Separate try blocks let the photo renames be settled even when removing creations fails.
  try {
    out.creations = remove_unfinished_creations();
  } catch (const AppError& e) {
    logger->warn("removing unfinished creations failed: {}", e.what());
  }
  try {
    out.photo_renames = repair_board_photo_renames();
  } catch (const AppError& e) {
    logger->warn("settling interrupted board photo renames failed: {}", e.what());
  }
  if (out.temporaries + out.backups + out.creations > 0) {
    logger->info("start-up removed {} write temporaries, {} extra backups, {} unfinished "
                 "creations", out.temporaries, out.backups, out.creations);
  }
  return out;
}

void repair_trash_placement() {
  // The caller must not already hold ownership, as the mutex is not recursive. Holding it until
  // the last move keeps live_ids valid against other ownership holders.
  RegistryOwnership lock = lock_registry_ownership();
  const fs::path live_root = projects_dir();
  const fs::path trash = trash_root();
  {
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (ec) throw AppError::from_error_code(ec);
  }
  check(fsutil::sync_parent_directory(trash));
  // If this load throws, no project folder has been moved yet.
  const types::Registry registry = load_registry();
  std::unordered_set<std::string> live_ids;
  for (const types::Project& p : registry.projects) live_ids.insert(p.id);

  for (const std::string& id : id_folders(trash)) {
    // A trashed folder without a row is where it belongs.
    if (!live_ids.contains(id)) continue;
    const fs::path folder = trash / id;
    const fs::path live = live_root / id;
    if (exists_following(live)) {
      // The registry row vouches for the live copy; the trashed one goes aside.
      quarantine_folder(folder, both_places(id));
      continue;
    }
    const fs::path marker = folder / std::string(kTrashMarker);
    // Stopping between these two steps leaves an unmarked folder in trash, which its row still
    // brings back on the next run.
    if (is_file(marker)) check(fsutil::remove_file_durable(marker));
    check(fsutil::rename_durable(folder, live));
  }
  for (const std::string& id : id_folders(live_root)) {
    const fs::path folder = live_root / id;
    const fs::path marker = folder / std::string(kTrashMarker);
    // An unmarked live folder stays put even without a row; only the marker shows that it was
    // meant for trash.
    if (!is_file(marker)) continue;
    if (live_ids.contains(id)) {
      check(fsutil::remove_file_durable(marker));
      continue;
    }
    const fs::path target = trash / id;
    if (exists_following(target)) {
      // No row vouches for either copy; the trash one is what a restore would use.
      quarantine_folder(folder, both_places(id));
      continue;
    }
    // The marker travels with the folder, so it arrives in trash still marked.
    check(fsutil::rename_durable(folder, target));
  }
}

void refresh_project_mirrors() {
  RegistryOwnership lock = lock_registry_ownership();
  const types::Registry registry = load_registry();
  for (const types::Project& p : registry.projects) {
    const fs::path folder = project_dir_path(p.id);
    // A missing project folder is skipped, not created.
    if (!exists_following(folder)) continue;
    const std::string bytes = json::to_pretty(p);
    const fs::path file = folder / "project.json";
    std::optional<std::string> current;
    try {
      current = internal::read_file(file);
    } catch (const AppError&) {
      // An unreadable mirror is treated as a differing one and gets rewritten.
      current.reset();
    }
    // Comparing the exact bytes avoids rewriting mirrors that are already current.
    if (current && *current == bytes) continue;
    check(fsutil::write_atomic(file, bytes));
  }
}

}  // namespace zorv::registry
