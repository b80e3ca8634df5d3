/*
 * Applies a brain operation to an entity's files and records its id, so that a repeated delivery
 * is skipped. apply_and_ack_in holds the state mutex from loading the sync state to saving it; in
 * between, apply_op_in_fallible picks a handler by kind, the caller's follow-up step runs, and the
 * id is noted last. Handlers return true for an operation carried out, false for one that is
 * malformed or has nothing to change, and an error for one that must stay unrecorded and can be
 * tried again. Handlers for facts and document maps hold the brain file lock from load to save.
 */
#include "brain_sync/apply.hpp"

#include "brain_sync/internal/files.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "brain_sync/docs.hpp"
#include "brain_sync/feed_writes.hpp"
#include "brain_sync/ops.hpp"
#include "clients/doc_ingest.hpp"
#include "clients/documents.hpp"
#include "core/hash.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "memory/brain_clear.hpp"
#include "memory/brain_graph.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/reconcile.hpp"
#include "memory_audit/memory_audit.hpp"
#include "store/fsutil.hpp"
#include "sync/config.hpp"
#include "types/profile.hpp"

namespace zorv::brain_sync {

namespace fs = std::filesystem;
using types::MemoryItem;
using types::ProfileFact;

namespace {

bool holds_id(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The view points into `op` and must not outlive it. A missing actor stays nullopt instead of
// becoming an empty string.
std::optional<std::string_view> actor_of(const BrainOp& op) {
  if (!op.actor) return std::nullopt;
  return std::string_view(*op.actor);
}

// Callers collect the ids before they filter the feed: filtering moves rows out, and a moved-from
// row no longer has a dependable id.
std::unordered_set<std::string> ids_of(const std::vector<MemoryItem>& items) {
  std::unordered_set<std::string> ids;
  ids.reserve(items.size());
  for (const MemoryItem& item : items) ids.insert(item.id);
  return ids;
}

std::expected<std::vector<MemoryItem>, AppError> read_feed(const fs::path& root,
                                                           std::string_view entity_id) {
  return memory::read_memory_feed_at(memory::memory_feed_path_in(root, entity_id));
}

// Appends the operation's row unless its id is tombstoned or already in the feed. Both cases
// return false rather than an error, so apply_and_ack_in still records the operation, and a second
// delivery adds no second row.
std::expected<bool, AppError> apply_memory_add(const fs::path& root, std::string_view entity_id,
                                               const BrainOp& op, const BrainSyncState& state) {
  if (!op.item) return false;
  const MemoryItem& item = *op.item;
  if (holds_id(state.tombstones, item.id)) return false;
  // Checked before the id becomes part of a path or is used to look up a lock.
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return std::unexpected(safe.error());
  // The duplicate check and the append under one hold, so a local append of the same row
  // cannot land between them.
  const std::shared_ptr<memory::EntityMutex> feed_lock = feed_disk_lock_in(root, entity_id);
  // `feed_lock` is declared before the guard and so destroyed after it, which keeps the mutex
  // alive until it has been released.
  std::lock_guard held(*feed_lock);
  auto feed = read_feed(root, entity_id);
  if (!feed) return std::unexpected(std::move(feed.error()));
  if (std::any_of(feed->begin(), feed->end(),
                  [&](const MemoryItem& row) { return row.id == item.id; }))
    return false;
  // The directory has to be there before the append, since this row may be the first thing written
  // for the entity.
  if (auto made = internal::create_dirs(memory::client_dir_in(root, entity_id)); !made)
    return std::unexpected(std::move(made.error()));
  // The lock state passed along is marked as held because this function owns `feed_lock` until it
  // returns.
  if (auto appended = memory::append_memory_item_silent_in(
          root, entity_id, item, memory::FeedLockState::append().with_barrier_held());
      !appended)
    return std::unexpected(std::move(appended.error()));
  return true;
}

// Filters the row out and rewrites the feed. The tombstone goes only into the in-memory `state`;
// apply_and_ack_in writes it to disk afterwards, also when the result is false because no row
// matched. An unreadable feed returns before the tombstone is noted, and the operation then stays
// unrecorded.
std::expected<bool, AppError> apply_memory_remove(const fs::path& root,
                                                  std::string_view entity_id, const BrainOp& op,
                                                  BrainSyncState& state) {
  if (!op.item_id) return false;
  auto feed = read_feed(root, entity_id);
  if (!feed) return std::unexpected(std::move(feed.error()));
  const std::unordered_set<std::string> previous = ids_of(*feed);
  // Before the feed is looked at: a removal that overtakes its add still blocks the add.
  note_tombstone(state, *op.item_id);
  const std::size_t before = feed->size();
  std::vector<MemoryItem> wanted;
  wanted.reserve(before);
  for (MemoryItem& item : *feed)
    if (item.id != *op.item_id) wanted.push_back(std::move(item));
  // The count shows whether a row went: 5 rows read and 5 kept means the id was absent, and the
  // file is left as it is.
  if (wanted.size() == before) return false;
  if (auto written = write_feed_in(root, entity_id, previous, wanted); !written)
    return std::unexpected(std::move(written.error()));
  return true;
}

// Replaces the rows of one source with at most one new row. Rows whose source_chat_id equals the
// marker go, then the operation's item, if it has one, is put at the end. With 5 rows, 2 of them
// under the marker, and a new item, 3 stay and 4 are written. Without an item the flip is a plain
// removal.
std::expected<bool, AppError> apply_outcome_flip(const fs::path& root, std::string_view entity_id,
                                                 const BrainOp& op, const BrainSyncState& state) {
  if (!op.marker) return false;
  auto feed = read_feed(root, entity_id);
  if (!feed) return std::unexpected(std::move(feed.error()));
  const std::unordered_set<std::string> previous = ids_of(*feed);
  const std::size_t before = feed->size();
  std::vector<MemoryItem> wanted;
  wanted.reserve(before + 1);
  // source_chat_id is optional, and an empty optional is unequal to every marker, so rows without
  // a source are kept.
  for (MemoryItem& item : *feed)
    if (item.source_chat_id != *op.marker) wanted.push_back(std::move(item));
  const bool dropped = wanted.size() != before;
  bool added = false;
  // Checked against `wanted` and not the feed as read: an item whose id was just dropped with the
  // marker's rows can come back in its new form. A tombstoned item is not added, but the marker's
  // old rows still go.
  if (op.item && !holds_id(state.tombstones, op.item->id) &&
      std::none_of(wanted.begin(), wanted.end(),
                   [&](const MemoryItem& row) { return row.id == op.item->id; })) {
    wanted.push_back(*op.item);
    added = true;
  }
  if (!added && !dropped) return false;
  if (auto written = write_feed_in(root, entity_id, previous, wanted); !written)
    return std::unexpected(std::move(written.error()));
  return true;
}

// The local history with the pulled entries it lacks (same `at` and equal value), by `at` in
// byte order, stable, the newest kFactHistoryCap kept.
std::vector<types::FactValue> merged_history(std::vector<types::FactValue> local,
                                             const std::vector<types::FactValue>& pulled) {
  // `local` grows during the loop, so an entry that occurs twice in `pulled` is added once.
  // Entries with the same `at` but different values both stay.
  for (const types::FactValue& entry : pulled) {
    const bool known = std::any_of(local.begin(), local.end(), [&](const types::FactValue& have) {
      return have.at == entry.at && json::json_equal(have.value, entry.value);
    });
    if (!known) local.push_back(entry);
  }
  // Local entries were in the vector first, so they stay ahead of pulled ones with the same `at`.
  // Local entries at 10:00 and 12:00 and a pulled one at 11:00 end up as 10:00, 11:00, 12:00.
  std::stable_sort(local.begin(), local.end(),
                   [](const types::FactValue& a, const types::FactValue& b) { return a.at < b.at; });
  // The sort has put the oldest entries in front, so this has to follow it: with three entries too
  // many, the first three are erased.
  if (local.size() > types::kFactHistoryCap)
    local.erase(local.begin(),
                local.begin() + static_cast<std::ptrdiff_t>(local.size() - types::kFactHistoryCap));
  return local;
}

// Stores the pulled fact as a new entry, or in place of the first one with its key. Once the
// profile has been loaded and saved the result is true, even if the pulled fact equals the local
// one.
std::expected<bool, AppError> apply_fact_set(const fs::path& root, std::string_view entity_id,
                                             const BrainOp& op) {
  if (!op.fact) return false;
  ProfileFact fact = *op.fact;
  // Works on the copy, since `op` is const, and runs before the merge so that merged_history sees
  // the values it leaves.
  fact.seed_history();
  const std::shared_ptr<memory::EntityMutex> files = memory::brain_file_lock(entity_id);
  // Held from load to save. Otherwise another holder of this lock could save the profile in
  // between, and the save below would overwrite that with older content.
  std::lock_guard held(*files);
  auto profile = load_profile_in_fallible(root, entity_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto local = std::find_if(profile->facts.begin(), profile->facts.end(),
                            [&](const ProfileFact& f) { return f.key == fact.key; });
  if (local == profile->facts.end()) {
    profile->facts.push_back(std::move(fact));
  } else {
    // The pulled fact wins whole, whatever its age; only the history is merged.
    fact.values = merged_history(std::move(local->values), fact.values);
    *local = std::move(fact);
  }
  if (auto saved = save_profile_in(root, entity_id, *profile); !saved)
    return std::unexpected(std::move(saved.error()));
  return true;
}

// Serves pinning and unpinning, with `pinned` as the wanted value. An unknown key creates nothing
// and a fact already in the wanted state is not saved again; both return false, and the operation
// still counts as applied.
std::expected<bool, AppError> apply_fact_pin(const fs::path& root, std::string_view entity_id,
                                             const BrainOp& op, bool pinned) {
  if (!op.fact_key) return false;
  const std::shared_ptr<memory::EntityMutex> files = memory::brain_file_lock(entity_id);
  std::lock_guard held(*files);
  auto profile = load_profile_in_fallible(root, entity_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto fact = std::find_if(profile->facts.begin(), profile->facts.end(),
                           [&](const ProfileFact& f) { return f.key == *op.fact_key; });
  if (fact == profile->facts.end() || fact->pinned == pinned) return false;
  fact->pinned = pinned;
  if (auto saved = save_profile_in(root, entity_id, *profile); !saved)
    return std::unexpected(std::move(saved.error()));
  return true;
}

// Takes a snapshot, removes the fact in memory, writes the audit row and saves the profile last.
// If the audit row cannot be written, the changed profile is discarded and the fact is still on
// disk for the next attempt.
std::expected<bool, AppError> apply_fact_delete(const fs::path& root, std::string_view entity_id,
                                                const BrainOp& op) {
  if (!op.fact_key) return false;
  const std::string& key = *op.fact_key;
  const std::shared_ptr<memory::EntityMutex> files = memory::brain_file_lock(entity_id);
  std::lock_guard held(*files);
  auto profile = load_profile_in_fallible(root, entity_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  auto first = std::find_if(profile->facts.begin(), profile->facts.end(),
                            [&](const ProfileFact& f) { return f.key == key; });
  if (first == profile->facts.end()) return false;
  // Taken before the erase, which invalidates `first`. The audit row carries both this text and
  // its SHA-256.
  const std::string snapshot = json::to_compact(*first);
  std::erase_if(profile->facts, [&](const ProfileFact& f) { return f.key == key; });
  const std::string payload_hash = hash::sha256_hex(snapshot);
  // No remote deletion without its audit row.
  if (auto audited = memory_audit::record_in(root, entity_id, "fact_delete", kRemoteSyncOrigin,
                                             actor_of(op), key, payload_hash, snapshot,
                                             std::nullopt);
      !audited)
    return std::unexpected(std::move(audited.error()));
  memory_audit::breadcrumb(fmt::format("fact-delete-remote:{}:{}", entity_id, op.op_id),
                           fmt::format("profile fact deleted (remote op) for {}: {}", entity_id, key));
  if (auto saved = save_profile_in(root, entity_id, *profile); !saved)
    return std::unexpected(std::move(saved.error()));
  return true;
}

// A payload that does not parse as an edge returns false, because another attempt would fail in
// the same way. A failure of add_edge_in is returned as an error, which keeps the operation
// unrecorded.
std::expected<bool, AppError> apply_edge_add(const fs::path& root, std::string_view entity_id,
                                             const BrainOp& op) {
  if (!op.payload) return false;
  auto edge = json::from_value<brain_graph::BrainEdge>(*op.payload);
  if (!edge) return false;
  auto added = brain_graph::add_edge_in(root, entity_id, edge->from_id, edge->to_id, edge->rel);
  if (!added) return std::unexpected(std::move(added.error()));
  return true;
}

// Splits failures as apply_edge_add does: an unusable payload is settled with false, a failed
// store is an error that leaves room for another attempt.
std::expected<bool, AppError> apply_decision_add(const fs::path& root, std::string_view entity_id,
                                                 const BrainOp& op) {
  if (!op.payload) return false;
  auto decision = json::from_value<brain_graph::BrainDecision>(*op.payload);
  if (!decision) return false;
  if (auto added = brain_graph::add_decision_in(root, entity_id, *decision); !added)
    return std::unexpected(std::move(added.error()));
  return true;
}

// Records the document's type and writes no document. The result is a plain bool because nothing
// here fails the operation: it is true for every name that passes the check, even when the type is
// missing or unchanged.
bool apply_doc_add(const fs::path& root, std::string_view entity_id, const BrainOp& op) {
  if (!op.doc_name || !doc_name_is_safe(*op.doc_name)) return false;
  if (op.doc_type && !op.doc_type->empty()) {
    const std::shared_ptr<memory::EntityMutex> files = memory::brain_file_lock(entity_id);
    std::lock_guard held(*files);
    const fs::path meta = docs_dir_in(root, entity_id) / std::string(clients::kDocMetaFile);
    JsonMap<std::string> types = load_json_map<std::string>(meta);
    auto it = types.find(*op.doc_name);
    if (it == types.end() || it->second != *op.doc_type) {
      types[*op.doc_name] = *op.doc_type;
      // The document itself is in place; a type that could not be kept is not worth a retry.
      if (auto saved = save_json_map(meta, types); !saved)
        internal::brain_log()->warn("brain_sync: document type of {} for {} not kept: {}", *op.doc_name,
                       entity_id, saved.error().message());
    }
  }
  return true;
}

// Trashes the named documents and drops their type entries. The type map is loaded before a
// document is touched, so an unreadable map stops the operation with nothing removed. It is saved
// once, after the loop: if a document fails midway, the map on disk still lists the names already
// handled, and the next attempt erases them from it.
std::expected<bool, AppError> apply_doc_remove(const fs::path& root, std::string_view entity_id,
                                               const BrainOp& op) {
  if (!op.doc_names) return false;
  const std::shared_ptr<memory::EntityMutex> files = memory::brain_file_lock(entity_id);
  std::lock_guard held(*files);
  const fs::path meta = docs_dir_in(root, entity_id) / std::string(clients::kDocMetaFile);
  auto types = load_json_map_fallible<std::string>(meta);
  if (!types) return std::unexpected(std::move(types.error()));
  bool changed = false;
  bool map_changed = false;
  for (const std::string& name : *op.doc_names) {
    // An unsafe name is passed over without ending the loop, so the rest of the list is still
    // handled.
    if (!doc_name_is_safe(name)) continue;
    auto trashed = clients::trash_doc_in(root, entity_id, name, kRemoteSyncOrigin, actor_of(op));
    if (!trashed) return std::unexpected(std::move(trashed.error()));
    if (*trashed) {
      changed = true;
      memory_audit::breadcrumb(
          fmt::format("doc-delete-remote:{}:{}", entity_id, op.op_id),
          fmt::format("brain document deleted (remote op) for {}: {}", entity_id, name));
    }
    // Runs even when no file was trashed, which clears the entry of a document that is already
    // gone. That alone counts as a change.
    if (types->erase(name) > 0) map_changed = changed = true;
  }
  if (!changed) return false;
  if (map_changed)
    if (auto saved = save_json_map(meta, *types); !saved)
      return std::unexpected(std::move(saved.error()));
  return true;
}

// Sets the count instead of adding to it, so a repeat gives the same result. With 3 stored, an
// operation with 3 writes nothing and one with 5 stores 5. A missing count means 0, and a first
// mark of 0 is stored too, because an absent entry is not treated as 0.
std::expected<bool, AppError> apply_ingest_mark(const fs::path& root, std::string_view entity_id,
                                                const BrainOp& op) {
  if (!op.doc_name || !doc_name_is_safe(*op.doc_name)) return false;
  const std::shared_ptr<memory::EntityMutex> files = memory::brain_file_lock(entity_id);
  std::lock_guard held(*files);
  const fs::path path = docs_dir_in(root, entity_id) / std::string(clients::kDocIngestFile);
  auto counts = load_json_map_fallible<std::uint32_t>(path);
  if (!counts) return std::unexpected(std::move(counts.error()));
  const std::uint32_t wanted = op.ingested_items.value_or(0);
  auto it = counts->find(*op.doc_name);
  if (it != counts->end() && it->second == wanted) return false;
  (*counts)[*op.doc_name] = wanted;
  if (auto saved = save_json_map(path, *counts); !saved)
    return std::unexpected(std::move(saved.error()));
  return true;
}

// Confirmed means that the payload has a `confirm` object with the strings `by`, `at` and `proof`,
// and that `proof` equals the value computed anew from the op id, this entity id, `by` and `at`.
// Missing or wrongly typed members give false and do not throw. op_of in intents.cpp builds the
// object, so both sides must keep to the same member names and inputs.
bool clear_is_confirmed(std::string_view entity_id, const BrainOp& op) {
  if (!op.payload || !op.payload->is_object()) return false;
  auto confirm = op.payload->find("confirm");
  if (confirm == op.payload->end() || !confirm->is_object()) return false;
  // The pointer leads into op.payload, so the strings are compared without a copy; null stands for
  // a missing member or one that is not a string.
  const auto text = [&](const char* name) -> const std::string* {
    auto member = confirm->find(name);
    if (member == confirm->end() || !member->is_string()) return nullptr;
    return member->get_ptr<const std::string*>();
  };
  const std::string* by = text("by");
  const std::string* at = text("at");
  const std::string* proof = text("proof");
  if (!by || !at || !proof) return false;
  return *proof == clear_confirm_proof(op.op_id, entity_id, *by, *at);
}

// Clears the entity's files for a confirmed operation; otherwise leaves them alone and reports the
// refusal. A refusal returns false and not an error, so the operation is recorded and a later
// delivery is skipped. A refusal that cannot be audited is only logged and does not change that
// result.
std::expected<bool, AppError> apply_clear(const fs::path& root, std::string_view entity_id,
                                          const BrainOp& op) {
  if (clear_is_confirmed(entity_id, op)) {
    if (auto cleared = memory::clear_brain_files_in(root, entity_id, memory::kRemoteClearReason,
                                                    actor_of(op));
        !cleared)
      return std::unexpected(std::move(cleared.error()));
    // Reached only after the clear succeeded, so neither the breadcrumb nor the event announces a
    // clear that failed.
    memory_audit::breadcrumb(fmt::format("clear-applied-remote:{}:{}", entity_id, op.op_id),
                             fmt::format("brain cleared by a confirmed remote op for {}", entity_id));
    nlohmann::json payload = nlohmann::json::object();
    payload["client_id"] = std::string(entity_id);
    payload["restorable"] = true;
    sync::emit_app(kBrainClearedRemotelyEvent, payload);
    return true;
  }
  internal::brain_log()->warn("brain_sync: REFUSED unconfirmed remote clear of {} (op {})", entity_id, op.op_id);
  if (auto audited = memory_audit::record_in(root, entity_id, kClearRefusedOp, kRemoteSyncOrigin,
                                             actor_of(op), "*", std::nullopt, std::nullopt,
                                             kClearRefusedDetail);
      !audited)
    internal::brain_log()->warn("brain_sync: refused clear of {} not audited: {}", entity_id,
                   audited.error().message());
  // The warning a crash report would carry, once per operation and process.
  memory_audit::signal_once(fmt::format("clear-refused:{}:{}", entity_id, op.op_id),
                            fmt::format("refused an unconfirmed remote brain clear for {}", entity_id));
  nlohmann::json payload = nlohmann::json::object();
  payload["client_id"] = std::string(entity_id);
  sync::emit_app(kBrainClearRefusedEvent, payload);
  return false;
}

}  // namespace

// Of all kinds, only an add and an outcome flip bring in a row, and a flip may come without one.
std::optional<MemoryItem> introduced_item(const BrainOp& op) {
  if ((op.kind == kMemoryAdd || op.kind == kOutcomeFlip) && op.item) return op.item;
  return std::nullopt;
}

// Takes its arguments in the order in which apply_and_ack_in calls `after_apply`. An operation
// that brings no row succeeds with nothing done.
std::expected<void, AppError> fold_introduced_item(const BrainOp& op, std::string_view entity_id) {
  std::optional<MemoryItem> item = introduced_item(op);
  if (!item) return {};
  auto folded = memory::reconcile_profile(entity_id, {std::move(*item)});
  if (!folded) return std::unexpected(std::move(folded.error()));
  return {};
}

// Changes to `state` stay in memory here. The caller has to save them, as apply_and_ack_in does
// under the state mutex, or a tombstone from a removal is lost.
std::expected<bool, AppError> apply_op_in_fallible(const fs::path& root, std::string_view entity_id,
                                                   const BrainOp& op, BrainSyncState& state) {
  const std::string_view kind = op.kind;
  if (kind == kMemoryAdd) return apply_memory_add(root, entity_id, op, state);
  if (kind == kMemoryRemove) return apply_memory_remove(root, entity_id, op, state);
  if (kind == kOutcomeFlip) return apply_outcome_flip(root, entity_id, op, state);
  if (kind == kFactSet) return apply_fact_set(root, entity_id, op);
  if (kind == kFactPin) return apply_fact_pin(root, entity_id, op, true);
  if (kind == kFactUnpin) return apply_fact_pin(root, entity_id, op, false);
  if (kind == kFactDelete) return apply_fact_delete(root, entity_id, op);
  if (kind == kEdgeAdd) return apply_edge_add(root, entity_id, op);
  if (kind == kDecisionAdd) return apply_decision_add(root, entity_id, op);
  if (kind == kDocAdd) return apply_doc_add(root, entity_id, op);
  if (kind == kDocRemove) return apply_doc_remove(root, entity_id, op);
  if (kind == kIngestMark) return apply_ingest_mark(root, entity_id, op);
  if (kind == kClear) return apply_clear(root, entity_id, op);
  // Returning false lets apply_and_ack_in record the unknown operation, so it does not come up
  // again. dump() quotes and escapes the kind, which keeps control characters out of the log line.
  internal::brain_log()->debug("brain_sync: ignoring unknown op kind {}", nlohmann::json(op.kind).dump());
  return false;
}

// A step that fails returns before the id is saved, so the next delivery runs the whole sequence
// again and the handlers must cope with work already done. If the state cannot be saved after a
// memory add, for example, the next run finds the row in the feed, gets false from the handler,
// and still goes on to the follow-up step and the mark.
std::expected<bool, AppError> apply_and_ack_in(const fs::path& root, std::string_view entity_id,
                                               const BrainOp& op, const AfterApply& after_apply) {
  std::lock_guard held(state_mutex());
  auto state = reconcile_pending_state_in(root, entity_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (already_applied(*state, op.op_id)) return false;
  if (auto kept = persist_doc_add_metadata_in(root, entity_id, op); !kept)
    return std::unexpected(std::move(kept.error()));
  auto changed = apply_op_in_fallible(root, entity_id, op, *state);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // An item removed here stays removed: its text goes into no profile fact either.
  const std::optional<MemoryItem> introduced = introduced_item(op);
  const bool removed_here = introduced && holds_id(state->tombstones, introduced->id);
  // Does not depend on `*changed`: an earlier attempt may have written the row and then failed in
  // this very step.
  if (after_apply && !removed_here)
    if (auto after = after_apply(op, entity_id); !after)
      return std::unexpected(std::move(after.error()));
  // The mark is saved in the same write as a tombstone from the handler. Saving it sooner would
  // make a failed follow-up step look done.
  note_applied(*state, op.op_id);
  if (auto saved = save_state_in(root, entity_id, std::move(*state)); !saved)
    return std::unexpected(std::move(saved.error()));
  return *changed;
}

}  // namespace zorv::brain_sync
