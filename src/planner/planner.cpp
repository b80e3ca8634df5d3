#include "planner/planner.hpp"

#include <algorithm>
#include <expected>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "json/hash_args.hpp"
#include "json/json.hpp"
#include "planner/composite.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "types/registry.hpp"

namespace zorv::planner {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

}  // namespace

namespace {

void check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

// The reader's word for a value of the wrong kind.
std::string unexpected_kind(const ordered_json& v) {
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  if (v.is_string()) return "string " + v.dump();
  return v.dump();
}

std::string text_of(const PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  return it != post.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<PlannedPost> read_posts(const fs::path& file) {
  auto loaded = fsutil::load_or_recover(file, read_bucket_bytes);
  if (!loaded) throw std::move(loaded.error());
  return *loaded ? std::move(**loaded) : std::vector<PlannedPost>{};
}

// One planner file of an organisation as read at the start of a write.
struct Bucket {
  std::optional<std::string> project_id;  // absent: the unassigned bucket
  fs::path file;
  std::vector<PlannedPost> posts;
  bool changed = false;
};

// The organisation's project files in registry order, then its unassigned bucket (last).
std::vector<Bucket> org_buckets(const types::Registry& registry, std::string_view org_id) {
  std::vector<Bucket> out;
  for (const types::Project& p : registry.projects) {
    if (!p.org_id || *p.org_id != org_id) continue;
    const fs::path file = project_file(p.id);
    out.push_back(Bucket{p.id, file, read_posts(file)});
  }
  const fs::path file = unassigned_file(org_id);
  out.push_back(Bucket{std::nullopt, file, read_posts(file)});
  return out;
}

// Erases every post with this id; answers whether any was.
bool erase_id(Bucket& bucket, std::string_view id) {
  const auto n =
      std::erase_if(bucket.posts, [&](const PlannedPost& p) { return text_of(p, "id") == id; });
  bucket.changed = bucket.changed || n > 0;
  return n > 0;
}

// The first copy of the post in bucket order (projects in registry order, then unassigned).
const PlannedPost* find_id(const std::vector<Bucket>& buckets, std::string_view id) {
  for (const Bucket& b : buckets) {
    for (const PlannedPost& p : b.posts) {
      if (text_of(p, "id") == id) return &p;
    }
  }
  return nullptr;
}

std::optional<std::string> composed_of(const PlannedPost& post) {
  const auto it = post.find("composed_path");
  if (it == post.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void persist(std::string_view org_id, Bucket& bucket) {
  if (!bucket.changed) return;
  intents()->persist(org_id, bucket.project_id, bucket.file, to_pretty(bucket.posts));
  bucket.changed = false;
}

// The account write, the registry ownership lock and the planner lock, taken in that order and
// released in reverse.
struct WriteSession {
  account_boundary::AccountWrite write;
  registry::RegistryOwnership ownership;
  std::unique_lock<std::mutex> lock;
};

WriteSession open_write(std::string_view org_id) {
  // Checked before anything is opened: the id names the organisation's bucket file.
  check(fsutil::safe_segment(org_id));
  auto write = account_boundary::begin_current_write();
  if (!write) throw std::move(write.error());
  registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  return WriteSession{std::move(*write), std::move(ownership), write_lock()};
}

class RecordingIntents final : public Intents {
 public:
  void persist(std::string_view org_id, const std::optional<std::string>& project_id,
               const fs::path& file, std::string_view bytes) override {
    {
      std::lock_guard lock(mu_);
      recorded_.push_back(
          RecordedIntent{std::string(org_id), project_id, file, hash::sha256_hex(bytes)});
    }
    check(fsutil::save_with_backup(file, bytes));
  }

  std::vector<RecordedIntent> recorded() {
    std::lock_guard lock(mu_);
    return recorded_;
  }

 private:
  std::mutex mu_;
  std::vector<RecordedIntent> recorded_;
};

std::shared_ptr<RecordingIntents> shared_recording() {
  static const auto service = std::make_shared<RecordingIntents>();
  return service;
}

std::mutex& intents_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Intents>& intents_slot() {
  static std::shared_ptr<Intents> slot = shared_recording();
  return slot;
}

}  // namespace

std::unique_lock<std::mutex> write_lock() {
  static std::mutex m;
  return std::unique_lock(m);
}

fs::path project_file(std::string_view project_id) {
  return registry::project_dir_path(project_id) / kProjectFile;
}

fs::path unassigned_file(std::string_view org_id) {
  check(fsutil::safe_segment(org_id));
  return fsutil::data_root() / "planner" / (std::string(org_id) + ".json");
}

namespace {

// Stores `post` (its id is `id`) as upsert does, inside the caller's write session: the time
// and stamp rules, then the post in its project's file (else the unassigned bucket, the last
// bucket), replacing the copy of that id there in place, and every other copy removed.
void place_locked(std::string_view org_id, std::vector<Bucket>& buckets, PlannedPost& post,
                  const std::string& id) {
  if (text_of(post, "created_at").empty()) post["created_at"] = timefmt::now_rfc3339();
  if (const auto t = post.find("time"); t != post.end()) {
    if (!t->is_string() || !is_valid_time(t->get_ref<const std::string&>())) *t = nullptr;
  }
  const std::string project_id = text_of(post, "project_id");
  auto target = std::find_if(buckets.begin(), buckets.end() - 1, [&](const Bucket& b) {
    return !project_id.empty() && b.project_id == project_id;
  });
  // Replaced in place; a damaged file may hold the id more than once, and only one copy stays.
  const auto same = std::find_if(target->posts.begin(), target->posts.end(),
                                 [&](const PlannedPost& p) { return text_of(p, "id") == id; });
  const auto at = same - target->posts.begin();
  erase_id(*target, id);
  target->posts.insert(target->posts.begin() + at, post);  // copies before `at` stayed
  target->changed = true;
  // The new copy is durable before an old one elsewhere goes: a crash in between leaves a
  // duplicate, never a lost post.
  persist(org_id, *target);
  for (auto b = buckets.begin(); b != buckets.end(); ++b) {
    if (b == target) continue;
    erase_id(*b, id);
    persist(org_id, *b);
  }
}

}  // namespace

std::vector<PlannedPost> upsert(std::string_view org_id, PlannedPost incoming) {
  if (!incoming.is_object())
    throw AppError::json(json::msg::invalid_type(unexpected_kind(incoming), "struct PlannedPost"));
  PlannedPost post = read_post(nlohmann::json(incoming));
  std::vector<PlannedPost> answer;
  std::string id = text_of(post, "id");
  const bool scheduled = id.empty();
  {
    WriteSession session = open_write(org_id);
    if (scheduled) {
      id = ids::short_id();
      post["id"] = id;
    }
    std::vector<Bucket> buckets = org_buckets(registry::load_registry(), org_id);
    // The composite of the stored copy goes when the new post names another or none.
    std::optional<std::string> superseded;
    if (const PlannedPost* stored = find_id(buckets, id)) {
      superseded = composed_of(*stored);
      if (superseded == composed_of(post)) superseded.reset();
    }
    place_locked(org_id, buckets, post, id);
    answer = list(org_id);
    cleanup_composite(org_id, answer, superseded);
  }
  if (scheduled) {
    registry::append_activity(org_id, "post.scheduled", "post", id,
                              "Scheduled a " + text_of(post, "platform") + " post");
  }
  return answer;
}

std::optional<std::vector<PlannedPost>> set_status(std::string_view org_id, std::string_view project_id,
                                                   std::string_view post_id, std::string_view status) {
  WriteSession session = open_write(org_id);
  std::vector<Bucket> buckets = org_buckets(registry::load_registry(), org_id);
  // The organisation's posts in list() order: its projects' files in registry order, then the
  // unassigned bucket.
  std::optional<PlannedPost> post;
  for (const Bucket& b : buckets) {
    for (const PlannedPost& p : b.posts) {
      if (text_of(p, "id") == post_id && text_of(p, "project_id") == project_id) {
        post = p;
        break;
      }
    }
    if (post) break;
  }
  if (!post) return std::nullopt;
  (*post)["status"] = std::string(status);
  place_locked(org_id, buckets, *post, std::string(post_id));
  return list(org_id);
}

namespace {

// Removes every copy of the post inside the caller's write session, then the composite of the
// first copy once the buckets are written; answers the organisation's list.
std::vector<PlannedPost> remove_locked(std::string_view org_id, std::vector<Bucket>& buckets,
                                       std::string_view post_id) {
  std::optional<std::string> superseded;
  if (const PlannedPost* stored = find_id(buckets, post_id)) superseded = composed_of(*stored);
  for (Bucket& b : buckets) {
    erase_id(b, post_id);
    persist(org_id, b);
  }
  std::vector<PlannedPost> answer = list(org_id);
  cleanup_composite(org_id, answer, superseded);
  return answer;
}

}  // namespace

std::vector<PlannedPost> delete_post(std::string_view org_id, std::string_view post_id) {
  WriteSession session = open_write(org_id);
  std::vector<Bucket> buckets = org_buckets(registry::load_registry(), org_id);
  return remove_locked(org_id, buckets, post_id);
}

bool delete_if_fingerprint(std::string_view org_id, std::string_view post_id,
                           std::string_view expected) {
  WriteSession session = open_write(org_id);
  std::vector<Bucket> buckets = org_buckets(registry::load_registry(), org_id);
  const PlannedPost* found = find_id(buckets, post_id);
  if (!found || fingerprint(*found) != expected) return false;
  (void)remove_locked(org_id, buckets, post_id);
  return true;
}

std::shared_ptr<Intents> intents() {
  std::lock_guard lock(intents_mutex());
  return intents_slot();
}

std::shared_ptr<Intents> set_intents(std::shared_ptr<Intents> service) {
  std::lock_guard lock(intents_mutex());
  return std::exchange(intents_slot(), std::move(service));
}

std::shared_ptr<Intents> recording_intents() { return shared_recording(); }

std::vector<RecordedIntent> recorded_intents() { return shared_recording()->recorded(); }

}  // namespace zorv::planner
