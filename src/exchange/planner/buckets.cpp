/*
 * Maps an organisation's posts onto JSON files and back: one file in each live project's folder
 * plus one unassigned file. Readers treat a missing file as an empty list and throw other errors;
 * the listing calls join the per-file lists in registry order. Writers end in write_bucket, and
 * save_all first splits a complete list over the files by project_id. Nothing is remembered
 * between calls, so a read followed by a write is consistent only while the caller holds its lock
 * across both.
 */
#include "planner/buckets.hpp"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "core/text.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::planner {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBucketFile = "planner.json";

void bucket_check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

// The result has two layers: the outer one carries an error, the inner one is empty when there was
// no file, hence the double dereference.
std::vector<PlannedPost> read_bucket_file(const fs::path& file) {
  auto loaded = fsutil::load_or_recover(file, read_bucket_bytes);
  if (!loaded) throw std::move(loaded.error());
  return *loaded ? std::move(**loaded) : std::vector<PlannedPost>{};
}

fs::path project_bucket(std::string_view project_id) {
  return registry::project_dir_path(project_id) / kBucketFile;
}

void append_posts(std::vector<PlannedPost>& out, std::vector<PlannedPost> more) {
  std::move(more.begin(), more.end(), std::back_inserter(out));
}

// Looks at the link itself, not its target, so a dangling link counts as present. Any error while
// reading the status counts as absent.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

// A missing, null or non-string value reads as "", so callers need only one test for "no value".
std::string bucket_text(const PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  return it != post.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

fs::path unassigned_path(std::string_view org_id) {
  bucket_check(fsutil::safe_segment(org_id));
  const fs::path folder = fsutil::data_root() / "planner";
  if (!exists_at(folder)) bucket_check(fsutil::create_dir_all(folder));
  return folder / (std::string(org_id) + ".json");
}

std::vector<PlannedPost> read_unassigned(std::string_view org_id) {
  return read_bucket_file(unassigned_path(org_id));
}

std::vector<PlannedPost> list_for_project(std::string_view project_id) {
  if (text::trim(project_id).empty()) return {};
  return read_bucket_file(project_bucket(project_id));
}

std::vector<PostTexts> list_texts_for_project(std::string_view project_id) {
  if (text::trim(project_id).empty()) return {};
  auto loaded = fsutil::load_or_recover(project_bucket(project_id), read_bucket_texts);
  if (!loaded) throw std::move(loaded.error());
  return *loaded ? std::move(**loaded) : std::vector<PostTexts>{};
}

// One project file that cannot be read throws out of the loop, and the whole listing is lost with
// it.
std::vector<PlannedPost> list_for_client(std::string_view client_id) {
  std::vector<PlannedPost> out;
  for (const std::string& id : registry::project_ids_for_client(client_id))
    append_posts(out, list_for_project(id));
  return out;
}

std::vector<PlannedPost> list(std::string_view org_id) {
  std::vector<PlannedPost> out;
  for (const std::string& id : registry::project_ids_in_org(org_id))
    append_posts(out, list_for_project(id));
  append_posts(out, read_unassigned(org_id));
  return out;
}

bool is_live_project(std::string_view org_id, std::string_view project_id) {
  if (text::trim(project_id).empty()) return false;
  const std::vector<std::string> live = registry::project_ids_in_org(org_id);
  // Compared without trimming: " p1 " passes the blank test above but does not match the live id
  // "p1".
  return std::find(live.begin(), live.end(), project_id) != live.end();
}

// Reads file by file and stops at the first hit. The two empty-looking answers differ: "" can be
// passed on to save_bucket as the unassigned bucket, while nullopt means no bucket holds the post.
std::optional<std::string> bucket_of(std::string_view org_id, std::string_view post_id) {
  if (post_id.empty()) return std::nullopt;
  const auto holds = [&](const std::vector<PlannedPost>& posts) {
    return std::any_of(posts.begin(), posts.end(),
                       [&](const PlannedPost& p) { return bucket_text(p, "id") == post_id; });
  };
  for (const std::string& id : registry::project_ids_in_org(org_id)) {
    if (holds(list_for_project(id))) return id;
  }
  if (holds(read_unassigned(org_id))) return std::string();
  return std::nullopt;
}

void save_bucket(std::string_view org_id, std::string_view bucket,
                 const std::vector<PlannedPost>& posts) {
  write_bucket(bucket.empty() ? unassigned_path(org_id) : project_bucket(bucket), posts);
}

void write_bucket(const fs::path& path, const std::vector<PlannedPost>& posts) {
  if (posts.empty() && !exists_at(path)) return;
  if (path.has_parent_path() && !exists_at(path.parent_path()))
    bucket_check(fsutil::create_dir_all(path.parent_path()));
  bucket_check(fsutil::save_with_backup(path, to_pretty(posts)));
}

void save_all(std::string_view org_id, const std::vector<PlannedPost>& posts) {
  const std::vector<std::string> live = registry::project_ids_in_org(org_id);
  // Runs parallel to `live`: with live ids a, b, c, a post of b goes to groups[1]. Both must come
  // from the same registry read.
  std::vector<std::vector<PlannedPost>> groups(live.size());
  std::vector<PlannedPost> unassigned;
  for (const PlannedPost& p : posts) {
    const std::string project_id = bucket_text(p, "project_id");
    const auto at = text::trim(project_id).empty()
                        ? live.end()
                        : std::find(live.begin(), live.end(), project_id);
    if (at == live.end()) unassigned.push_back(p);
    else groups[static_cast<std::size_t>(at - live.begin())].push_back(p);
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    // The old content counts too: a project whose last post moved away has an empty group, and
    // must still be written as "[]" or the moved post would remain in both files.
    if (list_for_project(live[i]).empty() && groups[i].empty()) continue;
    write_bucket(project_bucket(live[i]), groups[i]);
  }
  if (read_unassigned(org_id).empty() && unassigned.empty()) return;
  write_bucket(unassigned_path(org_id), unassigned);
}

}  // namespace zorv::planner
