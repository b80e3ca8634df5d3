#pragma once
// zorv::registry assets: the listing of a project's image assets. Every regular file of the
// project's "images" folder (links by their target, hidden files included) is a row; media that
// sync knows of but has not brought in yet (hydration markers) are placeholder rows; every row
// carries its sidecar data (rating, version stack, tags, colours, description) and the photo item
// of the board that shows it, and the approval of a version stack is carried to its newest
// member. Changes nothing on disk and takes no lock of its own. Throws AppError for an invalid
// project id and for a board that cannot be loaded; everything else degrades to no data.

#include <string>
#include <string_view>
#include <vector>

#include "types/rows.hpp"

namespace zorv::registry {

// Local files in directory order, then placeholders. Not sorted.
std::vector<types::AssetEntry> list_project_assets(std::string_view project_id);

// The same rows, in the same order, with only the file name and the tags: for readers that need
// no more, it skips the per-file stat, the board and the version and rating sidecars (and so
// does not fail on an unreadable board).
struct AssetTagRow {
  std::string filename;
  std::vector<std::string> tags;
};
std::vector<AssetTagRow> list_project_asset_tags(std::string_view project_id);

}  // namespace zorv::registry
