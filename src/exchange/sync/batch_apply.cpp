/*
 * Applies one pulled batch of remote changes to a workspace. apply_batch_owned takes the document
 * locks if a project is deleted, drops changes of other workspaces, and feeds the others in order
 * to a PulledBatch. There a change first passes admits, then goes either to an installed store
 * applier, which may write its own files, or into the in-memory registry, guarded by the
 * tombstones. commit writes tombstones, registry and field stamps at the end, so an exception
 * before it leaves those three as they were, though not what store appliers already wrote. Refused
 * registry changes are kept as quarantine files.
 */
#include "sync/batch_apply.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "board/board.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/text_caps.hpp"
#include "core/time.hpp"
#include "registry/comments.hpp"
#include "registry/neighbours.hpp"
#include "registry/project_store.hpp"
#include "shotlist/store.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"
#include "sync/field_stamps.hpp"
#include "sync/inbox.hpp"
#include "sync/outbox.hpp"
#include "sync/registry_merge.hpp"
#include "sync/session.hpp"
#include "sync/tombstones.hpp"

namespace zorv::sync {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const auto& batch_log() {
  static const auto l = log::logger("zorv_lib::sync");
  return l;
}

void batch_check(const fsutil::Status& status) {
  if (!status) throw status.error();
}

// The mutex guards both fields. Batches copy them out through current_batch_hooks, so it is not
// held while an applier or the hook runs.
struct AppliersHolder {
  std::mutex mu;
  PulledAppliers appliers;
  std::function<void()> before_commit;
};

AppliersHolder& holder() {
  static AppliersHolder h;
  return h;
}

// The pointer goes into `rows` and is valid only until that vector changes.
template <class Row>
const Row* find_row(const std::vector<Row>& rows, std::string_view id) {
  for (const Row& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

KnownRegistryRow known_row(const types::Registry& registry, std::string_view type, std::string_view id) {
  auto of = [](const auto* row) {
    return row ? KnownRegistryRow{true, row->org_id} : KnownRegistryRow{};
  };
  if (type == "project") return of(find_row(registry.projects, id));
  if (type == "client") return of(find_row(registry.clients, id));
  if (type == "talent") return of(find_row(registry.talents, id));
  return {};
}

// A row without an org_id belongs to no workspace, so it fails this check for whichever workspace
// asks.
bool owned_by(const KnownRegistryRow& row, std::string_view workspace_id) {
  return row.org_id && *row.org_id == workspace_id;
}

bool is_document_type(std::string_view type) {
  return type == "board" || type == "comments" || type == "shotlists";
}

// The document write locks of a batch that deletes a project, in the house order.
struct DocumentLocks {
  std::unique_lock<std::mutex> board;
  std::unique_lock<std::mutex> comments;
  std::unique_lock<std::mutex> shotlists;
};

// Looks at the batch before changes of other workspaces are dropped, so such a project delete
// takes the locks as well. Board, comments, shotlists is the order to keep: code taking two of
// these locks the other way round could deadlock with this. The returned locks stay held until the
// optional is destroyed.
std::optional<DocumentLocks> lock_documents_for_project_delete(
    std::span<const RemoteChange> batch) {
  const bool deletes_project = std::any_of(batch.begin(), batch.end(), [](const RemoteChange& c) {
    return c.entity_type == "project" && c.op == "delete";
  });
  if (!deletes_project) return std::nullopt;
  DocumentLocks locks;
  locks.board = std::unique_lock(board::write_lock());
  locks.comments = std::unique_lock(registry::comments::write_lock());
  locks.shotlists = std::unique_lock(shotlist::write_lock());
  return locks;
}

// Keeps a refused change on disk and tells the user. A failed write throws and ends the batch
// before anything is announced, so a change is not passed over without its record.
void quarantine_pulled_change(std::string_view workspace_id, const RemoteChange& change,
                              const std::string& reason) {
  const fs::path dir = pull_quarantine_dir(workspace_id);
  batch_check(fsutil::create_dir_all(dir));
  const fs::path file =
      dir / pull_quarantine_file_name(change.seq, change.entity_type, change.entity_id);
  std::error_code ec;
  // The file name depends only on seq, type and id, so the same change pulled again finds its file
  // and the first record keeps its time and reason. The activity row and notice below are still
  // made again. symlink_status does not follow links, so a link under this name does not count as
  // the record.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) {
    const PullQuarantineRecord record{change.entity_id,
                                      change.entity_type,
                                      change.op,
                                      std::nullopt,
                                      timefmt::now_rfc3339(),
                                      reason,
                                      change.seq,
                                      std::string(workspace_id)};
    batch_check(fsutil::write_atomic(file, json::to_pretty(record)));
    // Syncing the folder makes the new file's name durable as well as its contents.
    batch_check(fsutil::sync_parent_directory(file));
  }
  const std::string text = fmt::format("{} {} could not be applied \u2014 {}", change.entity_type,
                                       change.entity_id, reason);
  registry::append_activity(workspace_id, "sync.change_rejected", change.entity_type,
                            change.entity_id, text);
  emit_inbox_event("supersede", workspace_id, std::nullopt, change.entity_id, change.actor_name,
                   text);
}

// Returns a reference into `appliers`, which must outlive its use, or the empty static one for an
// unknown type. The caller has to test for empty, since a known type may have no applier installed
// either.
const PulledApplier& applier_for(const PulledAppliers& appliers, std::string_view type) {
  static const PulledApplier none;
  if (type == "board") return appliers.board;
  if (type == "comments") return appliers.comments;
  if (type == "shotlists") return appliers.shotlists;
  if (type == "planned_post") return appliers.planned_post;
  if (type == "explore_collection") return appliers.explore_collection;
  if (type == "guest_feedback") return appliers.guest_feedback;
  if (type == "gen_item") return appliers.gen_item;
  return none;
}

// These are the types that get tombstones. A workspace is a registry entity too but is left out,
// because registry_refusal accepts no delete for it.
bool is_row_type(std::string_view type) {
  return type == "project" || type == "client" || type == "talent";
}

// The summary of the delete queued again for a stale upsert: the row's name or title.
std::string delete_summary(std::string_view type, const Json& payload, std::string_view id) {
  const char* key = type == "project" ? "title" : "name";
  // The id stands in when the payload has no such string: a project "p1" titled "Spring" gives
  // "Deleted project Spring", and without a title "Deleted project p1".
  std::string label(id);
  if (payload.is_object()) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) label = it->get<std::string>();
  }
  return fmt::format("Deleted {} {}", type, label);
}

