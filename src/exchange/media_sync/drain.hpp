#pragma once
// zorv::media_sync drain: publishes a workspace's queued uploads strictly in order. The queue is
// staged into the sending file, each intent checked (spool name, quarantine, workspace, scope
// owner, workspace binding), uploaded, its media id recorded, a brain-document completion run
// and the spooled copy removed. A terminal failure retires what was uploaded and quarantines the
// intent with a "failed" event; any other failure hands the rest back to the queue and ends the
// drain until the next one (a later queuing, the sync pass, start-up).
//
// Also the background drain of queuing (spawn_upload_queue_drain in queuing.hpp: at most one
// per account generation and workspace, draining again while work is left) and the sync pass's
// pair has_pending_uploads / drain_pending_uploads.
//
// Failure: AppError; the called operations' errors pass through. Threads: any; one workspace's
// drains serialise on its drain lock. Lock order: the drain lock (held across every wait), then
// upload_queue_mutex (short file steps only), then an account write, then the registry
// ownership lock.

#include <expected>
#include <functional>
#include <string_view>

#include "core/error.hpp"
#include "media_sync/context.hpp"

namespace zorv::media_sync {

// One drain of the context's workspace. Blocks until it ends.
[[nodiscard]] std::expected<void, AppError> drain_upload_queue_with_context(MediaSyncContext& ctx);

// Runs `step` holding upload_queue_mutex, a lease of the context and the registry ownership
// lock (released in reverse order); the lease's refusal is returned without running it.
[[nodiscard]] std::expected<void, AppError> with_upload_queue_owner(
    const MediaSyncContext& ctx, const std::function<std::expected<void, AppError>()>& step);

// Whether the workspace's queue file, sending file or spool folder exists under the data root
// (metadata only). False for an id that is not a safe segment.
bool has_pending_uploads(std::string_view workspace_id);
// For a sync pass: under an account write for the configuration's generation, the checks of
// has_pending_uploads; with work, one drain in a context of its own. Answers whether there was
// work; a failure is logged at debug level and returned.
[[nodiscard]] std::expected<bool, AppError> drain_pending_uploads(const SyncConfig& config,
                                                                  std::string_view workspace_id);

}  // namespace zorv::media_sync
