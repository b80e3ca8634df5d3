/*
 * Merges one pulled post, or one pulled deletion, into the organisation's post list and writes the
 * list back. Both operations take the planner lock, run the caller's check, read the list, edit it
 * in memory, save it and then pass the replaced composite to cleanup_composite. An upsert first
 * maps the media paths, then fills the fields the payload lacked from the stored copy, so the
 * comparison that decides whether to write sees the finished record. An answer of false means no
 * bucket was written.
 */
#include "planner/remote_apply.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "planner/buckets.hpp"
#include "planner/composite.hpp"
#include "planner/planner.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "workspace/paths.hpp"

namespace zorv::planner {

namespace {

namespace fs = std::filesystem;

// The carried fields, in the order of PayloadHas.
constexpr const char* kCarried[] = {"composed_path", "approved_by", "published_at",
                                    "publish_error", "external_ids", "metrics",
                                    "time",          "feed_rank"};

// Must keep the order of kCarried, because carry_forward_missing pairs flag i with key i: flag 6
// guards "time", for example.
std::array<bool, 8> flags_of(const PayloadHas& h) {
  return {h.composed_path, h.approved_by, h.published_at, h.publish_error,
          h.external_ids,  h.metrics,     h.time,         h.feed_rank};
}

std::string field_text(const PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  return it != post.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> composed_path_of(const PlannedPost& post) {
  const auto it = post.find("composed_path");
  if (it == post.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// symlink_status looks at the entry itself, so a link whose target is gone still counts as
// existing. An error of any kind counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Empty pieces are kept: "a//b" gives "a", "", "b", and an empty text gives one empty piece, so
// back() on the result is valid. The views point into the argument, which must outlive them.
std::vector<std::string_view> slash_segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    out.push_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The live projects of the organisation, read once for a whole list.
struct LiveProjects {
  std::unordered_set<std::string> ids;
  explicit LiveProjects(std::string_view org_id) {
    for (std::string& id : registry::project_ids_in_org(org_id)) ids.insert(std::move(id));
  }
  bool contains(const std::string& project_id) const {
    // A blank project_id is not live even if the registry lists it, so its post goes to the
    // unassigned bucket.
    return !text::trim(project_id).empty() && ids.contains(project_id);
  }
};

}  // namespace

PayloadHas PayloadHas::of(const nlohmann::json& payload) {
  PayloadHas h;
  if (!payload.is_object()) return h;
  bool* flags[] = {&h.composed_path, &h.approved_by, &h.published_at, &h.publish_error,
                   &h.external_ids,  &h.metrics,     &h.time,         &h.feed_rank};
  for (std::size_t i = 0; i < std::size(kCarried); ++i) *flags[i] = payload.contains(kCarried[i]);
  return h;
}

void carry_forward_missing(PlannedPost& pulled, const PlannedPost& stored, const PayloadHas& has) {
  const std::array<bool, 8> flags = flags_of(has);
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i]) continue;
    const auto it = stored.find(kCarried[i]);
    // A field the stored post lacks becomes null, not a missing key, so the record keeps its 18
    // keys. Assigning to a key already there keeps its place in the order.
    pulled[kCarried[i]] = it == stored.end() ? PlannedPost() : *it;
  }
}

std::vector<fs::path> peer_local_candidates(const fs::path& project_folder, std::string_view path) {
  std::string normalised(path);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const bool drive = normalised.size() >= 3 && letter(normalised[0]) && normalised[1] == ':' &&
                     (normalised[2] == '/' || normalised[2] == '\\');
  // Other paths keep their backslashes, which are ordinary name characters on POSIX systems.
  if (drive || normalised.starts_with("\\\\")) std::replace(normalised.begin(), normalised.end(), '\\', '/');
  const std::size_t at = normalised.find("/images/");
  // 8 is the length of "/images/": a path that ends there names no file. The substr below starts
  // at + 1, so "images" stays the first segment.
  if (at == std::string::npos || at + 8 == normalised.size()) return {};
  fs::path first = project_folder;
  for (std::string_view seg : slash_segments(std::string_view(normalised).substr(at + 1))) {
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\0') != std::string_view::npos) return {};
    first /= std::string(seg);
  }
  std::vector<fs::path> out{first};
  const std::vector<std::string_view> all = slash_segments(normalised);
  const std::string_view last = all.back();
  if (last.starts_with("planner-")) {
    fs::path second = project_folder / "images" / "planner" / std::string(last);
    if (second != first) out.push_back(std::move(second));
  }
  return out;
}

void remap_peer_paths(PlannedPost& post) {
  const std::string project_id = field_text(post, "project_id");
  if (project_id.empty() || !fsutil::safe_segment(project_id)) return;
  const fs::path folder = workspace::workspace_dir_path(project_id);
  for (const char* key : {"asset_path", "composed_path"}) {
    const auto it = post.find(key);
    if (it == post.end() || !it->is_string()) continue;
    const std::string pulled = it->get<std::string>();
    if (path_exists(fs::path(pulled))) continue;
    for (const fs::path& candidate : peer_local_candidates(folder, pulled)) {
      if (!regular_file_at(candidate)) continue;
      *it = text::from_utf8_lossy(candidate.native());
      break;
    }
  }
}

bool apply_remote_upsert_checked(std::string_view org_id, PlannedPost pulled, const PayloadHas& has,
                                 const std::function<void()>& check) {
  const auto lock = write_lock();
  if (check) check();
  // Mapped before the merge, so the comparisons below use this machine's paths and a composed_path
  // carried over from the stored post is left as it is.
  remap_peer_paths(pulled);
  std::vector<PlannedPost> posts = list(org_id);
  const std::string id = field_text(pulled, "id");
  const auto is_id = [&](const PlannedPost& p) { return field_text(p, "id") == id; };
  const auto count = std::count_if(posts.begin(), posts.end(), is_id);
  std::optional<std::string> superseded;
  auto first = std::find_if(posts.begin(), posts.end(), is_id);
  if (first != posts.end()) {
    carry_forward_missing(pulled, *first, has);
    // With two or more copies the write goes ahead even when the first equals the pulled post,
    // since the extra copies still have to go.
    if (count == 1 && same_post(*first, pulled)) return false;
    superseded = composed_path_of(*first);
    // An unchanged composite is still in use and must not be handed to the cleanup.
    if (superseded && composed_path_of(pulled) == superseded) superseded.reset();
    *first = std::move(pulled);
  } else {
    posts.push_back(std::move(pulled));
    // push_back may move the vector's storage, so the iterator is taken afresh.
    first = posts.end() - 1;
  }
  posts.erase(std::remove_if(first + 1, posts.end(), is_id), posts.end());

  // The post's own bucket first: a failure between the two writes leaves a duplicate, never a
  // lost post, and the next write of the organisation collapses it.
  const LiveProjects live(org_id);
  const PlannedPost& applied = *std::find_if(posts.begin(), posts.end(), is_id);
  const std::string project_id = field_text(applied, "project_id");
  const std::string bucket = live.contains(project_id) ? project_id : std::string();
  std::vector<PlannedPost> own;
  for (const PlannedPost& p : posts) {
    const std::string pid = field_text(p, "project_id");
    // The unassigned bucket, named by the empty text, takes the posts of every project that is not
    // live, not only those without a project_id.
    if (bucket.empty() ? !live.contains(pid) : pid == bucket) own.push_back(p);
  }
  save_bucket(org_id, bucket, own);
  save_all(org_id, posts);
  cleanup_composite(org_id, posts, superseded);
  return true;
}

bool apply_remote_delete_checked(std::string_view org_id, std::string_view post_id,
                                 const std::function<void()>& check) {
  const auto lock = write_lock();
  if (check) check();
  std::vector<PlannedPost> posts = list(org_id);
  const auto is_id = [&](const PlannedPost& p) { return field_text(p, "id") == post_id; };
  // Filled before the erase, while the list still holds the post and its path.
  std::optional<std::string> superseded;
  if (const auto first = std::find_if(posts.begin(), posts.end(), is_id); first != posts.end())
    superseded = composed_path_of(*first);
  const std::size_t before = posts.size();
  std::erase_if(posts, is_id);
  if (posts.size() == before) return false;
  save_all(org_id, posts);
  cleanup_composite(org_id, posts, superseded);
  return true;
}

bool apply_remote_upsert(std::string_view org_id, PlannedPost post, const PayloadHas& has) {
  return apply_remote_upsert_checked(org_id, std::move(post), has, nullptr);
}

bool apply_remote_delete(std::string_view org_id, std::string_view post_id) {
  return apply_remote_delete_checked(org_id, post_id, nullptr);
}

}  // namespace zorv::planner