// Once per row and process: a device that keeps republishing an old copy would fill the log.
void log_stale_once(std::string_view type, std::string_view id) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  std::string key = fmt::format("{}\n{}", type, id);
  {
    // The lock covers only the insert, not the logging. The set is never emptied, so it grows by
    // one key per stale row until the process ends.
    std::lock_guard lock(mu);
    if (!seen.insert(std::move(key)).second) return;
  }
  batch_log()->warn("sync: skipped a stale upsert of {} {} deleted here", type, id);
}

// Must name the same types as applier_for. A type listed only here would make PulledBatch::apply
// throw for want of an applier; one listed only there would go to the registry path instead.
bool has_store_applier(std::string_view type) {
  return is_document_type(type) || type == "planned_post" || type == "explore_collection" ||
         type == "guest_feedback" || type == "gen_item";
}

}  // namespace

// The id has to work as a file name on other systems too. The backslash is refused explicitly
// because it is an ordinary character on POSIX but a separator on Windows. The last comparison
// demands that cleaning the id would change nothing, so two different ids cannot end up under one
// cleaned name.
bool is_portable_contained_id(std::string_view id) {
  return text_caps::id_within_cap(id) && fsutil::safe_segment(id).has_value() &&
         id.find('\\') == std::string_view::npos &&
         fsutil::is_host_contained_segment(id) && fsutil::to_safe_segment(id) == id;
}

