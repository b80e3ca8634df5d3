/*
 * Lists a project's assets by merging the files in its "images" folder with its sidecar data,
 * hydration markers and board. Local files come first, then a row for each marker whose file is
 * not there, and then the board's photo items are laid over both kinds. Stack approval is carried
 * last, over the finished rows.
 */
#include "registry/assets.hpp"

#include <chrono>
#include <system_error>

#include "board/board.hpp"
#include "core/error.hpp"
#include "registry/hydration.hpp"
#include "registry/internal/files.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"

namespace zorv::registry {

namespace {

namespace fs = std::filesystem;

// Cuts at the last dot only: "a.tar.gz" gives "a.tar", and a name without a dot stays whole.
std::string row_name(const std::string& filename) {
  const std::size_t dot = filename.rfind('.');
  return dot == std::string::npos ? filename : filename.substr(0, dot);
}

std::string local_origin(const std::string& filename) {
  // Compares the whole name without its extension, so "cover.jpg" is a cover but "cover.old.jpg"
  // is not.
  if (row_name(filename) == "cover") return "cover";
  if (filename.starts_with("render_")) return "render";
  return "uploaded";
}

std::optional<std::int64_t> modified_ms(const fs::directory_entry& entry) {
  std::error_code ec;
  const auto t = entry.last_write_time(ec);
  if (ec) return std::nullopt;
  // The file clock may have another epoch than the system clock, so the time is converted before
  // it is counted from 1970.
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  if (ns < 0) return std::nullopt;
  // Splits whole seconds from the rest: 1'700'000'000'123'456'789 ns gives 1'700'000'000'000 + 123
  // ms. Times before 1970 were already answered with none.
  return (ns / 1'000'000'000) * 1000 + (ns % 1'000'000'000) / 1'000'000;
}

void fill_sidecars(types::AssetEntry& row, const fs::path& tags_dir, const VersionsMap& versions,
                   const RatingsMap& ratings) {
  AssetTags t = load_tags(tags_dir, row.filename);
  row.tags = std::move(t.tags);
  row.colors = std::move(t.colors);
  row.description = std::move(t.description);
  if (auto it = versions.find(row.filename); it != versions.end()) {
    row.version_group_id = it->second.group;
    row.version_no = it->second.no;
  }
  if (auto it = ratings.find(row.filename); it != ratings.end()) row.rating = it->second;
}

}  // namespace

std::vector<types::AssetEntry> list_project_assets(std::string_view project_id) {
  const fs::path dir = project_dir_path(project_id);
  const VersionsMap versions = load_versions(project_id);
  const RatingsMap ratings = load_ratings(project_id);
  const HydrationMarkers markers = load_hydration_markers(project_id);
  const fs::path tags_dir = dir / kTagsDir;

  std::vector<types::AssetEntry> rows;
  std::error_code ec;
  fs::directory_iterator it(dir / "images", ec);
  // An images folder that is missing or cannot be opened gives no local rows; the marker rows
  // below are still listed.
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code entry_ec;
      if (!entry.is_regular_file(entry_ec)) continue;
      // A file being written into place, or left half-written by a crash, is no asset.
      if (fsutil::is_atomic_write_temp(entry.path().filename().native())) continue;
      types::AssetEntry row;
      row.filename = internal::path_text(entry.path().filename());
      row.name = row_name(row.filename);
      row.path = internal::path_text(entry.path());
      std::error_code size_ec;
      const auto size = entry.file_size(size_ec);
      row.size_bytes = size_ec ? 0 : size;
      row.modified_ms = modified_ms(entry);
      row.origin = local_origin(row.filename);
      if (is_raw_filename(row.filename)) {
        row.raw = true;
        const fs::path preview = raw_preview_path(dir, row.filename);
        std::error_code pe;
        // Looks at the link itself without following it, so a preview that is a dangling symbolic
        // link still counts as present. A failed lookup counts as absent.
        if (fs::exists(fs::symlink_status(preview, pe))) row.raw_preview = internal::path_text(preview);
      }
      fill_sidecars(row, tags_dir, versions, ratings);
      rows.push_back(std::move(row));
    }
  }

  // Taken before marker rows are appended, so markers are compared with local files only. A local
  // file wins over its marker.
  const std::size_t local_count = rows.size();
  for (const auto& [filename, marker] : markers) {
    bool present = false;
    for (std::size_t i = 0; i < local_count && !present; ++i) present = rows[i].filename == filename;
    if (present) continue;
    types::AssetEntry row;
    row.filename = filename;
    row.name = row_name(filename);
    // The path names the thumbnail, not the asset itself; the size comes from the marker because
    // there is no local file to measure.
    row.path = internal::path_text(hydration_thumb_path(dir, filename));
    row.size_bytes = marker.size_bytes;
    row.origin = "uploaded";
    row.hydrated = false;
    fill_sidecars(row, tags_dir, versions, ratings);
    rows.push_back(std::move(row));
  }

  const board::Board board = board::load_board(dir);
  for (const board::BoardItem& item : board.items) {
    if (item.kind != "photo" || !item.src) continue;
    // There is no break after a match, and items are applied in board order: when two photo items
    // show the same file, the later one's id, status and client pick remain.
    for (types::AssetEntry& row : rows) {
      if (row.filename != *item.src) continue;
      row.board_item_id = item.id;
      row.status = item.status;
      row.client_pick = item.client_pick;
      // Only the general origin gives way, so a cover or render placed on the board keeps its own.
      if (row.origin == "uploaded") row.origin = "board";
    }
  }

  carry_stack_approval(rows);
  return rows;
}

}  // namespace zorv::registry
