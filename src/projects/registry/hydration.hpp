#pragma once
// zorv::registry hydration: media that a project knows but does not hold in "images" yet,
// recorded as markers in "hydration.json" with a stand-in thumbnail in ".hydration-thumbs";
// the deleted-media ledger "deleted-media.json" of file names the project has deleted; and the
// two guarded operations through which media sync changes a project's media.
//
// The process-wide hydration lock serialises every change of markers and ledger and the caller
// steps of install and commit; it is not re-entrant and nothing here takes another lock under it.
// Steps run under the lock and must take no lock of this store. Readers never fail; writers
// refuse to replace a present file that cannot be read (it is quarantined). Throws AppError.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

namespace zorv::registry {

struct HydrationMarker {
  std::string media_id;
  std::uint64_t size_bytes = 0;
  std::string at;
  bool operator==(const HydrationMarker&) const = default;
};

using HydrationMarkers = std::unordered_map<std::string, HydrationMarker>;
using DeletedMedia = std::unordered_map<std::string, std::string>;
using MediaStep = std::function<void()>;  // throws AppError on failure

inline constexpr std::string_view kHydrationFile = "hydration.json";
inline constexpr std::string_view kHydrationThumbsDir = ".hydration-thumbs";
inline constexpr std::string_view kDeletedMediaFile = "deleted-media.json";

std::mutex& hydration_mutation_lock();

HydrationMarkers load_hydration_markers(std::string_view project_id) noexcept;
// The caller holds the hydration lock.
void save_hydration_markers(std::string_view project_id, const HydrationMarkers& markers);
// Removes one marker (strict read; writes only when there was one). Caller holds the lock.
void clear_hydration_marker_unlocked(std::string_view project_id, std::string_view filename);
std::filesystem::path hydration_thumb_path(const std::filesystem::path& project_dir,
                                           std::string_view filename);

DeletedMedia load_deleted_media(std::string_view project_id) noexcept;
// Adds or refreshes the file name's entry with the current time. Caller holds the lock.
void record_deleted_media(std::string_view project_id, std::string_view filename);

// False (step not run) when the name is in the ledger; else runs the step and records the marker.
bool install_media_if_not_deleted(std::string_view project_id, std::string_view filename,
                                  const std::optional<HydrationMarker>& marker,
                                  const MediaStep& install);
// False (step not run) unless the file's marker names `expected_media_id`; else runs the step
// and removes the marker.
bool commit_hydration_if_current(std::string_view project_id, std::string_view filename,
                                 std::string_view expected_media_id, const MediaStep& commit);

}  // namespace zorv::registry
