#pragma once
// zorv::explore remote_apply: shared collections pulled from the organisation merged into the
// local vault (the sync engine's applier of prepared "explore_collection" changes), their owner
// and the items' origins recorded in the sync-state journal, and the delivery of a downloaded
// shared image from media sync's cache into the organisation's shared-originals folder.
//
// Locks: apply_change_checked takes the explore write lock for the whole apply and never the
// registry ownership lock, so the pull may call it while holding that one. Delivery takes no
// lock of the vault: media sync calls it under its own locks and it writes only its one target.
// Any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace zorv::explore {

// Applies one prepared change of a shared collection: `wire_id` is the collection's id in the
// organisation's sync stream, `local_collection_id` the namespaced id it has here, `payload` the
// prepared {"collection", "items"} of an upsert (none for a delete). `check` is the sync engine's
// replay check; it runs once the pending vault write is finished and before anything is
// recorded, and what it throws ends the apply. With a non-empty `org_id` the owner and the
// items' origins are recorded for every operation (an id that is no safe path segment ends the
// apply with nothing recorded). Answers whether the vault file was rewritten (at most once, as a
// whole). Throws AppError: the check's refusal, the journal's and the vault's read and write
// errors, a vault that cannot be turned into a JSON value (Config).
bool apply_change_checked(std::string_view org_id, std::string_view wire_id, std::string_view op,
                          std::string_view local_collection_id,
                          const std::optional<nlohmann::json>& payload,
                          const std::function<void()>& check);

// Puts the downloaded blob `cached` at shared_blob_path(org_id, media_name): nothing is written
// when there is no such path; with a media id the target is replaced atomically; without one it
// is written only when it is missing, cannot be examined or is empty. The error of copy_atomic
// leaves the target as it was.
[[nodiscard]] std::expected<void, AppError> deliver_shared_blob_from_cache(
    const std::filesystem::path& cached, std::string_view media_name, std::string_view org_id,
    std::string_view media_id);

}  // namespace zorv::explore
