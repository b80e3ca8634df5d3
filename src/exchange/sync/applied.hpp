#pragma once
// What one pulled batch (and, merged, one pull) applied: the Applied record the "-synced" events
// are sent from (emit_applied), the chat entries it collects, and the announcement of local
// field values a pulled registry row superseded (announce_superseded).
//
// Events go out through emit_app; nothing is sent before spawn. The caller of emit_applied holds
// an account write for the pull's generation, so events of a previous account are never sent.
// Any thread; nothing here fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::sync {

// The kind of a chat context; it says how a context id is resolved ("home" is a project).
class ChatScope {
 public:
  enum Value : std::uint8_t { Project, Client, Talent };
  constexpr ChatScope(Value v = Project) : v_(v) {}  // NOLINT(google-explicit-constructor)

  // "client:" / "talent:" prefixes (exact bytes), else Project.
  static ChatScope of(std::string_view context_id);
  // The word "client", "talent" or "project" when given exactly, else of(context_id).
  static ChatScope resolve(std::string_view word, std::string_view context_id);

  constexpr Value value() const { return v_; }
  std::string_view word() const;
  friend constexpr bool operator==(ChatScope a, ChatScope b) { return a.v_ == b.v_; }

 private:
  Value v_;
};

// A pulled chat change that altered local chat files.
struct ChatApplied {
  std::string context_id;  // sent as "project_id"
  std::string thread_id;   // the effective thread of a message
  std::optional<std::string> message_timestamp;  // message upserts only; sent as "created_at"
  std::string entity_type;
  ChatScope scope;
  bool operator==(const ChatApplied&) const = default;
};

// A pulled upsert of a row deleted here that no newer edit carried, skipped: the delete is queued
// again once the page is applied, unless a later change of the row in the page settles it.
struct StaleUpsert {
  std::string entity_type;
  std::string entity_id;
  std::int64_t seq = 0;
  std::string summary;  // of the delete to queue again
  std::string deleted_at;  // the tombstone's delete stamp
  bool operator==(const StaleUpsert&) const = default;
};

struct Applied {
  std::vector<std::string> board_projects;     // in order, repeats kept
  std::vector<std::string> comment_projects;
  std::vector<std::string> shotlist_projects;
  std::vector<std::string> brain_entities;
  std::vector<ChatApplied> chat_entries;       // one per (context, thread, entity type)
  std::uint32_t total = 0;                     // applied changes
  bool planner_changed = false;
  bool explore_changed = false;
  std::uint32_t hydrated = 0;                  // media files the pull placed
  std::vector<StaleUpsert> stale_upserts;      // in pull order
  bool operator==(const Applied&) const = default;

  // Adds `other` (one batch's result) to this one: counts added, lists appended, flags or-ed,
  // chat entries recorded one by one.
  void append(Applied other);
  // A repeated (context, thread, entity type) keeps one entry: a missing timestamp is filled in
  // and a greater one (plain byte order) replaces it; the scope is not compared.
  void record_chat(ChatApplied entry);
};

inline constexpr std::string_view kSyncChangedEvent = "sync-changed";
inline constexpr std::string_view kBoardSyncedEvent = "board-synced";
inline constexpr std::string_view kCommentsSyncedEvent = "comments-synced";
inline constexpr std::string_view kShotlistsSyncedEvent = "shotlists-synced";
inline constexpr std::string_view kPlannerSyncedEvent = "planner-synced";
inline constexpr std::string_view kExploreSyncedEvent = "explore-synced";
inline constexpr std::string_view kBrainSyncedEvent = "brain-synced";
inline constexpr std::string_view kChatSyncedEvent = "chat-synced";

// Nothing when `applied.total` is 0. Otherwise "sync-changed" {orgId, applied}, then one
// "board-synced" {projectId} per board entry, "comments-synced" and "shotlists-synced" with the
// project id, "planner-synced" and "explore-synced" with the workspace id when flagged,
// "brain-synced" with the entity id, and one "chat-synced" per chat entry {project_id,
// thread_id, scope, entity_type, created_at (null when absent), org_id, account_generation}.
void emit_applied(std::string_view workspace_id, std::uint64_t generation,
                  const Applied& applied) noexcept;

// One local field value a pulled change superseded.
struct SupersededField {
  std::string workspace_id;
  std::string entity_type;  // "workspace", "project", "client" or "talent"
  std::string entity_id;
  std::string actor;        // the change's actor name, or "A teammate" when blank
  std::string field;
  bool operator==(const SupersededField&) const = default;
};

// The actor shown for a pulled change: its name unchanged when it holds a non-white-space
// character, else "A teammate".
std::string actor_or_teammate(std::string_view actor_name);

// For each field in order: "<actor>'s change to <field> superseded yours" as an activity row
// "sync.field_superseded" on the entity (best effort) and a "supersede" notice referring to the
// entity id. Call only after the change that superseded them is committed.
void announce_superseded(std::span<const SupersededField> fields) noexcept;

}  // namespace zorv::sync
