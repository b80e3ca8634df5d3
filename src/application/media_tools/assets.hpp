#pragma once
// The asset tools of zorv-media over one project's images folder: list_assets (every asset with
// its tags, notes, origin and versions), tag_assets and untag_assets (the project's user tags put
// on files or taken off, a missing tag created with the next palette colour), and update_asset
// (a new name that never overwrites another file, and the notes in the file's sidecar).
//
// The project comes from the project keys of the arguments (resolve_project). Handlers run on
// the dispatcher's blocking pool under its account write, read the stores afresh on every call
// and throw AppError; the first failing check ends the call before anything is written.

#include <array>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace zorv::first_party_mcp {

inline constexpr std::string_view kListAssetsNote =
    "Filenames are the identifiers generate's references and board photo srcs take.";

// The colours of tags that tag_assets creates, by (tags the project had) mod 8.
inline constexpr std::array<std::string_view, 8> kNewTagPalette = {
    "#f43f5e", "#f97316", "#f59e0b", "#10b981", "#06b6d4", "#1061dd", "#8b5cf6", "#8b8a92"};

// {"assets", "count", "fileId", "note"}: one row per store row, in the store's order.
nlohmann::json h_list_assets(const nlohmann::json& args);

// tag_assets (add) or untag_assets: {"fileId", "filenames", "missingTags", "tagged"|"untagged"}.
// Client 400 "<tool> requires filenames and at least one tag." when either list is empty.
nlohmann::json h_tag_assets(const nlohmann::json& args, bool add);

// update_asset: {"fileId", "filename", "notesSet", "renamedTo"}. Client 400 for no filename or
// nothing to change, 404 for a file the images folder does not hold.
nlohmann::json h_update_asset(const nlohmann::json& args);

}  // namespace zorv::first_party_mcp
