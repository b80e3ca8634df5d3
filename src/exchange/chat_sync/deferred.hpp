#pragma once
// The durable queue of pulled chat changes whose context (organisation, project, client or
// talent) has not arrived locally yet: one file per entity under
// activity/chat-deferred/<organisation id>/<digest>.json, bounded by age (30 days) and size (500
// per organisation), replayed in feed order after registry pages and on every sync pass, with
// stall and eviction notices in the activity log and on "inbox-event".
//
// Every operation runs inside an account-boundary write: the pull's (defer_pulled_change), or
// the one replay_deferred_for_org and reconcile_deferred_at open. The queue has no lock of its
// own; only the sync engine's pull and loop touch it. Failures are AppError, thrown.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat_sync/contexts.hpp"
#include "json/json.hpp"

namespace zorv::chat_sync {

struct DeferredChatChange {
  std::string org_id;
  std::string context_id;
  std::string scope;  // "project", "client" or "talent"
  std::string entity_type;
  std::string entity_id;
  std::string thread_id;
  std::string op;
  nlohmann::json payload;
  std::int64_t seq = 0;
  std::string deferred_at;
  std::uint32_t attempts = 0;
  bool operator==(const DeferredChatChange&) const = default;
};

inline constexpr std::size_t kDeferredMaxRecords = 500;
inline constexpr std::int64_t kDeferredMaxAgeSeconds = 30LL * 24 * 60 * 60;
inline constexpr std::uint32_t kDeferredMaxAttempts = 50;

// activity/chat-deferred/<org id> under the data root; the path-segment error for an unsafe id.
fs::path deferred_dir(std::string_view org_id);
// The record's file name: hex SHA-256 of org id, NUL, entity type, NUL, entity id, and ".json".
std::string deferred_file_name(const DeferredChatChange& record);
// A fresh record: deferred_at now, attempts 0.
DeferredChatChange deferred_record(std::string_view org_id, std::string_view context_id,
                                   Scope scope, std::string_view entity_type,
                                   std::string_view entity_id, std::string_view thread_id,
                                   std::string_view op, nlohmann::json payload, std::int64_t seq);
// Stores the record (replacing the entity's earlier one), then evicts by age and size.
void defer_pulled_change(DeferredChatChange record);
// The readable records of a folder with their files, in directory order. An unreadable record
// file is copied to the quarantine with its error, announced as one eviction and removed.
std::vector<std::pair<fs::path, DeferredChatChange>> load_deferred(const fs::path& folder);
// Replays the organisation's records in seq order; answers the number applied. The caller holds
// an account-boundary write.
std::size_t replay_deferred_unleased(std::string_view org_id);
std::size_t replay_deferred_for_org(std::string_view org_id, std::uint64_t generation);
// Every organisation of the registry in registry order, in one account-boundary write.
std::size_t reconcile_deferred_at(std::uint64_t generation);
// The eviction notice: one activity event and one inbox notice.
void surface_deferred_eviction(std::string_view org_id, std::uint64_t count);
// The window-event slot of the application handle, set at start-up: the team receipts'
// announcement goes through it (the deferred notices are sync::emit_inbox_event's). Answers
// false when there is no handle to emit through. Until set (and in tests that set nothing)
// nothing is emitted.
using ChatEventEmitter = std::function<bool(std::string_view event, const nlohmann::json& payload)>;
ChatEventEmitter set_chat_event_emitter(ChatEventEmitter emitter);
// Emits through the slot; false when nothing was emitted. Never throws.
bool emit_chat_app_event(std::string_view event, const nlohmann::json& payload) noexcept;
// The start-up step after the journal passes: reconcile_deferred_at with the current
// generation; a failure is logged as a warning.
void reconcile_deferred_at_startup() noexcept;

}  // namespace zorv::chat_sync

template <> struct zorv::json::Describe<zorv::chat_sync::DeferredChatChange> {
  using T = zorv::chat_sync::DeferredChatChange;
  static constexpr std::string_view name = "DeferredChatChange";
  static constexpr auto fields = ::zorv::json::field_table(
      field("org_id", &T::org_id), field("context_id", &T::context_id),
      field("scope", &T::scope), field("entity_type", &T::entity_type),
      field("entity_id", &T::entity_id), field("thread_id", &T::thread_id), field("op", &T::op),
      field("payload", &T::payload), field("seq", &T::seq),
      field("deferred_at", &T::deferred_at), field("attempts", &T::attempts, Default()));
};
