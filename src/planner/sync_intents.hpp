#pragma once
// zorv::planner sync intents: every local write of a planned post (upsert, set_status,
// delete_post, delete_if_fingerprint in planner/planner.hpp) goes through one write-ahead
// intent, a change intent of kind "planned_post" (store/change_intents.hpp) whose body is the
// SyncIntent below: which post must end up in which bucket, and which buckets held it. The
// intent is recorded durably before any bucket changes, applied to the buckets, queued as one
// "planned_post" change in the organisation's outbox (sync::try_enqueue), and then removed.
// Signed out, the intent stays until a replay can queue it: reconcile_sync_intents_at (the sync
// engine's drain, pull and sync_now_cmd) or the next write of the same post. A replay repeats
// every step, so a crash at any point leaves the post in its target bucket once the replay ran.
//
// Locks: the writers and the replay take the account write, the registry ownership lock and
// write_lock(), in that order, and release them in reverse. The *_locked functions run with all
// three held by their caller. The has_pending_* questions take no lock.
// Failures throw AppError.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "planner/post.hpp"

namespace zorv::change_intents {
struct ChangeIntent;
class Prepared;
}  // namespace zorv::change_intents

namespace zorv::planner {

// The change intent kind of a planned-post write.
inline constexpr std::string_view kSyncIntentKind = "planned_post";

struct SyncIntent {
  std::string org_id;
  std::string id;                   // the post's id
  std::optional<PlannedPost> post;  // as it must be stored; none: a delete
  std::string target;               // the bucket the post goes to ("" for a delete)
  // Buckets that held the id when the intent was made: live projects of the organisation in
  // registry order, then "" for the unassigned bucket.
  std::vector<std::string> sources;
};

// The intent's JSON form: org_id, id, post (in its 18-key form, or null), target, sources.
nlohmann::ordered_json intent_json(const SyncIntent& intent);
// The compact text of intent_json, without a final line break.
std::string intent_text(const SyncIntent& intent);

// Reads the SyncIntent of a recorded change intent of kind "planned_post". A body that is not
// an object, or lacks a key, is Json ("missing field `target`"; a missing post reads as null;
// other keys are ignored); an org id or post id that is not a path segment is that check's
// error; a body whose ids are not the change intent's own, or whose post has another id, is
// Config "Invalid planned-post sync intent"; a non-empty target or source that is not a path
// segment is that check's error.
SyncIntent read_intent(const change_intents::ChangeIntent& recorded);

// What apply_upsert did.
struct Applied {
  std::string id;
  bool created = false;  // the post came with an empty id
  std::string platform;
};

// Normalises `post` and puts it into `bucket`: a `time` that is not "HH:MM" goes; an empty id
// becomes a new 8-digit hexadecimal id (drawn again while `taken` holds it); an empty
// `created_at` becomes now; the first post with that id is replaced in place, else the post
// is appended.
Applied apply_upsert(std::vector<PlannedPost>& bucket, PlannedPost post,
                     const std::unordered_set<std::string>* taken = nullptr);

// Records the buckets that hold the post as the intent's sources, records the intent durably,
// then settles `superseded` (older intents of the same post that this one now covers: they go)
// and applies it with reconcile_intent_locked.
void prepare_intent_locked(SyncIntent intent);
void prepare_intent_locked(SyncIntent intent,
                           std::vector<change_intents::Prepared> superseded);

// Applies one recorded intent to the buckets (after the owner check: Config "Planned-post sync
// intent owner changed" when a named project is no longer the organisation's; nothing is
// written then) and queues its change; the intent goes once queued. Answers whether it was
// queued; an intent not queued stays recorded.
bool reconcile_intent_locked(const SyncIntent& intent, change_intents::Prepared handle);

// Applies the left-over intents of this post to the buckets, oldest first, and answers them
// still recorded: the caller's newer intent supersedes them (prepare_intent_locked), or, when
// the caller writes nothing, it queues them with settle_locked.
std::vector<change_intents::Prepared> recover_post_locked(std::string_view org_id,
                                                          std::string_view post_id);
// Queues intents answered by recover_post_locked that no newer intent supersedes.
void settle_locked(std::vector<change_intents::Prepared> left);

// Replays every recorded planned-post intent under an account write for `generation`, in
// recorded order: the first intent that does not read or apply ends the run with its error
// (those before it stay applied). Answers how many were queued and removed.
std::size_t reconcile_sync_intents_at(std::uint64_t generation);

// Whether a valid recorded intent names this post; whether one of the organisation names the
// project as its target or a source. No lock; an unreadable intent is its error.
bool has_pending_sync_intent(std::string_view org_id, std::string_view post_id);
bool has_pending_project_sync_intent(std::string_view org_id, std::string_view project_id);

// Tests only: the source of new post ids (null restores the random one).
void set_new_id_source_for_testing(std::function<std::string()> source);
// Tests only: called with the posts of a bucket right before the replay writes it (null: none).
void set_bucket_write_hook_for_testing(
    std::function<void(std::string_view org_id, std::string_view bucket,
                       std::vector<PlannedPost>& posts)>
        hook);

}  // namespace zorv::planner
