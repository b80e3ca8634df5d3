/*
 * Carries a local change of a planned post through an intent file, so that a crash halfway does
 * not lose it. A writer takes the three locks, replays any intent left for that post and works out
 * the new record; prepare_intent_locked then writes the intent, and reconcile_intent_locked brings
 * the buckets to it, queues the change for sync and removes the file. A failure after the write
 * leaves the file, which the next writer of that post or reconcile_sync_intents_at runs again.
 * Functions whose names end in _locked expect the caller to hold the session.
 */
#include "planner/sync_intents.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "planner/buckets.hpp"
#include "planner/composite.hpp"
#include "planner/planner.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "sync/field_stamps.hpp"
#include "sync/outbox.hpp"
#include "types/registry.hpp"

namespace zorv::planner {
namespace {

// The intent file as the record reader reads it; the post is read by read_post afterwards.
struct IntentRecord {
  std::string org_id;
  std::string id;
  std::optional<nlohmann::json> post;
  std::string target;
  std::vector<std::string> sources;
};

}  // namespace
}  // namespace zorv::planner

template <>
struct zorv::json::Describe<zorv::planner::IntentRecord> {
  using T = zorv::planner::IntentRecord;
  static constexpr std::string_view name = "SyncIntent";
  static constexpr auto fields = ::zorv::json::field_table(
      field("org_id", &T::org_id), field("id", &T::id), field("post", &T::post),
      field("target", &T::target), field("sources", &T::sources));
};

