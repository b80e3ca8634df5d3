#pragma once
// zorv::planner sync intents: every local write of a planned post (upsert, set_status,
// delete_post, delete_if_fingerprint in planner/planner.hpp) goes through one write-ahead
// intent, a small file in "activity/pending-planner-sync" of the data root (one per
// organisation and post, named by intent_path) that says which post must end up in which
// bucket and which buckets held it. The file is written durably before any bucket changes, the
// intent is applied to the buckets, queued as one "planned_post" change in the organisation's
// outbox (sync::try_enqueue), and the file is removed. Signed out, the file stays until a
// replay can queue it: reconcile_sync_intents_at (the sync engine's drain, pull and
// sync_now_cmd) or the next write of the same post. A replay repeats every step, so a crash at
// any point leaves the post in its target bucket once the replay ran.
//
// Locks: the writers and the replay take the account write, the registry ownership lock and
// write_lock(), in that order, and release them in reverse. The *_locked functions run with all
// three held by their caller. intent_path, read_intent and the has_pending_* questions take no
// lock: intent files are only ever replaced and removed whole.
// Failures throw AppError.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "planner/post.hpp"

namespace zorv::planner {

// The intent folder under the data root.
inline constexpr std::string_view kIntentDir = "activity/pending-planner-sync";

struct SyncIntent {
  std::string org_id;
  std::string id;                   // the post's id
  std::optional<PlannedPost> post;  // as it must be stored; none: a delete
  std::string target;               // the bucket the post goes to ("" for a delete)
  // Buckets that held the id when the intent was made: live projects of the organisation in
  // registry order, then "" for the unassigned bucket.
  std::vector<std::string> sources;
};

// The intent file's text: compact JSON with the keys org_id, id, post (its compact 18-key form,
// or null), target and sources, in that order, without a final line break.
std::string intent_text(const SyncIntent& intent);

// The intent file of a post: the intent folder, then the SHA-256 (64 lower-case hexadecimal
// digits) of the compact JSON array [org id, post id], then ".json". Any ids: the name is a
// hash, so nothing in them reaches the path.
std::filesystem::path intent_path(std::string_view org_id, std::string_view post_id);

// Reads an intent file. None when the file does not exist and has no backups; Io invalid data
// "<path> is missing while older safety evidence exists" when backups exist; another read
// failure is its Io error. Text that is not an intent is Json (a missing key other than post is
// "missing field `target`"; a missing post reads as null; other keys are ignored); an org id or
// post id that is not a path segment is that check's error; ids whose intent_path is not `path`,
// or a post with another id, are Config "Invalid planned-post sync intent"; a non-empty target
// or source that is not a path segment is that check's error.
std::optional<SyncIntent> read_intent(const std::filesystem::path& path);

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

// Records the buckets that hold the post as the intent's sources, writes the intent file
// (replacing an older one of the post), then applies it with reconcile_intent_locked.
void prepare_intent_locked(SyncIntent intent);

// Applies one intent to the buckets (after the owner check: Config "Planned-post sync intent
// owner changed" when a named project is no longer the organisation's; nothing is written then)
// and queues its change; the intent file is removed once queued. Answers whether it was queued;
// an intent not queued keeps its file.
bool reconcile_intent_locked(const SyncIntent& intent);

// Replays a left-over intent file of this post, if any (read_intent's errors are thrown).
void recover_post_locked(std::string_view org_id, std::string_view post_id);

// Replays every intent file under an account write for `generation`, in the order the folder
// lists them (names ending ".json" only): the first intent that does not read or apply ends
// the run with its error (those before it stay applied). Answers how many were queued and
// removed; a missing folder is 0.
std::size_t reconcile_sync_intents_at(std::uint64_t generation);

// Whether the post's intent file exists and reads as an intent; whether an intent file of the
// organisation names the project as its target or a source (a missing folder: false). No lock;
// an unreadable intent is its error.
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
