#pragma once
// zorv::planner remote apply: planned posts changed elsewhere, as the sync engine pulls them,
// written into the organisation's buckets. A pulled upsert merges into the stored post (eight
// local-only fields survive when the payload lacks them, a key sent as null clears), collapses
// duplicate copies of its id, and maps media paths written on another machine to this
// machine's files; a pulled delete removes every copy. A pulled change is written as it came:
// no write-ahead intent, no outbox change, no activity line.
//
// Locks: the apply operations take write_lock() alone; their caller (the pull) holds its account
// write and the registry ownership lock around them, so the order is the writers'. The check
// runs under write_lock() before anything is read. Failures throw AppError.

#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "planner/post.hpp"

namespace zorv::planner {

// Which of the eight fields whose local value survives a pulled payload the payload holds (a key
// holding null counts as held), in this order.
struct PayloadHas {
  bool composed_path = false;
  bool approved_by = false;
  bool published_at = false;
  bool publish_error = false;
  bool external_ids = false;
  bool metrics = false;
  bool time = false;
  bool feed_rank = false;
  // A payload that is not an object holds none.
  static PayloadHas of(const nlohmann::json& payload);
};

// Each carried field the payload did not hold takes the stored post's value (absent or not).
void carry_forward_missing(PlannedPost& pulled, const PlannedPost& stored, const PayloadHas& has);

// For asset_path, then composed_path: a path that names nothing on this machine becomes the
// first existing regular file among peer_local_candidates of the post's project folder (as
// text, invalid UTF-8 replaced); nothing changes for a post whose project_id is empty or not a
// path segment, or when no candidate is a file.
void remap_peer_paths(PlannedPost& post);

// The local files that may stand for a media path of another machine: from the first
// "/images/" of the path (drive and double-backslash paths read with '/' separators) joined
// onto the project folder; then, for a "planner-" file, the same name in "images/planner". A
// segment that is not a plain name (such as "..") gives no candidate at all.
std::vector<std::filesystem::path> peer_local_candidates(const std::filesystem::path& project_folder,
                                                         std::string_view path);

// Applies a pulled upsert or delete; answers whether the buckets were rewritten. `check` (the
// pull's replay check) throws to refuse the change before anything is read.
bool apply_remote_upsert_checked(std::string_view org_id, PlannedPost post, const PayloadHas& has,
                                 const std::function<void()>& check);
bool apply_remote_delete_checked(std::string_view org_id, std::string_view post_id,
                                 const std::function<void()>& check);
// The same with a check that always passes.
bool apply_remote_upsert(std::string_view org_id, PlannedPost post, const PayloadHas& has);
bool apply_remote_delete(std::string_view org_id, std::string_view post_id);

}  // namespace zorv::planner