namespace zorv::planner {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidIntent = "Invalid planned-post sync intent";
constexpr std::string_view kOwnerChanged = "Planned-post sync intent owner changed";
constexpr std::string_view kEntityType = "planned_post";

void check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

template <typename T>
T value_or_throw(std::expected<T, AppError> v) {
  if (!v) throw std::move(v.error());
  return std::move(*v);
}

std::string text_of(const PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  return it != post.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
std::function<std::string()>& id_source() {
  static std::function<std::string()> source;
  return source;
}
std::function<void(std::string_view, std::string_view, std::vector<PlannedPost>&)>& write_hook() {
  static std::function<void(std::string_view, std::string_view, std::vector<PlannedPost>&)> hook;
  return hook;
}

std::string new_id() {
  std::function<std::string()> source;
  {
    // Only the copy is made under the mutex; the source runs after its release, so one that sets a
    // hook itself cannot deadlock.
    std::lock_guard held(hooks_mutex());
    source = id_source();
  }
  return source ? source() : ids::short_id();
}

// The account write, the registry ownership lock and the planner lock, taken in that order and
// released in reverse (members are destroyed last to first).
struct WriteSession {
  account_boundary::AccountWrite write;
  registry::RegistryOwnership ownership;
  std::unique_lock<std::mutex> lock;
};

// The account write comes in as an argument, so it is already taken, or has failed, before the
// ownership lock is asked for. In the braces below the members are initialised from left to right,
// which makes write_lock() the last.
WriteSession open_session(std::expected<account_boundary::AccountWrite, AppError> write) {
  if (!write) throw std::move(write.error());
  registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  return WriteSession{std::move(*write), std::move(ownership), write_lock()};
}

WriteSession open_write(std::string_view org_id) {
  // Checked before anything is opened: the id names the organisation's bucket file.
  check(fsutil::safe_segment(org_id));
  return open_session(account_boundary::begin_current_write());
}

std::vector<PlannedPost> read_bucket(std::string_view org_id, std::string_view bucket) {
  // An empty bucket name stands for the unassigned posts, here as in an intent's target and
  // sources.
  return bucket.empty() ? read_unassigned(org_id) : list_for_project(bucket);
}

bool holds(const std::vector<PlannedPost>& posts, std::string_view id) {
  return std::any_of(posts.begin(), posts.end(),
                     [&](const PlannedPost& p) { return text_of(p, "id") == id; });
}

void write_bucket_named(std::string_view org_id, std::string_view bucket,
                        std::vector<PlannedPost>& posts) {
  std::function<void(std::string_view, std::string_view, std::vector<PlannedPost>&)> hook;
  {
    std::lock_guard held(hooks_mutex());
    hook = write_hook();
  }
  // The hook gets the vector that is saved next, so a test can change what is written or throw in
  // place of the write.
  if (hook) hook(org_id, bucket, posts);
  save_bucket(org_id, bucket, posts);
}

std::optional<std::string> composed_of(const PlannedPost& post) {
  const auto it = post.find("composed_path");
  if (it == post.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The applied bucket work of one intent; answers nothing, throws on the first failure (buckets
// written before it stay written).
void apply_locked(const SyncIntent& intent) {
  // Read anew for each run: a replay may come long after the intent was written, when a project
  // may have gone to another organisation.
  const std::shared_ptr<const types::Registry> registry = registry::load_registry_shared();
  const auto owned = [&](std::string_view project_id) {
    return std::any_of(registry->projects.begin(), registry->projects.end(),
                       [&](const types::Project& p) {
                         return p.id == project_id && p.org_id && *p.org_id == intent.org_id;
                       });
  };
  // Target and sources are all tested before the first bucket is written, so a changed owner
  // leaves every bucket as it was.
  if (!intent.target.empty() && !owned(intent.target))
    throw AppError::config(std::string(kOwnerChanged));
  for (const std::string& source : intent.sources) {
    if (!source.empty() && !owned(source)) throw AppError::config(std::string(kOwnerChanged));
  }
  sync::field_stamps::note_local_mutation();
  const auto drop_from = [&](const std::string& bucket) {
    std::vector<PlannedPost> posts = read_bucket(intent.org_id, bucket);
    const auto n = std::erase_if(
        posts, [&](const PlannedPost& p) { return text_of(p, "id") == intent.id; });
    // A source a half-finished earlier run already emptied needs no write.
    if (n > 0) write_bucket_named(intent.org_id, bucket, posts);
  };
  if (intent.post) {
    // The target is written before the sources are emptied. A failure in between leaves the post
    // in two buckets, not in none, and the replay removes the rest.
    std::vector<PlannedPost> posts = read_bucket(intent.org_id, intent.target);
    const auto is_id = [&](const PlannedPost& p) { return text_of(p, "id") == intent.id; };
    const auto first = std::find_if(posts.begin(), posts.end(), is_id);
    // True for exactly one copy. With two, the write below runs even if the first equals the
    // intent's post, so that the second is removed.
    const bool single = first != posts.end() && std::find_if(first + 1, posts.end(), is_id) == posts.end();
    // A replay of an intent already applied rewrites nothing.
    if (!single || !same_post(*first, *intent.post)) {
      (void)apply_upsert(posts, *intent.post);
      // A damaged file may hold the id more than once: the first copy, replaced, stays.
      const auto kept = std::find_if(posts.begin(), posts.end(), is_id);
      // kept is a real element, since apply_upsert has just replaced or added the id, and so kept
      // + 1 is valid.
      posts.erase(std::remove_if(kept + 1, posts.end(), is_id), posts.end());
      write_bucket_named(intent.org_id, intent.target, posts);
    }
    for (const std::string& source : intent.sources) {
      // The target is among the sources when the post stays in its bucket; dropping it there would
      // delete what was just written.
      if (source != intent.target) drop_from(source);
    }
  } else {
    for (const std::string& source : intent.sources) drop_from(source);
  }
}

// upsert from its replay of the post's older intent on.
std::vector<PlannedPost> upsert_locked(std::string_view org_id, PlannedPost post) {
  const std::string incoming_id = text_of(post, "id");
  const std::string project_id = text_of(post, "project_id");
  // The project_id in the post stays as sent even when its project is not live; only the choice of
  // bucket changes.
  const std::string target = is_live_project(org_id, project_id) ? project_id : std::string();

  std::optional<std::string> superseded;
  // The old composite has to be read now, since the intent below overwrites the post that names
  // it.
  if (const auto current = bucket_of(org_id, incoming_id)) {
    for (const PlannedPost& p : read_bucket(org_id, *current)) {
      if (text_of(p, "id") != incoming_id) continue;
      superseded = composed_of(p);
      if (superseded == composed_of(post)) superseded.reset();
      break;
    }
  }

  // A new id must name no post of the organisation: replacing "the first post with that id"
  // would otherwise overwrite another post.
  std::unordered_set<std::string> taken;
  if (incoming_id.empty()) {
    for (const PlannedPost& p : list(org_id)) taken.insert(text_of(p, "id"));
  }
  // This copy of the bucket is never saved. apply_upsert runs on it to get the finished post, with
  // id, created_at and a cleaned time, and the intent then carries that post to the bucket file.
  std::vector<PlannedPost> bucket = read_bucket(org_id, target);
  const Applied applied = apply_upsert(bucket, std::move(post), &taken);
  PlannedPost stored;
  for (PlannedPost& p : bucket) {
    if (text_of(p, "id") == applied.id) {
      stored = std::move(p);
      break;
    }
  }

  prepare_intent_locked(SyncIntent{std::string(org_id), applied.id, stored, target, {}});
  std::vector<PlannedPost> answer = list(org_id);
  cleanup_composite(org_id, answer, superseded);
  // created is set only for a post that came without an id, so edits and status changes add no
  // activity line.
  if (applied.created) {
    registry::append_activity(org_id, "post.scheduled", "post", applied.id,
                              "Scheduled a " + applied.platform + " post");
  }
  return answer;
}

// delete_post and delete_if_fingerprint once the post's composite is known.
std::vector<PlannedPost> delete_locked(std::string_view org_id, std::string_view post_id,
                                       std::optional<std::string> composite) {
  prepare_intent_locked(SyncIntent{std::string(org_id), std::string(post_id), std::nullopt, "", {}});
  std::vector<PlannedPost> answer = list(org_id);
  cleanup_composite(org_id, answer, composite);
  return answer;
}

fs::path intent_dir() { return fsutil::data_root() / kIntentDir; }

// The intent files of the folder in the order it lists them (names ending ".json" only); none
// when the folder does not exist.
std::vector<fs::path> listed_intents() {
  // The paths are gathered before any is handled, so a caller can remove files without disturbing
  // the iteration.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(intent_dir(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    throw AppError::from_error_code(ec);
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw AppError::from_error_code(ec);
    // A temporary of an unfinished write (".tmp…") or a stray file is no intent.
    if (it->path().extension() == ".json") out.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; its error
  // is caught here.
  if (ec) throw AppError::from_error_code(ec);
  return out;
}

}  // namespace

// Deleting p1 of o1, held by project a and by the unassigned bucket, gives
// {"org_id":"o1","id":"p1","post":null,"target":"","sources":["a",""]}.
std::string intent_text(const SyncIntent& intent) {
  std::string out = R"({"org_id":)";
  out += json::to_compact(intent.org_id);
  out += R"(,"id":)";
  out += json::to_compact(intent.id);
  out += R"(,"post":)";
  out += intent.post ? to_compact(*intent.post) : std::string("null");
  out += R"(,"target":)";
  out += json::to_compact(intent.target);
  out += R"(,"sources":)";
  out += json::to_compact(intent.sources);
  out += '}';
  return out;
}

// The name is a hash of both ids as a JSON array, so a post has one file and a newer intent
// replaces the older. The quoting keeps pairs apart that plain joining would mix: ["a","bc"] and
// ["ab","c"].
fs::path intent_path(std::string_view org_id, std::string_view post_id) {
  const std::vector<std::string> ids{std::string(org_id), std::string(post_id)};
  return intent_dir() / (hash::sha256_hex(json::to_compact(ids)) + ".json");
}

std::optional<SyncIntent> read_intent(const fs::path& path) {
  std::expected<std::string, AppError> bytes = fsutil::read_file_bytes(path);
  if (!bytes) {
    if (bytes.error().io_kind() != IoKind::NotFound) throw std::move(bytes.error());
    // A missing file means no intent only if it has no backups either; otherwise a change not yet
    // queued could be passed over in silence.
    if (!fsutil::newest_backups(path).empty()) {
      throw AppError::io(IoKind::InvalidData,
                         path.string() + " is missing while older safety evidence exists");
    }
    return std::nullopt;
  }
  IntentRecord record = json::from_text_or_throw<IntentRecord>(*bytes);
  SyncIntent intent;
  intent.org_id = std::move(record.org_id);
  intent.id = std::move(record.id);
  if (record.post) intent.post = read_post(*record.post);
  intent.target = std::move(record.target);
  intent.sources = std::move(record.sources);
  check(fsutil::safe_segment(intent.org_id));
  check(fsutil::safe_segment(intent.id));
  // The file's name must follow from the ids inside it, so an intent copied or renamed to another
  // name is refused.
  if (!fsutil::same_path(intent_path(intent.org_id, intent.id), path) ||
      (intent.post && text_of(*intent.post, "id") != intent.id))
    throw AppError::config(std::string(kInvalidIntent));
  if (!intent.target.empty()) check(fsutil::safe_segment(intent.target));
  for (const std::string& s : intent.sources) {
    if (!s.empty()) check(fsutil::safe_segment(s));
  }
  return intent;
}

Applied apply_upsert(std::vector<PlannedPost>& bucket, PlannedPost post,
                     const std::unordered_set<std::string>* taken) {
  if (const auto t = post.find("time"); t != post.end() && !t->is_null()) {
    // A time that fails the test is cleared, not refused: "09:30" stays, while "9:30", "24:00" and
    // a number become null.
    if (!t->is_string() || !is_valid_time(t->get_ref<const std::string&>())) *t = nullptr;
  }
  Applied out;
  out.id = text_of(post, "id");
  out.created = out.id.empty();
  if (out.created) {
    do {
      out.id = new_id();
    } while (taken && taken->contains(out.id));
    post["id"] = out.id;
  }
  // Filled only when empty, so replaying an intent keeps the first time and the record still
  // equals the stored one.
  if (text_of(post, "created_at").empty()) post["created_at"] = timefmt::now_rfc3339();
  out.platform = text_of(post, "platform");
  const auto same = std::find_if(bucket.begin(), bucket.end(),
                                 [&](const PlannedPost& p) { return text_of(p, "id") == out.id; });
  if (same != bucket.end()) *same = std::move(post);
  else bucket.push_back(std::move(post));
  return out;
}

void prepare_intent_locked(SyncIntent intent) {
  // The ids are checked before any bucket is read: an empty id changes nothing, not even the
  // folders a read would make.
  check(fsutil::safe_segment(intent.org_id));
  check(fsutil::safe_segment(intent.id));
  // Whatever the caller set is replaced by the buckets that hold the id now. A post moving from
  // project a to b gets target b and sources [a]; a duplicated one gets every bucket it is in.
  intent.sources.clear();
  std::vector<std::string> projects;
  for (const types::Project& p : registry::load_registry_shared()->projects)
    if (p.org_id && *p.org_id == intent.org_id) projects.push_back(p.id);
  for (const std::string& project_id : projects) {
    if (holds(read_bucket(intent.org_id, project_id), intent.id))
      intent.sources.push_back(project_id);
  }
  if (holds(read_unassigned(intent.org_id), intent.id)) intent.sources.emplace_back();
  sync::field_stamps::note_local_mutation();
  // From here on the change survives a crash; an older intent of the post is replaced.
  check(fsutil::write_atomic(intent_path(intent.org_id, intent.id), intent_text(intent)));
  (void)reconcile_intent_locked(intent);
}

bool reconcile_intent_locked(const SyncIntent& intent) {
  // A failure before the queueing leaves the file for the next replay.
  apply_locked(intent);
  const bool queued = value_or_throw(
      intent.post ? sync::try_enqueue(intent.org_id, kEntityType, intent.id, "upsert",
                                      post_value(*intent.post), "Updated planned post")
                  : sync::try_enqueue(intent.org_id, kEntityType, intent.id, "delete",
                                      std::nullopt, "Removed planned post"));
  // The buckets are already changed, but the file stays, so the change counts as pending and a
  // later replay tries the queue again.
  if (!queued) return false;
  // Removed last: after a failure between queueing and removal, the replay queues the change again
  // and does not lose it.
  check(fsutil::remove_file_durable(intent_path(intent.org_id, intent.id)));
  return true;
}

// Run before a writer reads the buckets, because its own intent would go to the same path and
// overwrite the older one. The replay finishes that earlier change first.
void recover_post_locked(std::string_view org_id, std::string_view post_id) {
  if (const std::optional<SyncIntent> left = read_intent(intent_path(org_id, post_id)))
    (void)reconcile_intent_locked(*left);
}

// One session covers all files. The answer counts the changes queued; the first failure throws and
// leaves the files not yet reached for another run.
std::size_t reconcile_sync_intents_at(std::uint64_t generation) {
  const WriteSession session = open_session(account_boundary::begin_write(generation));
  std::size_t queued = 0;
  for (const fs::path& file : listed_intents()) {
    const std::optional<SyncIntent> intent = read_intent(file);
    if (intent && reconcile_intent_locked(*intent)) ++queued;
  }
  return queued;
}

// Takes no lock, and a damaged intent throws instead of answering false.
bool has_pending_sync_intent(std::string_view org_id, std::string_view post_id) {
  return read_intent(intent_path(org_id, post_id)).has_value();
}

bool has_pending_project_sync_intent(std::string_view org_id, std::string_view project_id) {
  for (const fs::path& file : listed_intents()) {
    const std::optional<SyncIntent> intent = read_intent(file);
    if (!intent || intent->org_id != org_id) continue;
    // The sources count too, so a project the post is leaving is also pending.
    if (intent->target == project_id ||
        std::find(intent->sources.begin(), intent->sources.end(), project_id) !=
            intent->sources.end())
      return true;
  }
  return false;
}

void set_new_id_source_for_testing(std::function<std::string()> source) {
  std::lock_guard held(hooks_mutex());
  id_source() = std::move(source);
}

void set_bucket_write_hook_for_testing(
    std::function<void(std::string_view, std::string_view, std::vector<PlannedPost>&)> hook) {
  std::lock_guard held(hooks_mutex());
  write_hook() = std::move(hook);
}

// The writers of planner/planner.hpp.

std::vector<PlannedPost> upsert(std::string_view org_id, PlannedPost incoming) {
  if (!incoming.is_object()) {
    const std::string kind = incoming.is_array() ? "sequence"
                             : incoming.is_string() ? "string " + incoming.dump()
                                                    : incoming.dump();
    throw AppError::json(json::msg::invalid_type(kind, "struct PlannedPost"));
  }
  // Read before the session opens, so a malformed post fails without a lock being taken or an
  // older intent replayed.
  PlannedPost post = read_post(nlohmann::json(incoming));
  const WriteSession session = open_write(org_id);
  recover_post_locked(org_id, text_of(post, "id"));
  return upsert_locked(org_id, std::move(post));
}

std::optional<std::vector<PlannedPost>> set_status(std::string_view org_id,
                                                   std::string_view project_id,
                                                   std::string_view post_id,
                                                   std::string_view status) {
  const WriteSession session = open_write(org_id);
  recover_post_locked(org_id, post_id);
  std::optional<PlannedPost> post;
  for (const PlannedPost& p : list(org_id)) {
    // Both ids must match, so a post since moved to another project answers nullopt and keeps its
    // status.
    if (text_of(p, "id") == post_id && text_of(p, "project_id") == project_id) {
      post = p;
      break;
    }
  }
  if (!post) return std::nullopt;
  (*post)["status"] = std::string(status);
  return upsert_locked(org_id, std::move(*post));
}

std::vector<PlannedPost> delete_post(std::string_view org_id, std::string_view post_id) {
  const WriteSession session = open_write(org_id);
  recover_post_locked(org_id, post_id);
  std::optional<std::string> composite;
  if (const auto current = bucket_of(org_id, post_id)) {
    for (const PlannedPost& p : read_bucket(org_id, *current)) {
      if (text_of(p, "id") == post_id) {
        composite = composed_of(p);
        break;
      }
    }
  }
  // Runs even when no bucket holds the post: the sources are then empty and no bucket is written,
  // but the deletion is still put to the sync queue.
  return delete_locked(org_id, post_id, std::move(composite));
}

bool delete_if_fingerprint(std::string_view org_id, std::string_view post_id,
                           std::string_view expected) {
  const WriteSession session = open_write(org_id);
  recover_post_locked(org_id, post_id);
  const auto current = bucket_of(org_id, post_id);
  if (!current) return false;
  std::optional<PlannedPost> found;
  for (const PlannedPost& p : read_bucket(org_id, *current)) {
    if (text_of(p, "id") == post_id) {
      found = p;
      break;
    }
  }
  if (!found) return false;
  // delete_locked removes each copy of the id, so all of them must match the expected fingerprint;
  // one that differs refuses the deletion. The locks are held from this comparison to the delete,
  // so no writer that takes them can come between.
  for (const PlannedPost& p : list(org_id)) {
    if (text_of(p, "id") == post_id && fingerprint(p) != expected) return false;
  }
  (void)delete_locked(org_id, post_id, composed_of(*found));
  return true;
}

}  // namespace zorv::planner
