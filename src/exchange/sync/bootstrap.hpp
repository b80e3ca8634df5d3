#pragma once
// Local state that existed before this installation synced with a server.
//
// Initial publication (bootstrap_if_needed): once per sync server every workspace that is not
// paused is queued whole (queue_existing_org_state) and pushed, then the server's base URL is
// recorded in activity/.sync-bootstrapped. A workspace that was paused at that moment is named in
// activity/.sync-bootstrap-deferred and published by the first call after its pause is lifted.
//
// Replay bootstrap (snapshot_bootstrap_eligible, begin_workspace_bootstrap, bootstrap_path): the
// first pull of a workspace without a cursor may ask for a replay snapshot only when this device
// holds no local state it could collide with, and applies its pages above the floor of its own
// push receipts kept in activity/<workspace>.replay-bootstrap.
//
// Locks: bootstrap_if_needed and republish_org_to_outbox take an account write and the registry
// ownership lock themselves (never across a push); the replay functions take none (the pull holds
// both). Failures are AppError values; the fixed texts are below.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "net/http.hpp"
#include "sync/config.hpp"
#include "sync/field_stamps.hpp"
#include "types/registry.hpp"

namespace zorv::sync {

inline constexpr std::string_view kBootstrapMarkerName = ".sync-bootstrapped";
inline constexpr std::string_view kBootstrapDeferredName = ".sync-bootstrap-deferred";
inline constexpr std::string_view kReplayBootstrapSuffix = ".replay-bootstrap";

inline constexpr std::string_view kSeedNotQueued = "Sync seed was not durably queued";
inline constexpr std::string_view kWaitingForExplore =
    "Sync bootstrap is waiting for pending Explore edits";
inline constexpr std::string_view kWaitingForLocalChanges =
    "Sync bootstrap is waiting for pending local changes to drain";
inline constexpr std::string_view kInvalidReplayMarker = "Invalid replay bootstrap marker";

// Publishes every workspace that is not paused once per base URL, and the deferred workspaces
// whose pause was lifted since. The marker is written only after every drain succeeded; a failure
// leaves what was queued in the outbox and the whole publication runs again on the next call.
[[nodiscard]] std::expected<void, AppError> bootstrap_if_needed(const SyncConfig& config,
                                                                const http::Client& client);

// Queues the workspace row, its clients and talent, then each of its projects with its comment
// document, board and shot lists (each when not empty, each read under its store's write lock).
// The caller holds the registry ownership lock. A queueing call that queues nothing ends it with
// Config kSeedNotQueued.
[[nodiscard]] std::expected<void, AppError> queue_existing_org_state(const types::Registry& registry,
                                                                     const types::Org& org);

// queue_existing_org_state as it was first written, each registry row stamped, queued and its
// intent dropped before the next (a stamp-store load and save per row): the same lines in the
// same order, for comparing the two.
[[nodiscard]] std::expected<void, AppError> queue_existing_org_state_row_by_row(
    const types::Registry& registry, const types::Org& org);

// queue_existing_org_state of one workspace under an account write and the ownership lock. False
// without a sync session or when the registry has no such workspace.
[[nodiscard]] std::expected<bool, AppError> republish_org_to_outbox(std::string_view workspace_id);

// activity/<workspace>.replay-bootstrap; the id must be a safe path segment.
[[nodiscard]] std::expected<std::filesystem::path, AppError> bootstrap_path(
    std::string_view workspace_id);

// True when this device holds no local state a replay snapshot could collide with: no pending
// explore state, no project, client or talent, no stamp of anything but a workspace, no file
// below the data root's folders (logs, caches, the secret store, the start-up repair marks and
// the sync directory aside), and no outbox, media upload or pending entry in the sync directory.
[[nodiscard]] std::expected<bool, AppError> snapshot_bootstrap_eligible(
    std::string_view workspace_id);

// The receipts floor when a replay bootstrap is in effect (the marker's, or a new marker's when
// a workspace without cursor and without local rows starts one), none otherwise. A new one waits
// (Config kWaitingForLocalChanges) while the workspace's outbox or upload queue, or any pending
// journal, holds a file; the quarantines of set-aside lines and uploads are not waited for.
[[nodiscard]] std::expected<std::optional<std::int64_t>, AppError> begin_workspace_bootstrap(
    const SyncConfig& config, std::string_view workspace_id, std::uint64_t cursor);

// True when `path` (its own type, links not followed) is a file, a link or anything else that is
// not a folder, or a folder holding one at any depth. A missing path is false.
[[nodiscard]] std::expected<bool, AppError> has_materialized_files(const std::filesystem::path& path);

// True when any entity key is shorter than ten bytes or does not begin with "workspace:".
bool has_non_workspace_stamps(const field_stamps::StampStore& store);

}  // namespace zorv::sync
