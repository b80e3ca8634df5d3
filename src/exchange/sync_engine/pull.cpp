/*
 * Fetches one page of a workspace's changes and applies it to the local stores. A pull takes the
 * workspace's serializer, finishes pending local work, reads the cursor, sends the request, walks
 * the page in order and moves the cursor only at the end, so a failure during the walk makes the
 * next pull fetch the page again. Account writes are opened around single steps and not across the
 * request, which means that an account change surfaces as an error at the next step. The inner
 * functions throw, and the public entry points hand errors back as expected values.
 */
#include "sync_engine/pull.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat_sync/pulled.hpp"
#include "net/http.hpp"
#include "net/http_text.hpp"
#include "net/percent_encode.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "store/identity.hpp"
#include "sync/batch_apply.hpp"
#include "sync/bootstrap.hpp"
#include "sync/cursor.hpp"
#include "sync/doc_intent.hpp"
#include "sync/outbox.hpp"
#include "sync/field_stamps.hpp"
#include "sync/parked_changes.hpp"
#include "sync/pending_changes.hpp"
#include "sync/push.hpp"
#include "sync/receipts.hpp"
#include "sync/registry_intent.hpp"
#include "store/change_intents.hpp"
#include "sync/registry_journal.hpp"
#include "sync/session.hpp"
#include "sync/tombstones.hpp"
#include "sync_engine/internal/errors.hpp"
#include "sync_engine/live_registry.hpp"
#include "sync_engine/slots.hpp"

namespace zorv::sync_engine {
namespace {

using sync::Applied;
using sync::RemoteChange;

using internal::ok_or_throw;
using internal::value_or_throw;

// Throws when the generation no longer opens. The caller must keep the result for as long as the
// step lasts; a discarded one is closed at once.
account_boundary::AccountWrite open_write(std::uint64_t generation) {
  return value_or_throw(account_boundary::begin_write(generation));
}

// apply_page gathers neighbouring changes of these types into one batch.
bool is_registry_type(std::string_view type) {
  return type == "workspace" || type == "project" || type == "client" || type == "talent";
}

bool is_chat_type(std::string_view type) { return type == "chat_thread" || type == "chat_message"; }

struct Hooks {
  std::mutex mu;
  std::function<void(std::size_t)> before_change;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// Returns a copy, so the hook runs without the mutex held and may even replace itself.
std::function<void(std::size_t)> before_change_hook() {
  std::lock_guard lock(hooks().mu);
  return hooks().before_change;
}

// What one page's walk shares between its steps.
struct PageWalk {
  const sync::SyncConfig& config;
  const http::Client& client;
  std::string_view workspace_id;
  const sync::ReplayOrigin& origin;
  // Empty for a page without a snapshot, which turns both fence checks below into no-ops.
  std::optional<std::uint64_t> fence;  // the local-mutation revision a snapshot apply started at
  // Taken once per page, so the parked changes and the page's own are judged by the same set.
  Slots slots;
  Applied applied;

  void check_fence() const {
    // The action is empty because only the fence's own check is wanted; a failure has to arrive as
    // an exception, since nothing is returned.
    if (fence) sync::field_stamps::with_local_mutation_fence(*fence, [] {});
  }
  void check_fence_under_write() const {
    if (!fence) return;
    auto write = open_write(config.account_generation);
    check_fence();
  }

  // Changes of one batch under an account write and the registry ownership lock.
  void apply_batch(std::span<const RemoteChange> batch) {
    // First the account write, then the ownership lock: apply_page and prepare_request take them
    // in the same order, and a differing order could leave two threads waiting for each other.
    auto write = open_write(config.account_generation);
    const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
    check_fence();
    applied.append(sync::apply_batch_owned(workspace_id, batch, origin));
  }

  void park(const RemoteChange& change) const {
    auto write = open_write(config.account_generation);
    (void)sync::park_pulled_change(workspace_id, change);
  }

