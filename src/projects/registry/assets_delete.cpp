#include "registry/assets_delete.hpp"

#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "board/board.hpp"
#include "core/error.hpp"
#include "registry/hydration.hpp"
#include "registry/internal/files.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"
#include "registry/tags.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

namespace {

namespace fs = std::filesystem;

void remove_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  internal::check(fsutil::remove_file_durable(path));
}

}  // namespace

void delete_project_asset(std::string_view project_id, std::string_view filename) {
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  internal::check(fsutil::safe_segment(project_id));
  internal::check(fsutil::safe_segment(filename));
  std::lock_guard lock(hydration_mutation_lock());
  const fs::path dir = project_dir_path(project_id);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    throw AppError::client(404, "Project " + std::string(project_id) + " not found");
  }
  const std::string name(filename);

  // Ledger first: once the file is gone, only the ledger keeps sync from restoring it.
  record_deleted_media(project_id, name);
  remove_if_present(dir / "images" / name);

  clear_hydration_marker_unlocked(project_id, name);
  std::error_code thumb_ec;
  fs::remove(hydration_thumb_path(dir, name), thumb_ec);

  // Metadata of the deleted file must not pass to a later file of the same name.
  mutate_versions(project_id, [&](VersionsMap& v) { return v.erase(name) > 0; });
  mutate_ratings(project_id, [&](RatingsMap& r) { return r.erase(name) > 0; });
  remove_if_present(tag_sidecar_path(dir, name));
  remove_if_present(raw_preview_path(dir, name));

  user_tags::remove_filenames(project_id, {name});
  // The board is written whether or not an item showed the file.
  board::mutate_board(project_id, [&](board::Board& b) {
    std::set<std::string> removed;
    for (const board::BoardItem& i : b.items) {
      if (i.src == name) removed.insert(i.id);
    }
    std::erase_if(b.items, [&](const board::BoardItem& i) { return i.src == name; });
    // Edges into or out of a removed item would point at nothing.
    std::erase_if(b.edges, [&](const types::BoardEdge& e) {
      return removed.contains(e.from) || removed.contains(e.to);
    });
    return true;
  });
}

}  // namespace zorv::registry
