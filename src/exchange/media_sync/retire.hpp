#pragma once
// zorv::media_sync retire: asks the media service to delete one uploaded asset (DELETE
// "/media/<id>", 30 s, one attempt), for uploads whose owner no longer exists in the form they
// were uploaded for. Writes nothing locally.
//
// Failure: the safe_segment error for an unsafe id (nothing sent), the phase's error, Network
// "media retirement: <client text>" without an answer, Network "media retirement HTTP <status>
// <phrase>" for any status but 204 and 404. Threads: the caller's (the drain's).

#include <chrono>
#include <expected>
#include <string_view>

#include "core/error.hpp"

namespace zorv::media_sync {

class MediaSyncContext;

inline constexpr std::chrono::seconds kRetireTimeout{30};

[[nodiscard]] std::expected<void, AppError> retire_media_asset(MediaSyncContext& ctx,
                                                               std::string_view media_id);

}  // namespace zorv::media_sync
