/*
 * Joins the images folder, the hydration markers, the sidecar data and the board into one row per
 * asset. Both listings take their files from scan_assets, which is why they agree in rows and
 * order. The full listing loads its sidecar maps once, builds the local rows and then the
 * placeholders, and only then lays the board's data over them by file name. The tags-only listing
 * stops after the scan and the tag look-up.
 */
#include "registry/assets.hpp"

#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "board/board.hpp"
#include "core/error.hpp"
#include "registry/hydration.hpp"
#include "registry/internal/files.hpp"
#include "registry/projects.hpp"
#include "registry/sidecars.hpp"

namespace zorv::registry {

namespace {

namespace fs = std::filesystem;

// Cuts at the last dot: "a.b.jpg" gives "a.b", a name without a dot stays whole, and ".jpg" gives
// an empty name.
std::string row_name(const std::string& filename) {
  const std::size_t dot = filename.rfind('.');
  return dot == std::string::npos ? filename : filename.substr(0, dot);
}

// The first guess from the name alone: "cover.png" is a cover, "render_1.png" a render. The board
// pass may later turn "uploaded" into "board".
std::string local_origin(const std::string& filename) {
  if (row_name(filename) == "cover") return "cover";
  if (filename.starts_with("render_")) return "render";
  return "uploaded";
}

// Size and modification time of the file (links followed) from one stat: 0 and none when it
// fails; no time for one before the epoch.
void fill_file_stat(types::AssetEntry& row, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    row.size_bytes = 0;
    row.modified_ms = std::nullopt;
    return;
  }
  row.size_bytes = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec < 0) {
    row.modified_ms = std::nullopt;
  } else {
    // Whole milliseconds, with the rest cut off: 5 s and 7,900,000 ns give 5007.
    row.modified_ms =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }
}

// The tag sidecar of one asset; `sidecars` are the names in the tags folder when it could be
// listed, so that an untagged asset costs no file look-up.
AssetTags listed_asset_tags(const fs::path& tags_dir, std::string_view filename,
                            const std::optional<std::unordered_set<std::string>>& sidecars) {
  return sidecars ? load_tags_among(tags_dir, filename, *sidecars) : load_tags(tags_dir, filename);
}

// Needs row.filename to be set, as it is the key of each look-up. A file without a versions or
// rating entry leaves those fields untouched.
void fill_sidecars(types::AssetEntry& row, const fs::path& tags_dir, const VersionsMap& versions,
                   const RatingsMap& ratings,
                   const std::optional<std::unordered_set<std::string>>& sidecars) {
  AssetTags t = listed_asset_tags(tags_dir, row.filename, sidecars);
  row.tags = std::move(t.tags);
  row.colors = std::move(t.colors);
  row.description = std::move(t.description);
  if (auto it = versions.find(row.filename); it != versions.end()) {
    row.version_group_id = it->second.group;
    row.version_no = it->second.no;
  }
  if (auto it = ratings.find(row.filename); it != ratings.end()) row.rating = it->second;
}

// The files the listing shows, in its order: the local image files (regular files, links by
// their target, no atomic-write temporaries) in directory order, then the hydration markers
// of files that are not local.
struct AssetScan {
  std::vector<fs::directory_entry> local;
  // Points into the caller's marker map, which must therefore outlive the scan.
  std::vector<const std::pair<const std::string, HydrationMarker>*> placeholders;
};

AssetScan scan_assets(const fs::path& dir, const HydrationMarkers& markers) {
  AssetScan scan;
  std::unordered_set<std::string> local_names;
  std::error_code ec;
  // A folder that is missing or cannot be opened gives no local files, but the markers below are
  // still listed.
  fs::directory_iterator it(dir / "images", ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      // Catches an iterator that failed to advance; the files found up to then are kept.
      if (ec) break;
      const fs::directory_entry& entry = *it;
      std::error_code entry_ec;
      if (!entry.is_regular_file(entry_ec)) continue;
      // A file being written into place, or left half-written by a crash, is no asset.
      if (fsutil::is_atomic_write_temp(entry.path().filename().native())) continue;
      // The names serve only to rule out markers, so without markers the set is not filled.
      if (!markers.empty()) local_names.insert(internal::path_text(entry.path().filename()));
      scan.local.push_back(entry);
    }
  }
  for (const auto& marker : markers) {
    // The local file wins over its marker; otherwise a file that has arrived while its marker
    // remains would be listed twice.
    if (!local_names.contains(marker.first)) scan.placeholders.push_back(&marker);
  }
  return scan;
}

}  // namespace

