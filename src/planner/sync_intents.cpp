/*
 * Writes planned posts so that a change to the bucket files and its entry in the sync outbox
 * survive a crash together. Each writer opens a session holding the account write and two locks,
 * replays the post's older intents, records a new intent, applies it to the buckets and only then
 * publishes it to the outbox. An intent whose work fails part way stays recorded, and
 * reconcile_sync_intents_at or the next write to the same post applies it again. Functions ending
 * in _locked expect the caller to hold that session. An empty bucket name stands for the
 * organisation's unassigned bucket throughout.
 */
#include "planner/sync_intents.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "json/json.hpp"
#include "planner/buckets.hpp"
#include "planner/composite.hpp"
#include "planner/planner.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "store/change_intents.hpp"
#include "store/fsutil.hpp"
#include "sync/field_stamps.hpp"
#include "sync/outbox.hpp"
#include "types/registry.hpp"

namespace zorv::planner {

namespace {

using change_intents::ChangeIntent;
using change_intents::Prepared;
using nlohmann::ordered_json;

constexpr std::string_view kInvalidIntent = "Invalid planned-post sync intent";
constexpr std::string_view kOwnerChanged = "Planned-post sync intent owner changed";
constexpr std::string_view kEntityType = "planned_post";

void check(fsutil::Status status) {
  if (!status) throw std::move(status.error());
}

// Turns the error of an expected into a throw, so the functions here can be written as straight
// sequences whose unwinding releases locks and handles.
template <typename T>
T value_or_throw(std::expected<T, AppError> v) {
  if (!v) throw std::move(v.error());
  return std::move(*v);
}

std::string text_of(const PlannedPost& post, const char* key) {
  const auto it = post.find(key);
  return it != post.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Guards both slots below. It is not recursive, so a hook must not be called while it is held.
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

// The source is copied under the mutex and called after it is released, so a source that itself
// calls set_new_id_source_for_testing does not deadlock.
std::string new_id() {
  std::function<std::string()> source;
  {
    std::lock_guard held(hooks_mutex());
    source = id_source();
  }
  return source ? source() : ids::short_id();
}

// Queues a planned-post intent's change once its buckets are written. Intents left from an
// earlier run wait for the planner's own replay (reconcile_sync_intents_at), which applies them
// to the buckets under the planner's locks before it queues them.
class SyncPublisher final : public change_intents::Publisher {
 public:
  // The presence of a post decides between "upsert" and "delete". The record is read and checked
  // again here, and an AppError from that is returned as a value instead of being thrown through
  // the caller.
  std::expected<bool, AppError> publish(const ChangeIntent& recorded) override {
    try {
      const SyncIntent intent = read_intent(recorded);
      if (intent.post)
        return sync::try_enqueue(intent.org_id, kEntityType, intent.id, "upsert",
                                 post_value(*intent.post), "Updated planned post");
      return sync::try_enqueue(intent.org_id, kEntityType, intent.id, "delete", std::nullopt,
                               "Removed planned post");
    } catch (const AppError& e) {
      return std::unexpected(e);
    }
  }
  std::expected<std::vector<change_intents::Outcome>, AppError> recover(
      std::span<const ChangeIntent> intents) override {
    // One answer is given per intent, in the same number as the input, and none is queued here:
    // queuing before the buckets are written would announce a change the files do not hold.
    return std::vector<change_intents::Outcome>(intents.size(), change_intents::Outcome::Waiting);
  }
};

// Called at the start of each path that may prepare or publish an intent, so the publisher for
// this kind is in place first. call_once makes the repeated calls harmless, and tries again later
// if the installation throws.
void ensure_publisher() {
  static std::once_flag once;
  std::call_once(once, [] {
    change_intents::install_publisher(kSyncIntentKind, std::make_shared<SyncPublisher>());
  });
}

// The account write, the registry ownership lock and the planner lock, taken in that order and
// released in reverse (members are destroyed last to first).
struct WriteSession {
  account_boundary::AccountWrite write;
  registry::RegistryOwnership ownership;
  std::unique_lock<std::mutex> lock;
};

// Takes the already begun account write as an expected, so that open_write can pass the current
// account and the replay a given generation. A failed begin throws before either lock is taken.
WriteSession open_session(std::expected<account_boundary::AccountWrite, AppError> write) {
  if (!write) throw std::move(write.error());
  registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  // Braced initialisers run left to right and the ownership lock is already held here, so
  // write_lock() is the last to be taken. Keep this order the same in every writer, or two of them
  // can deadlock.
  return WriteSession{std::move(*write), std::move(ownership), write_lock()};
}

WriteSession open_write(std::string_view org_id) {
  // Checked before anything is opened: the id names the organisation's bucket file.
  check(fsutil::safe_segment(org_id));
  ensure_publisher();
  return open_session(account_boundary::begin_current_write());
}

// The empty name must be tested first, as it is no project id: it selects the organisation's
// unassigned file.
std::vector<PlannedPost> read_bucket(std::string_view org_id, std::string_view bucket) {
  return bucket.empty() ? read_unassigned(org_id) : list_for_project(bucket);
}

bool holds(const std::vector<PlannedPost>& posts, std::string_view id) {
  return std::any_of(posts.begin(), posts.end(),
                     [&](const PlannedPost& p) { return text_of(p, "id") == id; });
}

// Bucket writes of this code go through here, so a test hook can change the posts, or throw to
// imitate a crash, just before the save.
void write_bucket_named(std::string_view org_id, std::string_view bucket,
                        std::vector<PlannedPost>& posts) {
  std::function<void(std::string_view, std::string_view, std::vector<PlannedPost>&)> hook;
  {
    std::lock_guard held(hooks_mutex());
    hook = write_hook();
  }
  if (hook) hook(org_id, bucket, posts);
  save_bucket(org_id, bucket, posts);
}

std::optional<std::string> composed_of(const PlannedPost& post) {
  const auto it = post.find("composed_path");
  if (it == post.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The reference points into `body`, which must outlive it. A key present with a null value is
// returned, not reported as missing.
const nlohmann::json& required(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) throw AppError::json(json::msg::missing_field(key));
  return *it;
}

std::string text_field(const nlohmann::json& body, const char* key) {
  const nlohmann::json& v = required(body, key);
  if (!v.is_string()) throw AppError::json(json::msg::invalid_type(v.dump(), "a string"));
  return v.get<std::string>();
}

// The applied bucket work of one intent; answers nothing, throws on the first failure (buckets
// written before it stay written).
void apply_locked(const SyncIntent& intent) {
  // One registry snapshot serves all the owner checks, so they agree with each other.
  const std::shared_ptr<const types::Registry> registry = registry::load_registry_shared();
  const auto owned = [&](std::string_view project_id) {
    return std::any_of(registry->projects.begin(), registry->projects.end(),
                       [&](const types::Project& p) {
                         return p.id == project_id && p.org_id && *p.org_id == intent.org_id;
                       });
  };
  // Target and sources are all checked before any bucket is touched. If project "p1" moved to
  // another organisation after the intent was recorded, the replay throws here and writes nothing.
  // The empty name needs no check, since the unassigned bucket is found through the organisation's
  // own id.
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
  // The target is written before the sources are emptied. With target "p2" and sources "p1" and
  // "", a crash after the first write leaves the post in both p2 and p1, and a replay removes the
  // extra copy; the reverse order could lose the post.
  if (intent.post) {
    std::vector<PlannedPost> posts = read_bucket(intent.org_id, intent.target);
    const auto is_id = [&](const PlannedPost& p) { return text_of(p, "id") == intent.id; };
    const auto first = std::find_if(posts.begin(), posts.end(), is_id);
    // True only for exactly one copy. Two copies force a rewrite even when the first already
    // equals the intent's post, because the second still has to go.
    const bool single = first != posts.end() && std::find_if(first + 1, posts.end(), is_id) == posts.end();
    // A replay of an intent already applied rewrites nothing.
    if (!single || !same_post(*first, *intent.post)) {
      (void)apply_upsert(posts, *intent.post);
      // A damaged file may hold the id more than once: the first copy, replaced, stays.
      const auto kept = std::find_if(posts.begin(), posts.end(), is_id);
      // With copies at positions 1 and 3 of four posts, the one at 1 is replaced in place and the
      // one at 3 is erased. `kept` is found because apply_upsert has just stored the post, which
      // requires the post's own id to equal intent.id.
      posts.erase(std::remove_if(kept + 1, posts.end(), is_id), posts.end());
      write_bucket_named(intent.org_id, intent.target, posts);
    }
    for (const std::string& source : intent.sources) {
      // The target normally appears among the sources when a post is edited without moving;
      // dropping from it would erase the copy just written.
      if (source != intent.target) drop_from(source);
    }
  } else {
    // A deletion ignores the target and clears the id from each bucket that held it when the
    // intent was prepared. With no sources there is nothing to write.
    for (const std::string& source : intent.sources) drop_from(source);
  }
}

// upsert from the point where the post's older intents were replayed.
std::vector<PlannedPost> upsert_locked(std::string_view org_id, PlannedPost post,
                                       std::vector<Prepared> older) {
  const std::string incoming_id = text_of(post, "id");
  const std::string project_id = text_of(post, "project_id");
  // A post whose project is not live in this organisation goes to the unassigned bucket. Its
  // project_id field is left as it came.
  const std::string target = is_live_project(org_id, project_id) ? project_id : std::string();

  // Looked up before the change is applied, because afterwards the stored copy and its
  // composed_path are gone. An unchanged path is reset, so an edit that keeps its composite does
  // not offer it for cleanup.
  std::optional<std::string> superseded;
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
  // Filled only when an id has to be made. A post that brings its own id is meant to replace the
  // copy with that id.
  if (incoming_id.empty()) {
    for (const PlannedPost& p : list(org_id)) taken.insert(text_of(p, "id"));
  }
  // This copy of the bucket is scratch and is never saved. apply_upsert runs on it to settle the
  // id, time and created_at, and the finished post then goes into the intent; the real write
  // happens when the intent is applied to a fresh read.
  std::vector<PlannedPost> bucket = read_bucket(org_id, target);
  const Applied applied = apply_upsert(bucket, std::move(post), &taken);
  PlannedPost stored;
  for (PlannedPost& p : bucket) {
    if (text_of(p, "id") == applied.id) {
      stored = std::move(p);
      break;
    }
  }

  // The sources are left empty as prepare_intent_locked fills them in. `stored` already carries
  // its final id and creation time, so a replay writes the same post and makes no second id.
  prepare_intent_locked(SyncIntent{std::string(org_id), applied.id, stored, target, {}},
                        std::move(older));
  // Read again after the buckets are written, so the cleanup is judged against the posts as they
  // now stand.
  std::vector<PlannedPost> answer = list(org_id);
  cleanup_composite(org_id, answer, superseded);
  // Reached only once the change has been applied and published. Edits and status changes carry an
  // id already and so add no activity entry.
  if (applied.created) {
    registry::append_activity(org_id, "post.scheduled", "post", applied.id,
                              "Scheduled a " + applied.platform + " post");
  }
  return answer;
}

// delete_post and delete_if_fingerprint once the post's composite is known.
std::vector<PlannedPost> delete_locked(std::string_view org_id, std::string_view post_id,
                                       std::optional<std::string> composite,
                                       std::vector<Prepared> older) {
  // The absent post marks the intent as a deletion. It is recorded even if no bucket holds the id,
  // in which case no file changes but the deletion is still published.
  prepare_intent_locked(SyncIntent{std::string(org_id), std::string(post_id), std::nullopt, "", {}},
                        std::move(older));
  std::vector<PlannedPost> answer = list(org_id);
  cleanup_composite(org_id, answer, composite);
  return answer;
}

}  // namespace

// The inverse of read_intent: the keys written here are the ones it looks for. A deletion is
// stored with "post" as null.
ordered_json intent_json(const SyncIntent& intent) {
  ordered_json out = ordered_json::object();
  out["org_id"] = intent.org_id;
  out["id"] = intent.id;
  out["post"] = intent.post ? ordered_json::parse(to_compact(*intent.post)) : ordered_json();
  out["target"] = intent.target;
  out["sources"] = intent.sources;
  return out;
}

std::string intent_text(const SyncIntent& intent) { return intent_json(intent).dump(); }

// Rebuilds an intent from its stored record and throws unless the whole of it is well formed, so
// callers can use the ids in file paths without checking them again.
SyncIntent read_intent(const ChangeIntent& recorded) {
  const nlohmann::json& body = recorded.body;
  if (!body.is_object())
    throw AppError::json(json::msg::invalid_type(body.is_array() ? "sequence" : body.dump(),
                                                 "struct SyncIntent"));
  SyncIntent intent;
  intent.org_id = text_field(body, "org_id");
  intent.id = text_field(body, "id");
  // A missing "post" and a null one both mean a deletion, whereas the other fields must be
  // present.
  if (const auto post = body.find("post"); post != body.end() && !post->is_null())
    intent.post = read_post(*post);
  intent.target = text_field(body, "target");
  const nlohmann::json& sources = required(body, "sources");
  if (!sources.is_array())
    throw AppError::json(json::msg::invalid_type(sources.dump(), "a sequence"));
  for (const nlohmann::json& s : sources) {
    if (!s.is_string()) throw AppError::json(json::msg::invalid_type(s.dump(), "a string"));
    intent.sources.push_back(s.get<std::string>());
  }
  // These ids become parts of file names, so each must be a single path segment.
  check(fsutil::safe_segment(intent.org_id));
  check(fsutil::safe_segment(intent.id));
  // The record's own kind, workspace and entity must agree with its body, and the post with the
  // intent's id. Pending intents are selected by the record's fields but applied by the body's, so
  // a mismatch would change a post other than the one selected.
  if (recorded.kind != kSyncIntentKind || recorded.workspace_id != intent.org_id ||
      recorded.entity_id != intent.id || (intent.post && text_of(*intent.post, "id") != intent.id))
    throw AppError::config(std::string(kInvalidIntent));
  // Empty names are let through because they mean the unassigned bucket.
  if (!intent.target.empty()) check(fsutil::safe_segment(intent.target));
  for (const std::string& s : intent.sources) {
    if (!s.empty()) check(fsutil::safe_segment(s));
  }
  return intent;
}

// Changes only the vector it is given and saves nothing. `created` tells the caller that the id
// was made here. `taken` may be null, and then a new id is not compared with any other.
Applied apply_upsert(std::vector<PlannedPost>& bucket, PlannedPost post,
                     const std::unordered_set<std::string>* taken) {
  // A time that is not a valid string becomes null instead of failing the write; an absent time
  // stays absent.
  if (const auto t = post.find("time"); t != post.end() && !t->is_null()) {
    if (!t->is_string() || !is_valid_time(t->get_ref<const std::string&>())) *t = nullptr;
  }
  Applied out;
  out.id = text_of(post, "id");
  out.created = out.id.empty();
  if (out.created) {
    // If `taken` holds "a1" and the source gives "a1" and then "b2", the post gets "b2". A test
    // source that keeps giving a taken id would loop here for good.
    do {
      out.id = new_id();
    } while (taken && taken->contains(out.id));
    post["id"] = out.id;
  }
  if (text_of(post, "created_at").empty()) post["created_at"] = timefmt::now_rfc3339();
  out.platform = text_of(post, "platform");
  const auto same = std::find_if(bucket.begin(), bucket.end(),
                                 [&](const PlannedPost& p) { return text_of(p, "id") == out.id; });
  // Replacing in place keeps the post's position in the file; only an id not found in the bucket
  // is appended.
  if (same != bucket.end()) *same = std::move(post);
  else bucket.push_back(std::move(post));
  return out;
}

// The common end of upserts and deletions. `superseded` holds the post's older intents, which must
// already be applied to the buckets, since the sources are worked out from what the files hold
// now.
void prepare_intent_locked(SyncIntent intent, std::vector<Prepared> superseded) {
  // The ids are checked before any bucket is read: an empty id changes nothing, not even the
  // folders a read would make.
  check(fsutil::safe_segment(intent.org_id));
  check(fsutil::safe_segment(intent.id));
  ensure_publisher();
  // Whatever sources the caller set are dropped. A post found in project "p1" and in the
  // unassigned bucket gives {"p1", ""}, so stray duplicates are cleared by the same intent.
  intent.sources.clear();
  for (const std::string& project_id : [&] {
         std::vector<std::string> out;
         for (const types::Project& p : registry::load_registry_shared()->projects)
           if (p.org_id && *p.org_id == intent.org_id) out.push_back(p.id);
         return out;
       }()) {
    if (holds(read_bucket(intent.org_id, project_id), intent.id))
      intent.sources.push_back(project_id);
  }
  if (holds(read_unassigned(intent.org_id), intent.id)) intent.sources.emplace_back();
  sync::field_stamps::note_local_mutation();

  change_intents::ChangeIntent recorded;
  recorded.kind = std::string(kSyncIntentKind);
  recorded.workspace_id = intent.org_id;
  recorded.entity_id = intent.id;
  recorded.body = nlohmann::json::parse(intent_text(intent));
  // Recorded before any bucket is written. If this throws, the files are unchanged by this intent
  // and the older handles have not been discarded.
  Prepared handle = value_or_throw(change_intents::prepare(std::move(recorded)));
  // From here on the change survives a crash; the older intents of the post are covered by it.
  for (Prepared& older : superseded) older.discard();
  (void)reconcile_intent_locked(intent, std::move(handle));
}

void prepare_intent_locked(SyncIntent intent) {
  prepare_intent_locked(std::move(intent), std::vector<Prepared>{});
}

// Takes ownership of the handle. Publishing comes last, so the outbox never receives a change
// whose bucket writes failed; the answer is what publish() reports.
bool reconcile_intent_locked(const SyncIntent& intent, Prepared handle) {
  ensure_publisher();
  // A failure leaves the handle to withdraw: the intent stays recorded for the next replay.
  apply_locked(intent);
  return handle.publish();
}

// Brings the buckets up to date with the post's unfinished intents, so that the caller reads their
// outcome and not a half-applied state. The handles come back applied but unpublished: the caller
// either passes them to prepare_intent_locked, which discards them, or to settle_locked, which
// publishes them.
std::vector<Prepared> recover_post_locked(std::string_view org_id, std::string_view post_id) {
  // A post without an id is about to be created, so it can have no earlier intents.
  if (post_id.empty()) return {};
  std::vector<Prepared> left = value_or_throw(change_intents::take_pending(
      kSyncIntentKind, [&](const ChangeIntent& i) {
        return i.workspace_id == org_id && i.entity_id == post_id;
      }));
  for (const Prepared& handle : left) apply_locked(read_intent(*handle.intent()));
  return left;
}

// For a caller that ends up making no change of its own. The older intents were applied but
// nothing newer covers them, so they must still be queued.
void settle_locked(std::vector<Prepared> left) {
  ensure_publisher();
  for (Prepared& handle : left) (void)handle.publish();
}

// Replays the pending planned-post intents of all organisations under one session and counts those
// for which publishing answered true. The first failure ends the run by throwing; intents handled
// before it stay published.
std::size_t reconcile_sync_intents_at(std::uint64_t generation) {
  ensure_publisher();
  const WriteSession session = open_session(account_boundary::begin_write(generation));
  std::vector<Prepared> taken = value_or_throw(
      change_intents::take_pending(kSyncIntentKind, [](const ChangeIntent&) { return true; }));
  std::size_t queued = 0;
  // Handles after a failure go back to waiting as the vector goes.
  for (Prepared& handle : taken) {
    // Copied out of the handle first, because the handle is moved away in the next call.
    const SyncIntent intent = read_intent(*handle.intent());
    if (reconcile_intent_locked(intent, std::move(handle))) ++queued;
  }
  return queued;
}

// The matching record is parsed before answering, so a malformed one throws instead of being
// reported as an ordinary pending change.
bool has_pending_sync_intent(std::string_view org_id, std::string_view post_id) {
  for (const ChangeIntent& i : value_or_throw(change_intents::recorded())) {
    if (i.kind != kSyncIntentKind || i.workspace_id != org_id || i.entity_id != post_id) continue;
    (void)read_intent(i);
    return true;
  }
  return false;
}

// Tells whether a pending intent would write to this project or remove a post from it. A move from
// "p1" to "p2" therefore counts for both projects.
bool has_pending_project_sync_intent(std::string_view org_id, std::string_view project_id) {
  for (const ChangeIntent& i : value_or_throw(change_intents::recorded())) {
    if (i.kind != kSyncIntentKind) continue;
    // Parsed before the organisation is compared, so a malformed intent met on the way throws,
    // whichever organisation it belongs to.
    const SyncIntent intent = read_intent(i);
    if (intent.org_id != org_id) continue;
    if (intent.target == project_id ||
        std::find(intent.sources.begin(), intent.sources.end(), project_id) !=
            intent.sources.end())
      return true;
  }
  return false;
}

// An empty function brings back ids::short_id.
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
  // The error names the kind found: an array gives "sequence", the string "abc" gives its quoted
  // text after the word string, and the number 5 gives 5.
  if (!incoming.is_object()) {
    const std::string kind = incoming.is_array() ? "sequence"
                             : incoming.is_string() ? "string " + incoming.dump()
                                                    : incoming.dump();
    throw AppError::json(json::msg::invalid_type(kind, "struct PlannedPost"));
  }
  // Done before the session is opened, so a malformed post fails without taking a lock.
  PlannedPost post = read_post(nlohmann::json(incoming));
  const WriteSession session = open_write(org_id);
  std::vector<Prepared> older = recover_post_locked(org_id, text_of(post, "id"));
  return upsert_locked(org_id, std::move(post), std::move(older));
}

// Both the id and the project_id field must match. The changed post then takes the full upsert
// path, so it is recorded, moved and published like any other edit.
std::optional<std::vector<PlannedPost>> set_status(std::string_view org_id,
                                                   std::string_view project_id,
                                                   std::string_view post_id,
                                                   std::string_view status) {
  const WriteSession session = open_write(org_id);
  std::vector<Prepared> older = recover_post_locked(org_id, post_id);
  std::optional<PlannedPost> post;
  for (const PlannedPost& p : list(org_id)) {
    if (text_of(p, "id") == post_id && text_of(p, "project_id") == project_id) {
      post = p;
      break;
    }
  }
  if (!post) {
    // The replay above may already have changed the buckets, so its intents are published even
    // though the status change finds no post.
    settle_locked(std::move(older));
    return std::nullopt;
  }
  (*post)["status"] = std::string(status);
  return upsert_locked(org_id, std::move(*post), std::move(older));
}

std::vector<PlannedPost> delete_post(std::string_view org_id, std::string_view post_id) {
  const WriteSession session = open_write(org_id);
  std::vector<Prepared> older = recover_post_locked(org_id, post_id);
  std::optional<std::string> composite;
  // The composite's path must be read now, as the deletion removes the post that names it.
  if (const auto current = bucket_of(org_id, post_id)) {
    for (const PlannedPost& p : read_bucket(org_id, *current)) {
      if (text_of(p, "id") == post_id) {
        composite = composed_of(p);
        break;
      }
    }
  }
  return delete_locked(org_id, post_id, std::move(composite), std::move(older));
}

bool delete_if_fingerprint(std::string_view org_id, std::string_view post_id,
                           std::string_view expected) {
  const WriteSession session = open_write(org_id);
  std::vector<Prepared> older = recover_post_locked(org_id, post_id);
  // Hands over the older handles, so it can run only once per call; each use returns at once.
  const auto refuse = [&] {
    settle_locked(std::move(older));
    return false;
  };
  const auto current = bucket_of(org_id, post_id);
  if (!current) return refuse();
  std::optional<PlannedPost> found;
  for (const PlannedPost& p : read_bucket(org_id, *current)) {
    if (text_of(p, "id") == post_id) {
      found = p;
      break;
    }
  }
  if (!found) return refuse();
  // Every copy in the list must match, not just the first. With copies whose fingerprints are "f1"
  // and "f2" and an expected "f1", the deletion is refused, since it would also remove the copy
  // the caller has not seen.
  for (const PlannedPost& p : list(org_id)) {
    if (text_of(p, "id") == post_id && fingerprint(p) != expected) return refuse();
  }
  (void)delete_locked(org_id, post_id, composed_of(*found), std::move(older));
  return true;
}

}  // namespace zorv::planner
