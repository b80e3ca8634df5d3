#pragma once
// zorv::registry sidecars: what the store knows about a project's image assets beyond the files
// in "images", kept beside that folder and keyed by the asset's plain file name: "ratings.json"
// (file name to rating), "versions.json" (file name to version stack and number), one tag
// sidecar per asset in ".tags" ("<file name>.json"), and RAW previews in ".raw-previews".
//
// Readers never fail: a missing, unreadable or unparsable file reads as no data. Writers of the
// whole-map files do their read-change-write under one process-wide lock per file kind and
// refuse (AppError Io, invalid data) to overwrite a present file that cannot be read, which is
// copied to the quarantine first; a missing file starts empty. Every write is atomic. Any
// thread may call these.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "types/rows.hpp"

namespace zorv::registry {

struct AssetVersion {
  std::string group;
  std::int64_t no = 1;
  bool operator==(const AssetVersion&) const = default;
};

struct AssetTags {
  std::vector<std::string> tags;
  std::vector<std::string> colors;
  std::optional<std::string> description;
  bool operator==(const AssetTags&) const = default;
};

using RatingsMap = std::unordered_map<std::string, std::int64_t>;
using VersionsMap = std::unordered_map<std::string, AssetVersion>;

inline constexpr std::string_view kRatingsFile = "ratings.json";
inline constexpr std::string_view kVersionsFile = "versions.json";
inline constexpr std::string_view kTagsDir = ".tags";
inline constexpr std::string_view kRawPreviewsDir = ".raw-previews";

RatingsMap load_ratings(std::string_view project_id) noexcept;
// Replaces the whole map (under the ratings lock). Throws AppError.
void save_ratings(std::string_view project_id, const RatingsMap& ratings);
// Sets (1..5, else Client 400 "Rating must be between 1 and 5") or clears one rating.
void set_asset_rating(std::string_view project_id, std::string_view filename,
                      std::optional<std::int64_t> rating);
// Read-change-write of the ratings map under the ratings lock; `change` answers whether to save.
void mutate_ratings(std::string_view project_id, const std::function<bool(RatingsMap&)>& change);

VersionsMap load_versions(std::string_view project_id) noexcept;
// Read-change-write of the versions map under the versions lock; `change` answers whether to
// save. Throws AppError.
void mutate_versions(std::string_view project_id,
                     const std::function<bool(VersionsMap&)>& change);

// The tag sidecar of `filename` in `tags_dir` (or its older name "<second-last piece>.json").
AssetTags load_tags(const std::filesystem::path& tags_dir, std::string_view filename) noexcept;
AssetTags load_asset_tags(std::string_view project_id, std::string_view filename) noexcept;
// The file names in `tags_dir` (none when it does not exist), or nothing when it cannot be
// listed. With them, load_tags_among() reads only the sidecars that exist: a listing of many
// assets then opens no file for an untagged one.
std::optional<std::unordered_set<std::string>> list_tag_sidecars(
    const std::filesystem::path& tags_dir) noexcept;
// load_tags(), answering no tags at once when `present` holds neither sidecar name of the file.
AssetTags load_tags_among(const std::filesystem::path& tags_dir, std::string_view filename,
                          const std::unordered_set<std::string>& present) noexcept;
// The file-name rule of save_asset_tags: Io "Invalid asset filename: {}" (the name quoted) for a
// name that is not one plain segment, or that is "user-tags".
void check_asset_filename(std::string_view filename);
// Writes the whole sidecar. Refuses "Invalid asset filename: {}" for a name that is not one
// plain segment, and the names "user-tags" whose sidecar would be the user-tag store; then a
// description over the cap of texts a person writes (text_caps: Client 400 "description exceeds
// the 20000-byte cap."), before anything is written.
void save_asset_tags(std::string_view project_id, std::string_view filename,
                     const std::vector<std::string>& tags, const std::vector<std::string>& colors,
                     std::string_view description);
// The current sidecar path of an asset (not the older name).
std::filesystem::path tag_sidecar_path(const std::filesystem::path& project_dir,
                                       std::string_view filename);
// "<trimmed description> — style: <tags>", either part alone, or nothing.
std::optional<std::string> asset_description(std::string_view project_id,
                                             std::string_view filename) noexcept;

bool is_raw_filename(std::string_view filename);
std::filesystem::path raw_preview_path(const std::filesystem::path& project_dir,
                                       std::string_view filename);
std::filesystem::path raw_preview_path_for(std::string_view project_id, std::string_view filename);

// Carries a review approval from an older member of a version stack to its newest member when
// that one is not on the board (types::apply_version_rule).
void carry_stack_approval(std::vector<types::AssetEntry>& entries);

}  // namespace zorv::registry
