#include "registry/assets_rename.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/error.hpp"
#include "core/text_caps.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "registry/internal/files.hpp"
#include "registry/internal/repair_marks.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"
#include "registry/tags.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"

namespace zorv::registry {

namespace {

namespace fs = std::filesystem;

std::string new_file_name(std::string_view old_name, std::string_view new_name) {
  const std::size_t dot = old_name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "png" : old_name.substr(dot + 1);
  return std::string(new_name) + "." + std::string(ext);
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Moves a per-file companion (tag sidecar, RAW preview) along with its asset.
void move_companion(const fs::path& from, const fs::path& to) {
  if (from == to || !present(from)) return;
  internal::check(fsutil::rename_durable(from, to));
}

struct Move {
  fs::path from;
  fs::path to;
};

// The intent of a board photo rename, written before the file moves and removed once the
// board names the new file: a crash in between leaves the item naming a file that no longer
// exists, and the start-up repair settles it by what the board on disk says.
constexpr std::string_view kPhotoRenameIntent = ".board-photo-rename.json";

fs::path photo_rename_intent_path(const fs::path& dir) {
  return dir / std::string(kPhotoRenameIntent);
}

void write_photo_rename_intent(const fs::path& dir, std::string_view item_id, const Move& move) {
  nlohmann::ordered_json doc;
  doc["item_id"] = std::string(item_id);
  doc["from"] = internal::path_text(move.from.filename());
  doc["to"] = internal::path_text(move.to.filename());
  internal::check(fsutil::write_atomic(photo_rename_intent_path(dir), doc.dump(2)));
}

// Completes or undoes the rename an intent records: when the board's item names the new file the
// rename stands, else the file goes back to its old name. The intent goes last. Answers whether
// there was one.
bool settle_photo_rename(std::string_view project_id, const fs::path& dir) {
  const fs::path intent = photo_rename_intent_path(dir);
  const std::optional<std::string> text = internal::read_file(intent);
  if (!text) return false;
  nlohmann::json doc = zorv::json::parse_outside_or_discarded(*text);
  auto field = [&](const char* key) -> std::string {
    if (!doc.is_object()) return {};
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string item_id = field("item_id");
  const std::string from = field("from");
  const std::string to = field("to");
  if (fsutil::safe_segment(from) && fsutil::safe_segment(to) && !item_id.empty()) {
    const board::Board b = board::peek_board(project_id);
    const bool board_names_new = std::any_of(b.items.begin(), b.items.end(), [&](const auto& i) {
      return i.id == item_id && i.src == to;
    });
    const fs::path images = dir / "images";
    if (!board_names_new && present(images / to) && !present(images / from))
      internal::check(fsutil::rename_durable(images / to, images / from));
  }
  internal::check(fsutil::remove_file_durable(intent));
  return true;
}

// Moves the file a photo item shows to a free variant of its new name; answers the item's new
// `src`. A file that cannot be found stays where it is and the item takes the new name as is.
// `moved` is set before the move is tried, so that a caller can put the file back.
std::string move_photo_file(const fs::path& dir, std::string_view item_id,
                            const std::string& src, std::string_view new_name,
                            std::optional<Move>& moved,
                            std::optional<internal::RepairMark>& mark) {
  const fs::path images = dir / "images";
  std::optional<fs::path> current = fsutil::resolve_peer_named(images, src);
  if (!current && fsutil::is_host_contained_segment(src)) current = images / src;
  const std::string wanted = new_file_name(src, new_name);
  if (!current || !present(*current) || *current == images / wanted) return wanted;
  const fs::path target = fsutil::unique_path(images, wanted);
  // Start-up finds the intent through the mark, without looking into every project.
  mark.emplace(internal::RepairKind::PhotoRename, internal::path_text(dir.filename()));
  write_photo_rename_intent(dir, item_id, Move{*current, target});
  moved = Move{*current, target};
  internal::check(fsutil::rename_durable(*current, target));
  return internal::path_text(target.filename());
}

// After a failed board change: the file goes back to its old name unless the board that is on
// disk already points at the new one (a save whose final flush failed).
void undo_move(std::string_view project_id, std::string_view item_id, const Move& moved) noexcept {
  try {
    if (!present(moved.to) || present(moved.from)) return;
    const std::string new_src = internal::path_text(moved.to.filename());
    std::optional<board::Board> saved;
    try {
      saved = board::peek_board(project_id);
    } catch (const AppError&) {
    }
    if (saved) {
      for (const board::BoardItem& item : saved->items) {
        if (item.id == item_id) {
          if (item.src == new_src) return;
          break;
        }
      }
    }
    (void)fsutil::rename_durable(moved.to, moved.from);
  } catch (...) {
  }
}

}  // namespace

std::string rename_asset(std::string_view project_id, std::string_view filename,
                         std::string_view new_name) {
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  internal::check(fsutil::safe_segment(project_id));
  internal::check(fsutil::safe_segment(filename));
  internal::check(fsutil::safe_segment(new_name));
  const fs::path dir = project_dir_path(project_id);
  const fs::path images = dir / "images";
  const std::string old_name(filename);
  const fs::path old_path = images / old_name;
  // Without its file a rename would move references onto whatever later takes the new name.
  if (!present(old_path)) {
    throw AppError::client(404, "Asset " + old_name + " not found");
  }
  std::string final_name = new_file_name(old_name, new_name);
  if (images / final_name != old_path) {
    const fs::path target = fsutil::unique_path(images, final_name);
    internal::check(fsutil::rename_durable(old_path, target));
    final_name = internal::path_text(target.filename());
  }

  user_tags::rename_filename(project_id, old_name, final_name);
  mutate_ratings(project_id, [&](RatingsMap& r) {
    auto node = r.extract(old_name);
    if (node.empty()) return false;
    r[final_name] = node.mapped();
    return true;
  });
  mutate_versions(project_id, [&](VersionsMap& v) {
    auto node = v.extract(old_name);
    if (node.empty()) return false;
    v[final_name] = node.mapped();
    return true;
  });
  move_companion(tag_sidecar_path(dir, old_name), tag_sidecar_path(dir, final_name));
  move_companion(raw_preview_path(dir, old_name), raw_preview_path(dir, final_name));

  std::optional<AppError> board_error;
  try {
    board::mutate_board(project_id, [&](board::Board& b) {
      bool changed = false;
      for (board::BoardItem& item : b.items) {
        if (item.kind == "photo" && item.src == old_name) {
          item.src = final_name;
          changed = true;
        }
      }
      return changed;
    });
  } catch (AppError& e) {
    board_error = std::move(e);
  }

  std::optional<types::Project> covered;
  {
    auto ownership = lock_registry_ownership();
    Registry registry = load_registry();
    for (types::Project& p : registry.projects) {
      if (p.id != project_id) continue;
      if (p.cover == old_name) {
        p.cover = final_name;
        p.updated_at = timefmt::now_rfc3339();
        save_registry(registry);
        covered = p;
      }
      break;
    }
  }
  if (covered) neighbours().outbox->enqueue_project_upsert(*covered);
  if (board_error) throw std::move(*board_error);
  return final_name;
}

void rename_board_photo(std::string_view project_id, std::string_view item_id,
                        std::string_view new_name) {
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  internal::check(fsutil::safe_segment(project_id));
  internal::check(fsutil::safe_segment(item_id));
  const fs::path dir = project_dir_path(project_id);

  std::optional<Move> moved;
  std::optional<internal::RepairMark> mark;
  try {
    board::mutate_board(project_id, [&](board::Board& b) {
      auto item = std::find_if(b.items.begin(), b.items.end(),
                               [&](const board::BoardItem& i) { return i.id == item_id; });
      if (item == b.items.end()) throw AppError::client(404, "Board item not found");
      if (item->kind == "note") {
        text_caps::check_text_cap("newName", new_name, text_caps::kWrittenTextBytes);
        item->text = std::string(new_name);
      } else if (item->kind == "photo") {
        // The file name it makes, extension kept, meets the file-name rule.
        text_caps::check_file_name("newName", new_file_name(item->src.value_or(""), new_name));
        internal::check(fsutil::safe_segment(new_name));
        if (item->src)
          item->src = move_photo_file(dir, item_id, *item->src, new_name, moved, mark);
      }
      // A found item is saved back even when nothing changed.
      return true;
    });
  } catch (...) {
    // Left moved, the file would be lost to the item that still shows the old name.
    if (moved) undo_move(project_id, item_id, *moved);
    try {
      (void)settle_photo_rename(project_id, dir);
      if (mark) mark->settled();
    } catch (const std::exception&) {
      // The intent stays for the start-up repair.
    }
    throw;
  }
  // The rename stands; an intent that cannot go now is settled the same way at the next start.
  if (moved && fsutil::remove_file_durable(photo_rename_intent_path(dir)) && mark)
    mark->settled();
}

std::uint32_t repair_marked_board_photo_renames() {
  using internal::RepairKind;
  std::uint32_t settled = 0;
  if (!internal::scanned(RepairKind::PhotoRename)) {
    // A root of a build that marked no renames: every project once.
    settled = repair_board_photo_renames();
    internal::record_scanned(RepairKind::PhotoRename);
  }
  for (const std::string& id : internal::marked_projects(RepairKind::PhotoRename)) {
    const fs::path dir = project_dir_path(id);
    if (internal::is_dir(dir) && settle_photo_rename(id, dir)) ++settled;
    internal::clear_marks(RepairKind::PhotoRename, id);
  }
  return settled;
}

std::uint32_t repair_board_photo_renames() {
  std::uint32_t settled = 0;
  // Read without creating it: a root without the folder (a fresh one) has no rename to settle,
  // and creating it would cost the start a flush of the data root.
  std::error_code missing;
  if (fs::symlink_status(fsutil::data_root() / "projects", missing).type() ==
      fs::file_type::not_found)
    return 0;
  std::error_code ec;
  for (fs::directory_iterator it(projects_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    if (settle_photo_rename(internal::path_text(it->path().filename()), it->path())) ++settled;
  }
  return settled;
}

}  // namespace zorv::registry