namespace {

// The checks of validate_registry_change, with the lookup of a known row given.
template <class Lookup>
std::optional<std::string> registry_refusal(std::string_view workspace_id,
                                            const RemoteChange& change, Lookup&& lookup) {
  const std::string& type = change.entity_type;
  if (!is_registry_entity(type)) return std::nullopt;
  if (!is_portable_contained_id(change.entity_id)) return "unsafe registry entity id";
  // "upsert" and "delete" both have six letters, so other lengths stop here. A different
  // six-letter word, such as "insert", passes this line and is refused further down.
  if (change.op.size() != 6) return "unsupported registry operation";
  if (type == "workspace") {
    if (change.op != "upsert") return "unsupported registry operation";
    if (!change.payload) return "missing upsert payload";
    if (!registry_payload_matches_workspace(type, change.entity_id, workspace_id,
                                            *change.payload))
      return "workspace payload id does not match its tenant envelope";
    return std::nullopt;
  }
  if (change.op == "upsert") {
    if (!change.payload) return "missing upsert payload";
    if (!registry_payload_matches_workspace(type, change.entity_id, workspace_id,
                                            *change.payload))
      return "payload id or org_id does not match its tenant envelope";
    // An id not known yet may be created. A known row must carry this workspace's org_id: one
    // owned by another workspace or with no owner at all is refused, so an upsert cannot take a
    // row over. The lookup runs last, after the checks that need only the change itself.
    if (const KnownRegistryRow known = lookup(); known.found && !owned_by(known, workspace_id))
      return "existing entity belongs to another or unknown workspace";
    return std::nullopt;
  }
  if (change.op == "delete") {
    // A delete may come without a payload; then only the owner of the known row is checked.
    // Deleting a row that is not here is accepted.
    if (change.payload && !registry_payload_matches_workspace(type, change.entity_id,
                                                              workspace_id, *change.payload))
      return "delete payload does not match its tenant envelope";
    if (const KnownRegistryRow known = lookup(); known.found && !owned_by(known, workspace_id))
      return "delete targets an entity owned by another or unknown workspace";
    return std::nullopt;
  }
  return "unsupported registry operation";
}

}  // namespace

// Searches the given registry row by row, whereas a running batch passes a lookup that goes
// through its merge state.
std::optional<std::string> validate_registry_change(const types::Registry& registry,
                                                    std::string_view workspace_id,
                                                    const RemoteChange& change) {
  return registry_refusal(workspace_id, change,
                          [&] { return known_row(registry, change.entity_type, change.entity_id); });
}

std::string pull_quarantine_file_name(std::int64_t seq, std::string_view entity_type,
                                      std::string_view entity_id) {
  std::string input;
  input.reserve(8 + entity_type.size() + 1 + entity_id.size());
  const auto useq = static_cast<std::uint64_t>(seq);
  // Puts seq first as eight bytes, highest first: 258 becomes six zero bytes, then 1 and 2. The
  // fixed width needs no separator, and a negative seq works through its unsigned form.
  for (int shift = 56; shift >= 0; shift -= 8)
    input.push_back(static_cast<char>((useq >> shift) & 0xFF));
  input.append(entity_type);
  // The zero byte separates type and id, so "ab" with "c" and "a" with "bc" give different names.
  input.push_back('\0');
  input.append(entity_id);
  const hash::Digest256 first = hash::sha256(input);
  // The second hash runs over the 32 raw bytes of the first, not over its hexadecimal text.
  // Changing any step here would rename the files, and changes already quarantined would be
  // recorded again.
  return hash::sha256_hex(hash::ByteSpan(first.data(), first.size())) + ".json";
}

fs::path pull_quarantine_dir(std::string_view workspace_id) {
  // The id becomes part of a folder name, so it is checked before any path is built from it. The
  // folder itself is created by the caller.
  batch_check(fsutil::safe_segment(workspace_id));
  std::expected<fs::path, AppError> dir = sync_dir();
  if (!dir) throw std::move(dir.error());
  return *dir / (std::string(workspace_id) + std::string(kPullQuarantineSuffix));
}

// Hands back the previous set so that a caller can restore it. A batch already running keeps the
// copy it took.
PulledAppliers set_pulled_appliers(PulledAppliers appliers) {
  std::lock_guard lock(holder().mu);
  return std::exchange(holder().appliers, std::move(appliers));
}

void set_before_batch_commit_for_testing(std::function<void()> hook) {
  std::lock_guard lock(holder().mu);
  holder().before_commit = std::move(hook);
}

