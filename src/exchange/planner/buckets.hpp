#pragma once
// zorv::planner buckets: where planned posts are stored and how they are listed. A post whose
// project_id (untrimmed) is a live project of its organisation lives in that project's
// "planner.json"; every other post of the organisation lives in "planner/<org id>.json" under
// the data root. Buckets are named by their project id, or "" for the unassigned one.
//
// Nothing is cached: every call reads the files afresh. No call takes a lock; writers call
// these under the planner's write locks, other readers rely on atomic file replacement.
// Failures throw AppError; a damaged file is read through fsutil::load_or_recover.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "planner/post.hpp"

namespace zorv::planner {

// The organisation's unassigned bucket file. Checks the org id as a path segment and creates
// the folder "planner" under the data root, also when called only to read.
std::filesystem::path unassigned_path(std::string_view org_id);
// The posts of the unassigned bucket (a missing file: none).
std::vector<PlannedPost> read_unassigned(std::string_view org_id);
// The posts of one project, in file order; a blank id gives none without touching the disk.
std::vector<PlannedPost> list_for_project(std::string_view project_id);
// list_for_project's posts as their texts alone (same file, same recovery, same errors).
std::vector<PostTexts> list_texts_for_project(std::string_view project_id);
// The posts of every registry project of the client, whatever its organisation, in registry
// order; a registry that cannot be read gives none.
std::vector<PlannedPost> list_for_client(std::string_view client_id);
// Every live project's posts in registry order, then the unassigned bucket's.
std::vector<PlannedPost> list(std::string_view org_id);
// True when the untrimmed, non-blank project id is a live project of the organisation.
bool is_live_project(std::string_view org_id, std::string_view project_id);
// The bucket that holds a post with this id: the first live project in registry order, else ""
// for the unassigned bucket; nothing for an empty id or no hit.
std::optional<std::string> bucket_of(std::string_view org_id, std::string_view post_id);
// Writes one bucket by name (a project id, or "" for the unassigned bucket).
void save_bucket(std::string_view org_id, std::string_view bucket,
                 const std::vector<PlannedPost>& posts);
// Writes one bucket file with backups. An empty list for a missing file writes nothing; an
// empty list for an existing file writes "[]"; a missing folder is created.
void write_bucket(const std::filesystem::path& path, const std::vector<PlannedPost>& posts);
// Rewrites every bucket of the organisation from the complete list of its posts, each post by
// the bucket rule, keeping their order; a bucket with no post before or after is not touched.
// Buckets written before a failure stay written.
void save_all(std::string_view org_id, const std::vector<PlannedPost>& posts);

}  // namespace zorv::planner
