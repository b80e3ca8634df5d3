#include "registry/startup_repairs.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/assets_rename.hpp"
#include "registry/internal/creation_marks.hpp"
#include "registry/internal/files.hpp"
#include "registry/internal/repair_marks.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "registry/trash.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::registry {

namespace {

using internal::is_file;

namespace fs = std::filesystem;
using internal::check;

// Nothing at `path`, not even a link or a file.
bool absent(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// Folder entries whose names may be project ids, in listing order.
std::vector<std::string> id_folders(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!fsutil::safe_segment(name)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

bool exists_following(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}
// Moves a folder the registry does not vouch for out of the way, keeping it whole.
void quarantine_folder(const fs::path& folder, std::string_view reason) {
  const fs::path dir = fsutil::data_root() / std::string(fsutil::kQuarantineDir) / "trash";
  std::error_code ec;
  fsutil::create_private_dirs(dir, ec);
  if (ec) throw AppError::from_error_code(ec);
  const fs::path target =
      dir / (folder.filename().string() + "." + timefmt::stamp_millis(clock().now_utc()));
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

namespace {

// The folders of the registry's projects and of the trash, the trash created and flushed as the
// repair needs it.
struct Placement {
  fs::path live_root = projects_dir();
  fs::path trash = trash_root();
  std::unordered_set<std::string> live_ids;

  Placement() {
    std::error_code ec;
    fsutil::create_private_dirs(trash, ec);
    if (ec) throw AppError::from_error_code(ec);
    check(fsutil::sync_parent_directory(trash));
    for (const types::Project& p : load_registry().projects) live_ids.insert(p.id);
  }

  // A trashed folder whose project the registry lists goes back.
  void settle_trashed(const std::string& id) const {
    if (!live_ids.contains(id)) return;
    const fs::path folder = trash / id;
    const fs::path live = live_root / id;
    if (exists_following(live)) {
      // The registry row vouches for the live copy; the trashed one goes aside.
      quarantine_folder(folder, both_places(id));
      return;
    }
    const fs::path marker = folder / std::string(kTrashMarker);
    if (is_file(marker)) check(fsutil::remove_file_durable(marker));
    check(fsutil::rename_durable(folder, live));
  }

  // A live folder with a trash marker: the marker goes when the registry lists the project,
  // else the folder goes to the trash.
  void settle_live(const std::string& id) const {
    const fs::path folder = live_root / id;
    const fs::path marker = folder / std::string(kTrashMarker);
    if (!is_file(marker)) return;
    if (live_ids.contains(id)) {
      check(fsutil::remove_file_durable(marker));
      return;
    }
    const fs::path target = trash / id;
    if (exists_following(target)) {
      // No row vouches for either copy; the trash one is what a restore would use.
      quarantine_folder(folder, both_places(id));
      return;
    }
    check(fsutil::rename_durable(folder, target));
  }
};

}  // namespace

void repair_trash_placement() {
  RegistryOwnership lock = lock_registry_ownership();
  // A root with neither folder (a fresh one) has nothing misplaced, and creating the trash here
  // would cost a start a flush of the data root for nothing.
  if (absent(trash_root()) && absent(fsutil::data_root() / "projects")) return;
  const Placement placement;
  for (const std::string& id : id_folders(placement.trash)) placement.settle_trashed(id);
  for (const std::string& id : id_folders(placement.live_root)) placement.settle_live(id);
}

void repair_marked_trash_placement() {
  using internal::RepairKind;
  if (!internal::scanned(RepairKind::TrashMove)) {
    // A root of a build that marked no moves: every folder once.
    repair_trash_placement();
    internal::record_scanned(RepairKind::TrashMove);
  }
  const std::vector<std::string> ids = internal::marked_projects(RepairKind::TrashMove);
  if (ids.empty()) return;
  RegistryOwnership lock = lock_registry_ownership();
  const Placement placement;
  for (const std::string& id : ids) {
    if (internal::is_dir(placement.trash / id)) placement.settle_trashed(id);
    if (internal::is_dir(placement.live_root / id)) placement.settle_live(id);
    internal::clear_marks(RepairKind::TrashMove, id);
  }
}

namespace {

// Rewrites the project's project.json when its bytes differ from the registry row.
void refresh_mirror(const types::Project& p) {
  const fs::path folder = project_dir_path(p.id);
  if (!exists_following(folder)) return;
  const std::string bytes = json::to_pretty(p);
  const fs::path file = folder / "project.json";
  std::optional<std::string> current;
  try {
    current = internal::read_file(file);
  } catch (const AppError&) {
    current.reset();
  }
  if (current && *current == bytes) return;
  check(fsutil::write_atomic(file, bytes));
}

// Projects per turn of the ownership lock while commands are served.
constexpr std::size_t kMirrorBatch = 500;

}  // namespace

void refresh_project_mirrors() {
  RegistryOwnership lock = lock_registry_ownership();
  const std::shared_ptr<const types::Registry> registry = load_registry_shared();
  for (const types::Project& p : registry->projects) refresh_mirror(p);
}

bool refresh_project_mirrors_while_serving(const CancelToken& stop) {
  auto write = account_boundary::begin_current_write();
  if (!write) return false;
  const std::uint64_t generation = write->generation();
  std::vector<std::string> ids;
  {
    RegistryOwnership lock = lock_registry_ownership();
    // Held by name: a registry read from a backup, or while the file changed, has no other owner,
    // and a range over a member of a temporary would outlive it.
    const std::shared_ptr<const types::Registry> registry = load_registry_shared();
    for (const types::Project& p : registry->projects) ids.push_back(p.id);
  }
  write->release();
  for (std::size_t next = 0; next < ids.size();) {
    if (stop.is_cancelled()) return false;
    // Each batch inside a write of the account that the refresh began in, with the registry as
    // it is now: a row changed or gone since the first listing is taken as it stands.
    auto batch_write = account_boundary::try_begin_write(generation);
    if (!batch_write) return false;
    RegistryOwnership lock = lock_registry_ownership();
    // The shared parse, not a copy of it per batch: it stays alive while the batch holds it.
    const std::shared_ptr<const types::Registry> registry = load_registry_shared();
    std::unordered_map<std::string_view, const types::Project*> rows;
    for (const types::Project& p : registry->projects) rows.emplace(p.id, &p);
    for (const std::size_t end = std::min(next + kMirrorBatch, ids.size()); next < end; ++next) {
      if (stop.is_cancelled()) return false;
      if (auto row = rows.find(ids[next]); row != rows.end()) refresh_mirror(*row->second);
    }
  }
  return true;
}

StoreLeftovers settle_marked_store_leftovers() {
  StoreLeftovers out;
  auto logger = log::logger("projects");
  try {
    out.creations = remove_unfinished_creations();
  } catch (const AppError& e) {
    logger->warn("removing unfinished creations failed: {}", e.what());
  }
  try {
    out.photo_renames = repair_marked_board_photo_renames();
  } catch (const AppError& e) {
    logger->warn("settling interrupted board photo renames failed: {}", e.what());
  }
  if (out.creations > 0)
    logger->info("start-up removed {} unfinished creations", out.creations);
  return out;
}

}  // namespace zorv::registry