namespace {

// The batch's changes of this workspace; a change of another is logged and left out.
std::vector<const RemoteChange*> changes_of_workspace(std::string_view workspace_id,
                                                      std::span<const RemoteChange> batch) {
  std::vector<const RemoteChange*> kept;
  kept.reserve(batch.size());
  for (const RemoteChange& change : batch) {
    if (change.workspace_id == workspace_id) {
      kept.push_back(&change);
      continue;
    }
    batch_log()->warn("rejected {} {} from workspace {} in pull for {}", change.entity_type,
                      change.entity_id, change.workspace_id, workspace_id);
  }
  return kept;
}

// The installed appliers and commit hook, as one batch uses them throughout.
struct BatchHooks {
  PulledAppliers appliers;
  std::function<void()> before_commit;
};

BatchHooks current_batch_hooks() {
  BatchHooks hooks;
  std::lock_guard lock(holder().mu);
  hooks.appliers = holder().appliers;
  hooks.before_commit = holder().before_commit;
  return hooks;
}

PendingPaths pending_paths_of(std::string_view workspace_id) {
  std::expected<PendingPaths, AppError> paths = PendingPaths::for_workspace(workspace_id);
  if (!paths) throw std::move(paths.error());
  return std::move(*paths);
}

// One pulled batch of a workspace being applied: the registry, stamps and tombstones it changes,
// and what it has applied so far. Nothing is written before commit(), but what the appliers
// write themselves.
class PulledBatch {
 public:
  // Members are initialised in the order they are declared, not as listed here. The revision is
  // read before the registry, so it can be older than the loaded rows but not newer. context_ is
  // declared last because it is built from registry_ and applied_.
  PulledBatch(std::string_view workspace_id, const ReplayOrigin& origin,
              const identity::User& user, const PulledAppliers& appliers)
      : workspace_id_(workspace_id),
        origin_(origin),
        appliers_(appliers),
        revision_(registry::local_mutation_revision().load()),
        registry_(registry::load_registry()),
        loaded_(field_stamps::try_load_global()),
        context_{workspace_id, registry_, origin, user, applied_} {
    // merge_ works on a copy; loaded_ stays as read, because the commit needs the stamps both
    // before and after the batch.
    merge_.stamps = loaded_;
    paths_ = pending_paths_of(workspace_id);
  }
  PulledBatch(const PulledBatch&) = delete;
  PulledBatch& operator=(const PulledBatch&) = delete;

  void apply(const RemoteChange& change);
  void commit();
  Applied take_applied() { return std::move(applied_); }

 private:
  bool admits(const RemoteChange& change);
  std::optional<bool> apply_to_registry(const RemoteChange& change);
  bool tombstones_allow(const RemoteChange& change);
  void count_applied(const RemoteChange& change);

  // The workspace's tombstones, loaded with the first row change: `before_` as found (shared,
  // never changed), `graves_` a copy made at the batch's first change of them, `added_` what the
  // batch's deletes put in.
  const tombstones::TombstoneSet& standing() {
    // The batch's own copy comes first, so a later change sees earlier ones: a delete of a row
    // followed by its upsert in one batch meets the tombstone just put in.
    if (graves_) return *graves_;
    if (!before_) before_ = tombstones::load_cached(workspace_id_);
    return *before_;
  }
  tombstones::TombstoneSet& changing() {
    // Copying through standing() also loads before_. commit relies on this: whenever graves_ or
    // added_ holds something, before_ is not null.
    if (!graves_) graves_ = standing();
    return *graves_;
  }