  // A media or brain change through its slot; an empty slot parks it.
  void apply_through_slot(const PulledChangeApplier& slot, const RemoteChange& change) {
    if (!slot) {
      park(change);
      return;
    }
    // An error throws and stops the page, while false means the change was not applied and is left
    // out of the counts.
    if (!value_or_throw(slot(config, client, workspace_id, change))) return;
    applied.total += 1;
    if (change.entity_type == "media") {
      applied.hydrated += 1;
    } else if (std::ranges::find(applied.brain_entities, change.entity_id) ==
               applied.brain_entities.end()) {
      applied.brain_entities.push_back(change.entity_id);
    }
  }

  // A run of "brain_op" changes of this workspace other than "delete" through the run slot.
  void apply_brain_run(std::span<const RemoteChange> run) {
    // The slot answers with one flag per change, and the loop stops at the shorter of the two
    // lists. For changes of entities a, b, a with the flags true, false, true, total grows by 2
    // and brain_entities gains a once.
    const std::vector<bool> done = value_or_throw(slots.brain_op_run(config, client, workspace_id, run));
    for (std::size_t k = 0; k < run.size() && k < done.size(); ++k) {
      if (!done[k]) continue;
      applied.total += 1;
      if (std::ranges::find(applied.brain_entities, run[k].entity_id) == applied.brain_entities.end())
        applied.brain_entities.push_back(run[k].entity_id);
    }
  }

  // One change that is not part of a registry run.
  void apply_single(const RemoteChange& change) {
    const std::string& type = change.entity_type;
    if (type == "media") {
      apply_through_slot(slots.media, change);
    } else if (type == sync::kBrainOpType) {
      // A delete of this type is passed over: not applied, not parked and not counted.
      if (change.op != "delete") apply_through_slot(slots.brain_op, change);
    } else if (is_chat_type(type)) {
      // Null stands for a change without a payload; otherwise it points into the change, which
      // outlives the call.
      const nlohmann::json* payload = change.payload ? &*change.payload : nullptr;
      if (chat_sync::apply_pulled_chat_change(config.account_generation, workspace_id, type,
                                              change.op, payload, change.seq, applied))
        applied.total += 1;
    } else {
      apply_batch(std::span(&change, 1));
    }
  }

