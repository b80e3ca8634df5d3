#pragma once
// The outbox drain: one workspace's queued changes pushed to the sync server in acknowledged
// batches (drain_outbox), with the segment reading, checks, isolation of refused changes and
// requeueing it is made of.
//
// Blocking: the drain waits on files and on the server; callers run it off the event loop.
// Drains of one workspace are serialised by outbox_drain_serializer; drains of different
// workspaces run side by side. Account writes are held around file work only, never across a
// request, so an account transition meanwhile ends the drain at its next file step.
// Failures are AppError values (configuration errors with fixed texts for the exchange itself);
// whatever was not settled stays in the staged segment for the next drain.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "net/http.hpp"
#include "sync/config.hpp"
#include "sync/outbox.hpp"

namespace zorv::sync {

// Changes pushed per request.
inline constexpr std::size_t kPushBatchSize = 200;
// A push reply larger than this is refused unread.
inline constexpr std::size_t kMaxPushReplyBytes = std::size_t{16} << 20;

// The write-ahead intents of stores above sync (the content planner's, the explore vault's),
// published by each drain before it stages anything. Each answers how many changes it queued
// for the account generation it is given, and throws AppError. Unset members answer 0.
struct StoreIntentSlots {
  std::function<std::size_t(std::uint64_t generation)> planner;
  std::function<std::size_t(std::uint64_t generation)> explore;
  // The explore vault's sync journal lists pending collection intents or holds a vault snapshot
  // whose write is still pending. Unset: false.
  std::function<bool()> explore_sync_state_pending;
  // The explore vault has any pending sync intent. Unset: false.
  std::function<bool()> explore_has_pending_intent;
  // The pending-change questions of a pull (Unset: false): a planned post of the workspace has a
  // pending sync intent; a planned post of that project has one; an explore collection has one.
  std::function<bool(std::string_view workspace_id, std::string_view post_id)>
      planner_has_pending_intent;
  std::function<bool(std::string_view workspace_id, std::string_view project_id)>
      planner_has_pending_project_intent;
  std::function<bool(std::string_view workspace_id, std::string_view collection_id)>
      explore_has_pending_collection_intent;

  // The stores' side of a pull. Each runs `check` under its store lock before it writes (its
  // AppError ends the apply), answers whether the store changed, and throws AppError. While a
  // member is unset the pulled change is parked (sync/parked_changes), not applied.
  // The planned post upsert takes the raw payload: which keys it carries and how it reads are the
  // planner's.
  std::function<bool(std::string_view workspace_id, const nlohmann::json& payload,
                     const std::function<void()>& check)>
      planner_apply_remote_upsert_checked;
  std::function<bool(std::string_view workspace_id, std::string_view post_id,
                     const std::function<void()>& check)>
      planner_apply_remote_delete_checked;
  // The entity id as pulled, the op, the namespaced collection id and the prepared payload (none
  // for a delete).
  std::function<bool(std::string_view workspace_id, std::string_view entity_id,
                     std::string_view op, std::string_view collection_id,
                     const std::optional<nlohmann::json>& payload,
                     const std::function<void()>& check)>
      explore_apply_change_checked;
  // Where the vault keeps the workspace's shared media file of that name; none when it has no
  // place for it.
  std::function<std::optional<std::filesystem::path>(std::string_view workspace_id,
                                                     std::string_view media_name)>
      explore_shared_blob_path;
};
// Installs the slots; answers the previous ones.
StoreIntentSlots set_store_intent_slots(StoreIntentSlots slots);
// A copy of the installed slots.
StoreIntentSlots store_intent_slots();

// The options of every client that carries the session token: a 20-second time-out, and no
// redirect to another origin (the bearer token would follow it there).
http::ClientOptions sync_client_options();

// The workspace's drain lock, created on first use and kept for the life of the process.
std::mutex& outbox_drain_serializer(std::string_view workspace_id);

// Nothing when the change may be pushed from this workspace's outbox, else the reason: "queued
// row belongs to workspace <its>, not <this>", or "invalid tenant envelope for queued <type>
// <id> <op>" when it fails tenant_consistent (the rule try_enqueue queued it by).
std::optional<std::string> validate_queued_outbox_change(std::string_view workspace_id,
                                                         const OutboxChange& change);

// The readable changes of a staged segment in file order. Lines are counted from 1 at every
// "\n"; blank ones (spaces, tabs, CR, LF, FF only) are skipped; a line that does not read, or
// fails validate_queued_outbox_change, is quarantined with the reader's or the check's text
// and left out. Io error when the file cannot be read; a quarantine that fails ends the read.
[[nodiscard]] std::expected<std::vector<OutboxChange>, AppError> read_outbox_segment(
    std::string_view workspace_id, const std::filesystem::path& segment);

// Under an account write for `generation`, replaces `segment` with the compact lines of
// changes[next...] (each ending in "\n"). The file keeps its name, and a sending segment its
// marker, so the next drain stages it first.
[[nodiscard]] std::expected<void, AppError> requeue_unsent(std::uint64_t generation,
                                                           const std::filesystem::path& segment,
                                                           std::span<const OutboxChange> changes,
                                                           std::size_t next);

// Publishes the pending registry, document, planner and explore intents (the first failure ends
// the drain before anything is staged), then, holding the workspace's drain lock, pushes every
// segment of the workspace's outbox oldest first in batches of kPushBatchSize to
// <base>/push and keeps each acknowledged batch as receipts. A batch the server refuses as out
// of scope (403 "change-scope") is pushed again one change at a time until the refused change
// is found; that change is set aside by reject_change and the batches resume. A membership or
// write refusal pauses the workspace; every failure requeues the unsent changes and answers the
// push's error. A fully pushed segment is removed and the workspace's pause cleared.
[[nodiscard]] std::expected<void, AppError> drain_outbox(const SyncConfig& config,
                                                         const http::Client& client,
                                                         std::string_view workspace_id);

}  // namespace zorv::sync