  // The view and the two references below are borrowed from apply_batch_owned, whose arguments and
  // locals must outlive this object.
  const std::string_view workspace_id_;
  const ReplayOrigin& origin_;
  const PulledAppliers& appliers_;
  const std::uint64_t revision_;
  types::Registry registry_;
  const field_stamps::StampStore loaded_;
  RegistryMergeState merge_;
  PendingPaths paths_;
  Applied applied_;
  bool registry_changed_ = false;
  std::shared_ptr<const tombstones::TombstoneSet> before_;
  std::optional<tombstones::TombstoneSet> graves_;
  std::vector<tombstones::Tombstone> added_;
  PulledApplyContext context_;
};

void PulledBatch::apply(const RemoteChange& change) {
  if (!admits(change)) return;
  const std::string& type = change.entity_type;
  bool done = false;
  if (has_store_applier(type)) {
    const PulledApplier& applier = applier_for(appliers_, type);
    // A missing applier ends the batch rather than skipping the change, which would otherwise be
    // lost without notice.
    if (!applier) throw AppError::config(fmt::format("no applier for pulled {}", type));
    done = applier(context_, change);
  } else {
    const std::optional<bool> applied = apply_to_registry(change);
    // None means refused or held back by a tombstone, false means nothing changed; neither is
    // counted.
    if (!applied) return;
    done = *applied;
  }
  if (!done) return;
  count_applied(change);
}

// The refusals before anything is applied: the registry checks (quarantined), pending local
// edits of the entity (which end the batch), a change already here, and documents of projects
// outside the workspace.
bool PulledBatch::admits(const RemoteChange& change) {
  const std::string& type = change.entity_type;
  auto indexed_row = [&] { return find_registry_row(registry_, merge_, type, change.entity_id); };
  // Refusal comes before the pending check, so a change that could not be applied anyway is set
  // aside and does not hold up the batch.
  if (std::optional<std::string> refusal = registry_refusal(workspace_id_, change, indexed_row)) {
    batch_log()->warn("rejected remote registry change before pending checks: {}", *refusal);
    quarantine_pulled_change(workspace_id_, change, *refusal);
    return false;
  }
  if (is_registry_entity(type)) {
    const bool project_wide = type == "project" && change.op == "delete";
    if (origin_.has_pending_change_at(paths_, workspace_id_, type, change.entity_id,
                                      project_wide)) {
      // Throwing leaves the registry, stamps and tombstones unwritten, including what earlier
      // changes of this batch did to them in memory.
      throw AppError::config(std::string(kWaitingForPendingLocalEdits));
    }
  }
  if (origin_.already_local(workspace_id_, change)) return false;

  if (is_document_type(type)) {
    if (!is_portable_contained_id(change.entity_id)) {
      batch_log()->warn("rejected remote {} with unsafe project id in workspace {}", type,
                        workspace_id_);
      return false;
    }
    // The owner comes from the batch's in-memory registry, not from the file. A document whose
    // project is unknown is dropped as well. Unlike refused registry changes, these are only
    // logged.
    if (!owned_by(find_registry_row(registry_, merge_, "project", change.entity_id),
                  workspace_id_)) {
      batch_log()->warn("rejected remote {} for project {} outside workspace {}", type,
                        change.entity_id, workspace_id_);
      return false;
    }
  }
  return true;
}

// Applies a change of the registry itself; none when it was refused or kept out by a tombstone,
// else whether it changed anything.
std::optional<bool> PulledBatch::apply_to_registry(const RemoteChange& change) {
  const std::string& type = change.entity_type;
  auto indexed_row = [&] { return find_registry_row(registry_, merge_, type, change.entity_id); };
  if (std::optional<std::string> refusal = registry_refusal(workspace_id_, change, indexed_row)) {
    batch_log()->warn("rejected remote {} {} {} from workspace {}: {}", type, change.entity_id,
                      change.op, change.workspace_id, *refusal);
    return std::nullopt;
  }
  // Has to run before apply_one: the decision needs the row and its stamps as they were before
  // this change.
  if (is_row_type(type) && !tombstones_allow(change)) return std::nullopt;
  const bool done = apply_one(registry_, change, merge_);
  // Types outside the registry also reach apply_one. What they change is counted but does not by
  // itself cause a registry write.
  registry_changed_ = registry_changed_ || (done && is_registry_entity(type));
  return done;
}

// A row's delete puts its tombstone in, unless the row was edited after the delete; an upsert
// over a tombstone takes it out, unless it is older than the delete (a stale upsert, reported).
bool PulledBatch::tombstones_allow(const RemoteChange& change) {
  const std::string& type = change.entity_type;
  if (change.op == "delete") {
    const std::optional<std::string> stamp =
        tombstones::delete_stamp_of(change.payload ? &*change.payload : nullptr);
    // A row edited (here or by anyone whose edit reached us) after the delete was made
    // stays: the edit is the later word, as a newer upsert is over a tombstone.
    const std::optional<std::string> newest =
        tombstones::newest_stamp(merge_.stamps, type, change.entity_id);
    // Only a strictly newer edit saves the row: with a delete stamped 10:00, an edit at 10:05
    // keeps it and one at 10:00 does not. A delete without a stamp always goes through, and so
    // does one for a row that is not here, which still leaves a tombstone.
    if (stamp && newest && field_stamps::compare_stamp_times(*newest, *stamp) > 0 &&
        find_registry_row(registry_, merge_, type, change.entity_id).found) {
      batch_log()->warn("sync: kept {} {}: edited after its delete", type, change.entity_id);
      return false;
    }
    tombstones::Tombstone grave{
        type, change.entity_id,
        stamp ? *stamp : tombstones::pulled_delete_stamp(merge_.stamps, type, change.entity_id),
        timefmt::now_rfc3339()};
    // The set gets a copy because the same tombstone is moved into added_ afterwards. added_ keeps
    // it even if a later upsert in the batch erases it from the set.
    changing().put(grave);
    added_.push_back(std::move(grave));
  } else if (change.payload) {
    // Searching through standing() avoids copying the set for upserts that meet no tombstone.
    // `grave` points into that set and must not be used after the erase below.
    if (const tombstones::Tombstone* grave = standing().find(type, change.entity_id)) {
      if (tombstones::is_stale_upsert(*grave, *change.payload)) {
        log_stale_once(type, change.entity_id);
        applied_.stale_upserts.push_back(
            {type, change.entity_id, change.seq,
             delete_summary(type, *change.payload, change.entity_id), grave->deleted_at});
        return false;
      }
      changing().erase(type, change.entity_id);
    }
  }
  return true;
}

// Ids are added once per change, so a board changed twice appears twice. Types without a line
// here, such as project or gen_item, only raise the total.
void PulledBatch::count_applied(const RemoteChange& change) {
  const std::string& type = change.entity_type;
  ++applied_.total;
  if (type == "board") applied_.board_projects.push_back(change.entity_id);
  if (type == "comments") applied_.comment_projects.push_back(change.entity_id);
  if (type == "shotlists") applied_.shotlist_projects.push_back(change.entity_id);
  if (type == "planned_post") applied_.planner_changed = true;
  if (type == "explore_collection") applied_.explore_changed = true;
}

// Writes the batch's tombstones, registry and stamps. A delete's tombstone lands before the
// registry does and a removed one after it: whatever a crash leaves, a deleted row is never gone
// without its tombstone (a tombstone whose row is still there is dropped by the next recovery
// pass).
void PulledBatch::commit() {
  // With A buried before, a batch that deletes B and revives A first saves A and B, then the
  // registry, and last B alone.
  std::optional<tombstones::TombstoneSet> with_added;
  if (!added_.empty()) {
    with_added = *before_;
    for (const tombstones::Tombstone& grave : added_) with_added->put(grave);
  }
  const bool wrote_added = with_added && *with_added != *before_;
  if (wrote_added) tombstones::save(workspace_id_, *with_added);
  // Stamps can change without any row changing, and must be written then too.
  if (registry_changed_ || merge_.stamps_touched) {
    try {
      field_stamps::commit_registry_and_stamps(registry_, loaded_, merge_.stamps, revision_);
    } catch (...) {
      if (wrote_added) {
        // The registry was not committed, so the new tombstones are taken back. If that fails as
        // well it is only logged, and the throw below still passes on the commit's own error.
        try {
          tombstones::save(workspace_id_, *before_);
        } catch (const AppError& e) {
          batch_log()->warn("tombstones of workspace {} left for the recovery pass: {}",
                            workspace_id_, e.what());
        }
      }
      throw;
    }
  }
  // Compares with what the file holds by now, so a batch that only added tombstones does not write
  // it twice.
  if (graves_ && *graves_ != (with_added ? *with_added : *before_))
    tombstones::save(workspace_id_, *graves_);
  // Comes last so that nobody is told of a superseded value when one of the writes above threw.
  announce_superseded(merge_.superseded);
}

}  // namespace

Applied apply_batch_owned(std::string_view workspace_id, std::span<const RemoteChange> batch,
                          const ReplayOrigin& origin) {
  // Held to the end: a project's documents must not be written while its delete is applied.
  const std::optional<DocumentLocks> document_locks = lock_documents_for_project_delete(batch);
  const identity::User user = identity::current_user();
  const std::vector<const RemoteChange*> kept = changes_of_workspace(workspace_id, batch);
  // Returns before the registry and stamps are loaded.
  if (kept.empty()) return {};
  // Must be declared before `pulled`, which keeps a reference to these appliers.
  const BatchHooks hooks = current_batch_hooks();
  PulledBatch pulled(workspace_id, origin, user, hooks.appliers);
  for (const RemoteChange* change : kept) pulled.apply(*change);
  // Runs once the changes are applied in memory; if it throws, commit is not reached.
  if (hooks.before_commit) hooks.before_commit();
  pulled.commit();
  return pulled.take_applied();
}

}  // namespace zorv::sync
