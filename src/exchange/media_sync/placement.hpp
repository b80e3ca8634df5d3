#pragma once
// zorv::media_sync placement: a cached medium placed where the user works with it. A pulled
// medium goes to its owning project or to every project of the workspace that refers to it
// (a full copy, or a thumbnail and a hydration marker where the project keeps originals in the
// cloud); brain documents and explore originals go to their stores through the services slot.
// A claim copies cached media that a project or a chat scope refers to and lacks.
//
// Every installation into a project goes through registry::install_media_if_not_deleted, so a
// file the user deleted there is never put back. A medium without owning project never
// replaces a file that exists at its destination (that file is the project's own).
// Threads: the mirror runs under the caller's lease and the registry ownership lock; claims
// take neither (their installations take the project store's hydration lock).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::media_sync {

namespace fs = std::filesystem;

inline constexpr std::string_view kBrainDocPrefix = "braindoc--";
inline constexpr std::string_view kExplorePrefix = "explorevault--";
inline constexpr std::string_view kPlannerPrefix = "planner-";
inline constexpr std::uint32_t kThumbSide = 512;
inline constexpr std::uint8_t kThumbQuality = 82;

// Places the cached file `name` (media id may be empty) into the workspace's projects; the
// first failing installation is answered after every project was tried. When the media id is
// not empty and no project kept a full copy, the cached file is removed.
[[nodiscard]] std::expected<void, AppError> mirror_into_projects_with_id_already_locked(
    std::string_view workspace_id, const fs::path& cached, std::string_view name,
    std::string_view media_id, const std::optional<std::string>& owning_project);

// The projects of the workspace (registry order) that the medium goes to: the owner alone when
// it belongs to the workspace, else every project that refers to the name. Never fails.
std::vector<std::string> delivery_targets(std::string_view workspace_id,
                                          const std::optional<std::string>& owning_project,
                                          std::string_view name);
// Whether the project has "images/<name>" or "images/planner/<name>", names it anywhere in the
// text of "board.json" or "planner.json", or in one of its chat transcripts. Never fails.
bool project_references(std::string_view project_id, std::string_view name);
bool chat_transcripts_name(std::string_view project_id, std::string_view name);
// Whether a "*.json" transcript directly in `chats` (an array of messages) lists the name in a
// message's "images". Never fails.
bool chat_json_names_file(const fs::path& chats, std::string_view name);

// Copies the cached media that the scope (a project id, "client:<id>" or "talent:<id>") refers
// to and lacks into its image folder; answers how many. Reads each document of the scope once,
// whatever the size of the cache. 0 when nobody is signed in to sync. Never fails.
std::size_t claim_referenced_from_cache(std::string_view scope) noexcept;

}  // namespace zorv::media_sync
