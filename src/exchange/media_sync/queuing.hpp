#pragma once
// zorv::media_sync queuing: turns a media file a store has just saved into a durable upload
// intent of its workspace: the workspace resolved, the upload pinned to the exact incarnation of
// the scope's owner, admitted against the evidence budget, its bytes copied once into an
// immutable spooled payload (with their SHA-256), the intent appended to the queue and a
// background drain started.
//
// Failure: the spawn_* entry points never fail their caller (they log, or stay silent where a
// missing session or workspace explains itself); the queuing steps answer AppError.
// Threads: queuing runs on the caller's thread, the copy included; the drain runs in the
// background. Lock order: upload_queue_mutex, then a lease, then the registry ownership lock;
// no caller may hold the registry ownership lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "media_sync/context.hpp"
#include "media_sync/queue.hpp"

namespace zorv::media_sync {

inline constexpr std::size_t kCopyChunk = 2097152;
inline constexpr std::size_t kWorstRecordLimit = 262144;
inline constexpr std::string_view kQueueBusy = "Media queue is busy; publication will retry";

// The fire-and-forget entry points.
void spawn_upload_for_scope(std::string_view scope, const fs::path& file) noexcept;
void spawn_upload_for_scope_incarnation(std::string_view scope, const fs::path& file,
                                        std::uint64_t generation, std::string_view workspace_id,
                                        std::string_view owner_created_at) noexcept;
void spawn_upload_file_scoped_with_context(MediaSyncContext ctx, const fs::path& file,
                                           const std::optional<std::string>& scope) noexcept;
void spawn_brain_doc_upload(MediaSyncContext ctx, const fs::path& file, std::string_view media_name,
                            const std::optional<std::string>& scope,
                            const std::optional<std::string>& owner_created_at,
                            std::string_view entity_id, const nlohmann::json& op,
                            std::string_view summary) noexcept;

// An unscoped upload under `media_name`: true once queued (and a drain started), false without a
// sync session, Client 409 kQueueBusy while other queuing holds the queue (nothing is spooled
// then). An unscoped upload of that name already in the queue or taken by a drain counts as
// queued: it is not queued or spooled a second time.
[[nodiscard]] std::expected<bool, AppError> queue_named_upload(std::string_view workspace_id,
                                                               const fs::path& file,
                                                               std::string_view media_name);
// A file and the media name it is uploaded under.
struct NamedFile {
  fs::path file;
  std::string media_name;
};
// queue_named_upload for several files under one hold of the queue, in order, then one drain:
// all are queued (or found queued) or, with the queue busy, none is touched. An error of one
// file ends the batch; the files queued before it stay queued.
[[nodiscard]] std::expected<bool, AppError> queue_named_uploads(std::string_view workspace_id,
                                                                std::span<const NamedFile> files);

[[nodiscard]] Status queue_upload(const MediaSyncContext& ctx, const fs::path& file,
                                  std::string_view media_name,
                                  const std::optional<std::string>& scope,
                                  const std::optional<PendingMediaCompletion>& completion);
[[nodiscard]] Status queue_upload_admitted(const MediaSyncContext& ctx, const fs::path& file,
                                           std::string_view media_name,
                                           const std::optional<std::string>& scope,
                                           const std::optional<std::string>& owner_created_at,
                                           const std::optional<PendingMediaCompletion>& completion);
// The caller holds upload_queue_mutex().
[[nodiscard]] Status queue_upload_admitted_locked(
    const MediaSyncContext& ctx, const fs::path& file, std::string_view media_name,
    const std::optional<std::string>& scope, const std::optional<std::string>& owner_created_at,
    const std::optional<PendingMediaCompletion>& completion);

// True for a path under the data root's ".cache" folder (compared component by component).
bool is_local_derivative(const fs::path& file);
// The name an upload of `file` takes: its last component, "asset.bin" when it has none.
std::string media_name_of(const fs::path& file);

// Starts the background drain of the context's workspace on the services' runtime (defined in
// drain.cpp) unless one runs for its account generation and workspace; that one drains again
// while a queue or sending file is left. Without a runtime the intents stay queued.
void spawn_upload_queue_drain(MediaSyncContext ctx) noexcept;

}  // namespace zorv::media_sync
