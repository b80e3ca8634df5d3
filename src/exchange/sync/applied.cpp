/*
 * Collects what pulled batches changed and tells the rest of the app about it. Batch results are
 * merged with Applied::append, which sends chat entries through record_chat so that repeats
 * collapse into one, while project and entity ids keep their repeats. emit_applied then turns the
 * merged record into app events, the general one first and the chat ones last. announce_superseded
 * is separate from that record: it writes an activity row and an inbox notice for local field
 * values that lost to a pulled change.
 */
#include "sync/applied.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "registry/neighbours.hpp"
#include "sync/config.hpp"
#include "sync/inbox.hpp"

namespace zorv::sync {

namespace {

using Json = nlohmann::json;

template <class T>
void move_all(std::vector<T>& into, std::vector<T>& from) {
  // Moves the strings out and leaves `from` with emptied-out elements. The two vectors must be
  // different objects, which append ensures by taking `other` by value.
  into.insert(into.end(), std::make_move_iterator(from.begin()),
              std::make_move_iterator(from.end()));
}

}  // namespace

ChatScope ChatScope::of(std::string_view context_id) {
  if (context_id.starts_with("client:")) return Client;
  if (context_id.starts_with("talent:")) return Talent;
  return Project;
}

// An exact word wins over the id: "project" with "client:42" gives Project. Any other word, such
// as "Client" or an empty one, falls back to the prefix, so the same id gives Client.
ChatScope ChatScope::resolve(std::string_view word, std::string_view context_id) {
  if (word == "client") return Client;
  if (word == "talent") return Talent;
  if (word == "project") return Project;
  return of(context_id);
}

std::string_view ChatScope::word() const {
  switch (v_) {
    case Client:
      return "client";
    case Talent:
      return "talent";
    case Project:
      break;
  }
  return "project";
}

void Applied::append(Applied other) {
  total += other.total;
  move_all(board_projects, other.board_projects);
  move_all(comment_projects, other.comment_projects);
  move_all(shotlist_projects, other.shotlist_projects);
  planner_changed = planner_changed || other.planner_changed;
  move_all(brain_entities, other.brain_entities);
  for (ChatApplied& entry : other.chat_entries) record_chat(std::move(entry));
  explore_changed = explore_changed || other.explore_changed;
  hydrated += other.hydrated;
  move_all(stale_upserts, other.stale_upserts);
}

void Applied::record_chat(ChatApplied entry) {
  for (ChatApplied& kept : chat_entries) {
    if (kept.context_id != entry.context_id || kept.thread_id != entry.thread_id ||
        kept.entity_type != entry.entity_type) {
      continue;
    }
    // An entry without a timestamp never clears a kept one. With "2024-05-01T10:00:00Z" kept,
    // "2024-05-01T09:00:00Z" changes nothing and "2024-05-01T11:00:00Z" replaces it; byte order
    // matches time order only while the stamps share one format.
    if (entry.message_timestamp &&
        (!kept.message_timestamp || *kept.message_timestamp < *entry.message_timestamp)) {
      kept.message_timestamp = std::move(entry.message_timestamp);
    }
    return;
  }
  chat_entries.push_back(std::move(entry));
}

void emit_applied(std::string_view workspace_id, std::uint64_t generation,
                  const Applied& applied) noexcept {
  // Hydrated media files and stale upserts are not part of total, so a pull that brought only
  // those sends nothing.
  if (applied.total == 0) return;
  try {
    emit_app(kSyncChangedEvent, Json{{"orgId", workspace_id}, {"applied", applied.total}});
    for (const std::string& id : applied.board_projects)
      emit_app(kBoardSyncedEvent, Json{{"projectId", id}});
    for (const std::string& id : applied.comment_projects) emit_app(kCommentsSyncedEvent, Json(id));
    for (const std::string& id : applied.shotlist_projects)
      emit_app(kShotlistsSyncedEvent, Json(id));
    if (applied.planner_changed) emit_app(kPlannerSyncedEvent, Json(workspace_id));
    if (applied.explore_changed) emit_app(kExploreSyncedEvent, Json(workspace_id));
    for (const std::string& id : applied.brain_entities) emit_app(kBrainSyncedEvent, Json(id));
    for (const ChatApplied& chat : applied.chat_entries) {
      Json payload = Json::object();
      payload["project_id"] = chat.context_id;
      payload["thread_id"] = chat.thread_id;
      payload["scope"] = chat.scope.word();
      payload["entity_type"] = chat.entity_type;
      payload["created_at"] =
          chat.message_timestamp ? Json(*chat.message_timestamp) : Json(nullptr);
      payload["org_id"] = workspace_id;
      payload["account_generation"] = generation;
      emit_app(kChatSyncedEvent, payload);
    }
  } catch (const std::exception&) {
    // Building a payload can only fail on memory; event delivery never fails a pull.
  }
}

std::string actor_or_teammate(std::string_view actor_name) {
  return text::trim(actor_name).empty() ? std::string("A teammate") : std::string(actor_name);
}

void announce_superseded(std::span<const SupersededField> fields) noexcept {
  for (const SupersededField& f : fields) {
    // The try sits inside the loop so that one failed notice does not stop the following ones. If
    // the activity row throws, the inbox notice of that same field is skipped too.
    try {
      const std::string text = fmt::format("{}'s change to {} superseded yours", f.actor, f.field);
      registry::append_activity(f.workspace_id, "sync.field_superseded", f.entity_type,
                                f.entity_id, text);
      emit_inbox_event("supersede", f.workspace_id, std::nullopt, f.entity_id, f.actor, text);
    } catch (const std::exception&) {
      // Notices are best effort.
    }
  }
}

}  // namespace zorv::sync
