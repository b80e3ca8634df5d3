#pragma once
// zorv::planner: the content planner's store of planned social posts. A post assigned to a live
// project of its organisation lives in that project's "planner.json" (in the project folder);
// every other post of an organisation lives in its unassigned bucket, "planner/<org id>.json"
// in the data root. Both files are JSON arrays of posts, written with timestamped backups and
// read with recovery from them.
//
// A post (PlannedPost, planner/post.hpp) is always in its record form: the writers read what
// they are sent through read_post, so unknown keys are dropped and every stored and answered
// post holds the record's 18 keys. Where posts live and how they are listed is
// planner/buckets.hpp; a superseded composed picture is removed by planner/composite.hpp.
//
// Paths: every organisation id and project id is checked as a single path segment before it is
// joined into a path (the path-segment error otherwise), so no id can name a file outside its
// bucket or project folder.
//
// Locks and threads: write_lock() is the planner's one process-wide lock. The lock order, the
// same in every holder: the account write, then the registry ownership lock, then write_lock(),
// released in reverse. Its holders: the writers below (upsert, set_status, delete_post and
// delete_if_fingerprint open an account write on the current generation), the replay of
// left-over writes (reconcile_sync_intents_at, on the sync configuration's generation), and
// the sync engine's apply of pulled planner changes, which holds the account write and the
// ownership lock of its pull around it. The lock is not re-entrant; the list operations take no
// lock, so a caller that wants a listing consistent with the writers holds write_lock() alone
// around it. Any thread may call these. Failures throw AppError.
//
// Sync: every write goes through a write-ahead intent (planner/sync_intents.hpp): recorded
// before any bucket changes, applied, queued as one "planned_post" change in the
// organisation's outbox, then removed; signed out, it waits for the next replay.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planner/buckets.hpp"
#include "planner/post.hpp"

namespace zorv::planner {

// A project's posts, in its folder.
inline constexpr std::string_view kProjectFile = "planner.json";

// The planner's process-wide lock, taken. A holder that failed (threw) released it on the way
// out, so the next caller takes it as usual.
[[nodiscard]] std::unique_lock<std::mutex> write_lock();

// The project's "planner.json" (in its folder, project_dir_path) and the organisation's
// unassigned bucket "planner/<org id>.json". Both refuse ids that are not path segments.
std::filesystem::path project_file(std::string_view project_id);
std::filesystem::path unassigned_file(std::string_view org_id);

// Stores the post for the organisation and answers the organisation's list. An empty `id` gets
// a new 8-digit id, an empty `created_at` the current time (RFC 3339), and a `time` that is not
// "HH:MM" is dropped. The post goes to its `project_id`'s file when that names a live project
// of the organisation, else to the unassigned bucket, replacing the post with the same id there;
// a copy of that id left in another file of the organisation (the post moved) is removed, so a
// post is kept once. A new id names no other post of the organisation. A post that arrived
// without an id is logged as "post.scheduled".
std::vector<PlannedPost> upsert(std::string_view org_id, PlannedPost post);
// Changes the status of one post and nothing else of it, under the same session as upsert: the
// organisation's first post (in list() order) whose `id` and `project_id` are these, byte for
// byte, read under the locks, gets `status` and is stored as upsert stores a post. Answers the
// organisation's list, or nothing (and writes nothing) when no post matches.
std::optional<std::vector<PlannedPost>> set_status(std::string_view org_id, std::string_view project_id,
                                                   std::string_view post_id, std::string_view status);
// Removes the post with this id from every file of the organisation; an id that matches no post
// is no error (its delete is still queued for sync), an id that is not a path segment is the
// path-segment error with nothing written. Answers the organisation's list.
// (`delete` itself is a keyword.)
std::vector<PlannedPost> delete_post(std::string_view org_id, std::string_view post_id);
// Removes the post as delete_post() does only when it exists in the organisation and its
// fingerprint equals `expected`; answers whether it was removed (a post that differs is kept).
bool delete_if_fingerprint(std::string_view org_id, std::string_view post_id,
                           std::string_view expected);

}  // namespace zorv::planner
