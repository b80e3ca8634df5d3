#pragma once
// zorv::media_sync pull_apply: one pulled change of a medium turned into files. The medium is
// taken from the workspace's media cache when the cached copy carries the same media id, else
// downloaded (no lock held while it streams) and committed into the cache with its record; then
// it is placed. The owner check is made before the download and again, under the lease and the
// registry ownership lock, before the bytes are committed. A downloaded body that is not what
// the medium's name claims (check_download_claim) is skipped with an error log line: nothing is
// cached or placed.
//
// Answers true (placed), false (skipped: the pull moves past the change) or an AppError (the
// pull stops its batch at this change). Threads: the caller's.

#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "media_sync/services.hpp"

namespace zorv::http {
class Client;
}

namespace zorv::media_sync {

[[nodiscard]] std::expected<bool, AppError> apply_media_change(
    const SyncConfig& config, const http::Client& client, std::string_view workspace_id,
    std::string_view entity_id, std::string_view op, const std::optional<nlohmann::json>& payload);

}  // namespace zorv::media_sync