std::vector<types::AssetEntry> list_project_assets(std::string_view project_id) {
  const fs::path dir = project_dir_path(project_id);
  const VersionsMap versions = load_versions(project_id);
  const RatingsMap ratings = load_ratings(project_id);
  // Kept in a named variable because the scan's placeholders point into it until the rows are
  // built.
  const HydrationMarkers markers = load_hydration_markers(project_id);
  const fs::path tags_dir = dir / kTagsDir;
  const std::optional<std::unordered_set<std::string>> sidecars = list_tag_sidecars(tags_dir);
  const AssetScan scan = scan_assets(dir, markers);

  std::vector<types::AssetEntry> rows;
  rows.reserve(scan.local.size() + scan.placeholders.size());
  for (const fs::directory_entry& entry : scan.local) {
    types::AssetEntry row;
    row.filename = internal::path_text(entry.path().filename());
    row.name = row_name(row.filename);
    row.path = internal::path_text(entry.path());
    fill_file_stat(row, entry.path());
    row.origin = local_origin(row.filename);
    if (is_raw_filename(row.filename)) {
      row.raw = true;
      const fs::path preview = raw_preview_path(dir, row.filename);
      std::error_code pe;
      // Looks at the preview entry itself without following a link, so a link counts as present
      // whatever its target.
      if (fs::exists(fs::symlink_status(preview, pe))) row.raw_preview = internal::path_text(preview);
    }
    fill_sidecars(row, tags_dir, versions, ratings, sidecars);
    rows.push_back(std::move(row));
  }
  for (const auto* placeholder : scan.placeholders) {
    const auto& [filename, marker] = *placeholder;
    types::AssetEntry row;
    row.filename = filename;
    row.name = row_name(filename);
    // There is no local file yet, so the path is that of the thumbnail and the size comes from the
    // marker; no stat is made and no modification time set.
    row.path = internal::path_text(hydration_thumb_path(dir, filename));
    row.size_bytes = marker.size_bytes;
    row.origin = "uploaded";
    row.hydrated = false;
    fill_sidecars(row, tags_dir, versions, ratings, sidecars);
    rows.push_back(std::move(row));
  }

  // Rows by file name, so that a large board is matched in one pass (a later photo of the same
  // file wins, as in board order).
  std::unordered_multimap<std::string_view, types::AssetEntry*> by_filename;
  // The map views the names and points at the elements of `rows`, so `rows` must not grow or be
  // reordered until the board loop is done.
  by_filename.reserve(rows.size());
  for (types::AssetEntry& row : rows) by_filename.emplace(row.filename, &row);
  const board::Board board = board::peek_board(project_id);
  for (const board::BoardItem& item : board.items) {
    // Items of other kinds, or without a source, show no asset file. A photo whose source matches
    // no row finds an empty range below and changes nothing.
    if (item.kind != "photo" || !item.src) continue;
    const auto [first, last] = by_filename.equal_range(*item.src);
    for (auto it = first; it != last; ++it) {
      types::AssetEntry& row = *it->second;
      row.board_item_id = item.id;
      row.status = item.status;
      row.client_pick = item.client_pick;
      // Only the default origin gives way; a cover or render placed on the board keeps its own,
      // and a second item for the same file changes nothing here.
      if (row.origin == "uploaded") row.origin = "board";
    }
  }

  // Runs after the sidecar and board passes, so that the rows already carry their stack, version
  // number and board status.
  carry_stack_approval(rows);
  return rows;
}

std::vector<AssetTagRow> list_project_asset_tags(std::string_view project_id) {
  const fs::path dir = project_dir_path(project_id);
  const HydrationMarkers markers = load_hydration_markers(project_id);
  const fs::path tags_dir = dir / kTagsDir;
  const std::optional<std::unordered_set<std::string>> sidecars = list_tag_sidecars(tags_dir);
  const AssetScan scan = scan_assets(dir, markers);

  std::vector<AssetTagRow> rows;
  rows.reserve(scan.local.size() + scan.placeholders.size());
  for (const fs::directory_entry& entry : scan.local) {
    AssetTagRow row;
    row.filename = internal::path_text(entry.path().filename());
    // Uses the same tag look-up as the full listing, so both report the same tags for a file; the
    // colours and description read with them are dropped.
    row.tags = listed_asset_tags(tags_dir, row.filename, sidecars).tags;
    rows.push_back(std::move(row));
  }
  for (const auto* placeholder : scan.placeholders) {
    AssetTagRow row;
    row.filename = placeholder->first;
    row.tags = listed_asset_tags(tags_dir, row.filename, sidecars).tags;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zorv::registry