  // Opens a write and closes it at once, only to throw if the account has changed.
  void generation_check() const { (void)open_write(config.account_generation); }
};

// Whether the applier a parked change waits for is installed now.
bool parked_applier_installed(const RemoteChange& change, const Slots& slots,
                              const sync::StoreIntentSlots& stores) {
  // A planned_post has separate appliers for delete and upsert, so one of its records may be ready
  // while another must wait. A type not named here gives false and its record stays parked.
  const std::string& type = change.entity_type;
  if (type == "media") return static_cast<bool>(slots.media);
  if (type == sync::kBrainOpType) return static_cast<bool>(slots.brain_op);
  if (type == "planned_post")
    return change.op == "delete" ? static_cast<bool>(stores.planner_apply_remote_delete_checked)
                                 : static_cast<bool>(stores.planner_apply_remote_upsert_checked);
  if (type == "explore_collection") return static_cast<bool>(stores.explore_apply_change_checked);
  return false;
}

// Parked changes whose applier is installed now, in seq order, before the page's own changes:
// each record goes once it was applied or skipped; an error stops the pull with it kept.
void replay_parked(PageWalk& walk) {
  std::vector<sync::ParkedChange> parked = sync::load_parked(walk.workspace_id);
  if (parked.empty()) return;
  const sync::StoreIntentSlots stores = sync::store_intent_slots();
  for (const sync::ParkedChange& record : parked) {
    const RemoteChange& change = record.change;
    // The skip is needed for more than speed: without its slot a media change would be parked
    // again by apply_single, and the removal below would then lose it.
    if (!parked_applier_installed(change, walk.slots, stores)) continue;
    walk.check_fence_under_write();
    walk.apply_single(change);
    // The record goes only after the change was applied, so a crash in between repeats the change
    // instead of losing it.
    auto write = open_write(walk.config.account_generation);
    (void)sync::remove_parked(walk.workspace_id, change);
  }
}

void remove_bootstrap_marker(std::string_view workspace_id) {
  const std::filesystem::path marker = value_or_throw(sync::bootstrap_path(workspace_id));
  if (auto removed = fsutil::remove_file_durable(marker); !removed) {
    // A marker that is already gone counts as removed. The directory is still synced, so an
    // earlier removal becomes durable too.
    if (removed.error().io_kind() != IoKind::NotFound) throw std::move(removed.error());
    ok_or_throw(fsutil::sync_parent_directory(marker));
  }
}

// The page's stale upserts of rows deleted here end with the delete once more, so that the
// server's log ends with it and every device drops its old copy: one delete per row, and none for
// a row that a later change of the page settled (a newer edit that won, or a delete).
void queue_deletes_again(std::string_view workspace_id, const std::vector<RemoteChange>& changes,
                         const std::vector<sync::StaleUpsert>& stale) {
  std::set<std::pair<std::string_view, std::string_view>> done;
  // Walks from the newest entry back, so the first one met for a row decides and older ones are
  // skipped. With stale upserts of a row at seq 5 and 9 one delete is queued, from the entry at 9;
  // if the page also holds a change of that row at seq 12, none is.
  for (auto it = stale.rbegin(); it != stale.rend(); ++it) {
    if (!done.emplace(it->entity_type, it->entity_id).second) continue;
    const bool settled = std::any_of(changes.begin(), changes.end(), [&](const RemoteChange& c) {
      return c.seq > it->seq && c.workspace_id == workspace_id &&
             c.entity_type == it->entity_type && c.entity_id == it->entity_id;
    });
    if (settled) continue;
    (void)value_or_throw(sync::try_enqueue(
        workspace_id, it->entity_type, it->entity_id, "delete",
        sync::tombstones::delete_payload(workspace_id, it->entity_id, it->deleted_at),
        it->summary));
  }
}

Applied apply_page(const sync::SyncConfig& config, const http::Client& client,
                   std::string_view workspace_id, std::int64_t since,
                   sync::PullResponse response) {
  const std::uint64_t generation = config.account_generation;
  const bool has_snapshot = value_or_throw(response.flatten_snapshot(workspace_id, since));

  std::optional<sync::ReplayOrigin> origin;
  std::optional<std::uint64_t> fence;
  {
    auto write = open_write(generation);
    const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
    // Asked again although prepare_request asked before the request: local state may have changed
    // while the reply was under way.
    if (has_snapshot && !value_or_throw(sync::snapshot_bootstrap_eligible(workspace_id)))
      throw AppError::config(std::string(kSnapshotStaleBefore));
    const std::optional<std::int64_t> floor = value_or_throw(sync::begin_workspace_bootstrap(
        config, workspace_id, static_cast<std::uint64_t>(since)));
    (void)sync::resume_workspace(workspace_id);
    // From here until the end of the page the workspace has no complete pull, so
    // should_safety_pull says true. If the page fails with an exception this remains so, and the
    // sync loop keeps pulling.
    ws_client::note_pull_progress(workspace_id, false);
    sync_receipts::Scope scope = value_or_throw(
        sync_receipts::Scope::create(config.base_url, identity::current_user().id, workspace_id));
    origin.emplace(std::move(scope), floor.value_or(0));
    // Loaded under the same write and lock as the eligibility check, so both describe the same
    // moment.
    if (has_snapshot) fence = registry::local_mutation_revision().load();
  }

  PageWalk walk{config, client, workspace_id, *origin, fence, slots(), {}};
  replay_parked(walk);

  const std::vector<RemoteChange>& changes = response.changes;
  const auto hook = before_change_hook();
  // Each branch moves i on by itself, by one change or by a whole run. The types project, client,
  // media, project make three steps: a batch of two, a single change and a batch of one. The hook
  // is called once per step with the index of its first change.
  for (std::size_t i = 0; i < changes.size();) {
    if (hook) hook(i);
    const RemoteChange& change = changes[i];
    if (change.workspace_id != workspace_id) {
      ++i;
      continue;
    }
    walk.check_fence_under_write();
    const auto in_brain_run = [&](const RemoteChange& c) {
      return c.entity_type == sync::kBrainOpType && c.op != "delete" &&
             c.workspace_id == workspace_id;
    };
    // Both slots must be installed. Without the run slot each change goes through apply_single on
    // its own, and without the single slot it ends up parked there.
    if (walk.slots.brain_op && walk.slots.brain_op_run && in_brain_run(change)) {
      std::size_t end = i + 1;
      while (end < changes.size() && in_brain_run(changes[end])) ++end;
      walk.apply_brain_run(std::span(changes).subspan(i, end - i));
      i = end;
    } else if (is_registry_type(change.entity_type)) {
      // The run ends at the first change of another kind, which keeps the page's order across
      // types.
      std::size_t end = i + 1;
      while (end < changes.size() && is_registry_type(changes[end].entity_type)) ++end;
      walk.apply_batch(std::span(changes).subspan(i, end - i));
      i = end;
    } else {
      walk.apply_single(change);
      ++i;
    }
    walk.generation_check();
  }

  bool caught_up = false;
  {
    auto write = open_write(generation);
    std::int64_t cursor = std::max(since, response.cursor);
    // Covers changes that were skipped or parked as well, so they are not asked for again. The
    // cursor cannot fall below since: with since 40, a reply cursor of 42 and changes at 41 and 45
    // it becomes 45.
    for (const RemoteChange& change : changes) cursor = std::max(cursor, change.seq);
    const auto write_cursor = [&] { ok_or_throw(sync::write_cursor(workspace_id, cursor)); };
    // Before the cursor moves past them, so that a crash in between pulls them again; a replay
    // snapshot's fence would take the queueing for a local change, so there it comes after.
    if (fence) {
      sync::field_stamps::with_local_mutation_fence(*fence, write_cursor);
      queue_deletes_again(workspace_id, changes, walk.applied.stale_upserts);
    } else {
      queue_deletes_again(workspace_id, changes, walk.applied.stale_upserts);
      write_cursor();
    }
    // Only an empty page that leaves the cursor in place proves there is nothing more. A page with
    // changes, even the last one, needs a further pull before the marker goes and the workspace
    // counts as caught up.
    caught_up = changes.empty() && cursor == since;
    if (caught_up) remove_bootstrap_marker(workspace_id);
  }

  std::vector<std::string> types;
  types.reserve(changes.size());
  for (const RemoteChange& change : changes) types.push_back(change.entity_type);
  chat_sync::replay_deferred_after_registry_page(workspace_id, generation, types);

  ws_client::note_pull_progress(workspace_id, caught_up);
  // A member of a local object is not moved implicitly on return, so without the explicit move the
  // lists would be copied.
  return std::move(walk.applied);
}

// Runs before prepare_request, so work left over locally is dealt with before the cursor and the
// snapshot eligibility are read. An error returned by the first step stops the pull; the results
// of the others are ignored and do not hold it up.
void run_recoveries(std::uint64_t generation) {
  (void)value_or_throw(sync::reconcile_pending_registry_deletes_at(generation));
  (void)sync_registry_intent::reconcile_pending_at(generation);
  (void)sync_doc_intent::reconcile_pending_if_any_at(generation);
  (void)change_intents::publish_pending();
  const sync::StoreIntentSlots stores = sync::store_intent_slots();
  if (stores.planner) (void)stores.planner(generation);
  if (stores.explore) (void)stores.explore(generation);
}

// The cursor to pull from and whether a snapshot is asked for.
std::pair<std::int64_t, bool> prepare_request(const sync::SyncConfig& config,
                                              std::string_view workspace_id, bool reset) {
  auto write = open_write(config.account_generation);
  // Written before the cursor is read back, so a reset pull starts from 0 and may ask for a
  // snapshot.
  if (reset) ok_or_throw(sync::write_cursor(workspace_id, 0));
  const std::int64_t since = value_or_throw(sync::try_read_cursor(workspace_id));
  const registry::RegistryOwnership ownership = registry::lock_registry_ownership();
  // Eligibility is only looked up at cursor 0; from any later position the pull is incremental.
  const bool snapshot =
      since == 0 && value_or_throw(sync::snapshot_bootstrap_eligible(workspace_id));
  (void)value_or_throw(
      sync::begin_workspace_bootstrap(config, workspace_id, static_cast<std::uint64_t>(since)));
  return {since, snapshot};
}

Applied pull(const sync::SyncConfig& config, const http::Client& client,
             std::string_view workspace_id, bool reset) {
  ok_or_throw(fsutil::safe_segment(workspace_id));
  // Held until the pull returns, through request and apply. Because the cursor is read after this,
  // a pull that had to wait starts where the one before it stopped.
  const PullGuard guard = value_or_throw(acquire_pull_serializer(config, workspace_id));
  run_recoveries(config.account_generation);
  const auto [since, ask_snapshot] = prepare_request(config, workspace_id, reset);

  http::Request request;
  request.method = "GET";
  request.url = fmt::format("{}/pull?workspace_id={}&since={}&snapshot_v1={}", config.base_url,
                            url::percent_encode_component(workspace_id), since,
                            ask_snapshot ? "true" : "false");
  request.headers.push_back({"Authorization", "Bearer " + config.token, true});
  auto response = client.send(std::move(request));
  if (!response) throw AppError::config(fmt::format("sync pull: {}", response.error().text));

  const int status = response->status();
  if (status < 200 || status > 299) {
    // A refusal pauses the workspace and still fails the pull below. If the account has changed
    // meanwhile, open_write throws first and nothing is paused.
    if (status == 403) {
      auto write = open_write(config.account_generation);
      sync::pause_workspace_because(workspace_id, kNotAMemberReason);
    }
    // A status without a known phrase gives a text that ends with the number, so no trailing space
    // is left.
    const std::string_view phrase = http::reason_phrase(status);
    throw AppError::config(phrase.empty() ? fmt::format("sync pull HTTP {}", status)
                                          : fmt::format("sync pull HTTP {} {}", status, phrase));
  }

  std::vector<std::uint8_t> body;
  if (auto read = response->read_all_into(body, kMaxPullReplyBytes); !read)
    throw AppError::config(fmt::format("sync pull decode: {}", read.error().text));
  auto page = sync::read_pull_response(body);
  if (!page) throw AppError::config(fmt::format("sync pull decode: {}", page.error().message()));
  // A snapshot is accepted only when this pull asked for one, since its apply relies on the
  // eligibility established for that request.
  if (page->snapshot && !ask_snapshot) throw AppError::config(std::string(sync::kUnrequestedSnapshot));
  return apply_page(config, client, workspace_id, since, std::move(*page));
}

}  // namespace

PullSerializer& pull_serializer(std::string_view workspace_id) {
  static std::mutex mu;
  // Entries are never erased, so the references handed out, including those kept by guards, stay
  // valid for the life of the process.
  static std::map<std::string, std::unique_ptr<PullSerializer>, std::less<>> serializers;
  std::lock_guard lock(mu);
  auto it = serializers.find(workspace_id);
  if (it == serializers.end())
    it = serializers.emplace(std::string(workspace_id), std::make_unique<PullSerializer>()).first;
  return *it->second;
}

PullGuard::~PullGuard() {
  // A guard that holds no serializer has nothing to free.
  if (!serializer_) return;
  {
    std::lock_guard lock(serializer_->mu);
    serializer_->busy = false;
  }
  // Wakes all waiters: the first to get the mutex finds busy false and takes the turn, the rest go
  // back to waiting.
  serializer_->cv.notify_all();
}

std::expected<PullGuard, AppError> acquire_pull_serializer(const sync::SyncConfig& config,
                                                           std::string_view workspace_id) {
  const std::uint64_t generation = config.account_generation;
  if (auto write = account_boundary::begin_write(generation); !write)
    return std::unexpected(std::move(write.error()));
  // Subscribed before the first check below, so a later transition shows in the watch; one that
  // fell between the write above and this line is caught by comparing the generations.
  account_boundary::GenerationReceiver watch = account_boundary::subscribe_generation();
  // The boundary's own generation rather than the watch's value: both move together in a
  // transition, and the boundary's is the one every account write checks.
  const auto changed = [&] {
    return watch.has_changed() || account_boundary::generation() != generation;
  };
  if (changed()) return std::unexpected(AppError::config(std::string(kPullWaitAccountChanged)));

  PullSerializer& serializer = pull_serializer(workspace_id);
  {
    // The wait below has no time limit. This scope lets a generation transition wake it too, where
    // otherwise a waiter would sleep on until the running pull ended.
    const account_boundary::GenerationWaitScope wake_on_transition(serializer.mu, serializer.cv);
    std::unique_lock lock(serializer.mu);
    for (;;) {
      // Comes before the busy test, so a waiter woken by an account change leaves with an error
      // even when the turn is free.
      if (changed()) return std::unexpected(AppError::config(std::string(kPullWaitAccountChanged)));
      if (!serializer.busy) break;
      // Changed only under the mutex, and counts the threads inside the wait.
      ++serializer.waiting;
      serializer.cv.wait(lock);
      --serializer.waiting;
    }
    serializer.busy = true;
  }
  // Built before the last check, so that the error return below frees the turn through the
  // destructor.
  PullGuard guard(serializer);
  if (auto write = account_boundary::begin_write(generation); !write)
    return std::unexpected(std::move(write.error()));
  return guard;
}

std::expected<Applied, AppError> pull_and_apply_with_reset(const sync::SyncConfig& config,
                                                           const http::Client& client,
                                                           std::string_view workspace_id,
                                                           bool reset) {
  return internal::capture([&] { return pull(config, client, workspace_id, reset); });
}

std::expected<Applied, AppError> apply_pull_response(const sync::SyncConfig& config,
                                                     const http::Client& client,
                                                     std::string_view workspace_id,
                                                     std::int64_t since,
                                                     sync::PullResponse response) {
  return internal::capture(
      [&] { return apply_page(config, client, workspace_id, since, std::move(response)); });
}

std::expected<std::uint32_t, AppError> pull_apply_emit(const sync::SyncConfig& config,
                                                       const http::Client& client,
                                                       std::string_view workspace_id) {
  auto applied = pull_and_apply_with_reset(config, client, workspace_id, false);
  if (!applied) return std::unexpected(std::move(applied.error()));
  // The page is already stored at this point. If the account has changed since, its events are
  // withheld and the caller gets the error instead of the count.
  auto write = account_boundary::begin_write(config.account_generation);
  if (!write) return std::unexpected(std::move(write.error()));
  sync::emit_applied(workspace_id, config.account_generation, *applied);
  return applied->total;
}

void set_before_pulled_change_for_testing(std::function<void(std::size_t index)> hook) {
  std::lock_guard lock(hooks().mu);
  // A page already being applied keeps the hook it copied at its start; the new one counts from
  // the next page.
  hooks().before_change = std::move(hook);
}

}  // namespace zorv::sync_engine
