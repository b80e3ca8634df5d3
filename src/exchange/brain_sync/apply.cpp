#include "brain_sync/apply.hpp"

#include "brain_sync/internal/files.hpp"
#include "brain_sync/internal/kept_feeds.hpp"

#include <algorithm>
#include <unordered_map>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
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
#include "core/ids.hpp"
#include "core/log.hpp"
#include "json/json.hpp"
#include "memory/brain_clear.hpp"
#include "memory/brain_graph.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/profile.hpp"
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

std::optional<std::string_view> actor_of(const BrainOp& op) {
  if (!op.actor) return std::nullopt;
  return std::string_view(*op.actor);
}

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

// The feed at `path` read as read_memory_feed_at reads it, whether it holds a row of `id`, and
// its lines for the kept feeds when the text is exactly its rows' compact lines.
struct ReadFeed {
  bool holds = false;
  std::uint64_t bytes = 0;
  std::optional<std::vector<internal::KeptFeeds::Line>> lines;
};

std::expected<ReadFeed, AppError> read_feed_for_add(const fs::path& path, std::string_view id) {
  auto text = memory::read_feed_with_retry(path);
  if (!text) return std::unexpected(std::move(text.error()));
  ReadFeed out;
  out.bytes = text->size();
  std::vector<internal::KeptFeeds::Line> lines;
  std::uint64_t covered = 0;
  bool whole = true;
  memory::for_each_jsonl_line(*text, [&](std::string_view line) {
    auto row = json::from_text<MemoryItem>(line);
    if (!row) return;
    if (row->id == id) out.holds = true;
    if (!whole) return;
    covered += line.size() + 1;
    // A row in another form is kept in that form on disk, which the kept lines cannot show.
    if (json::to_compact(*row) != line) {
      whole = false;
      return;
    }
    lines.push_back(internal::KeptFeeds::Line{std::move(row->id), std::string(line), true});
  });
  if (whole && covered == out.bytes) out.lines = std::move(lines);
  return out;
}

// The lookup a pull of single adds makes for each: the kept feed when the file still holds its
// bytes (read and compared, not parsed), otherwise the whole feed read and parsed.
std::expected<bool, AppError> apply_memory_add(const fs::path& root, std::string_view entity_id,
                                               const BrainOp& op, const BrainSyncState& state) {
  if (!op.item) return false;
  const MemoryItem& item = *op.item;
  if (holds_id(state.tombstones, item.id)) return false;
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return std::unexpected(safe.error());
  // The duplicate check and the append under one hold, so a local append of the same row
  // cannot land between them.
  const std::shared_ptr<memory::EntityMutex> feed_lock = feed_disk_lock_in(root, entity_id);
  std::lock_guard held(*feed_lock);
  const fs::path path = memory::memory_feed_path_in(root, entity_id);
  internal::KeptFeeds& kept = internal::kept_feeds();
  bool present = false;
  std::uint64_t bytes = 0;
  if (auto known = kept.holds(path, item.id)) {
    present = known->holds;
    bytes = known->bytes;
  } else {
    auto read = read_feed_for_add(path, item.id);
    if (!read) return std::unexpected(std::move(read.error()));
    present = read->holds;
    bytes = read->bytes;
    if (read->lines) {
      kept.keep(path, std::move(*read->lines));
    } else {
      kept.forget(path);
    }
  }
  if (present) return false;
  if (auto made = internal::create_dirs(memory::client_dir_in(root, entity_id)); !made)
    return std::unexpected(std::move(made.error()));
  const std::string line = json::to_compact(item);
  // An append past the cap trims the feed first: the kept lines no longer show it.
  const bool plain = bytes == 0 || bytes + line.size() + 1 <= memory::kFeedCapBytes;
  auto appended = memory::append_memory_item_silent_in(
      root, entity_id, item, memory::FeedLockState::append().with_barrier_held());
  if (!appended) {
    kept.forget(path);
    return std::unexpected(std::move(appended.error()));
  }
  if (plain) {
    kept.appended(path, bytes, item.id, line);
  } else {
    kept.forget(path);
  }
  return true;
}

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
  if (wanted.size() == before) return false;
  if (auto written = write_feed_in(root, entity_id, previous, wanted); !written)
    return std::unexpected(std::move(written.error()));
  return true;
}

std::expected<bool, AppError> apply_outcome_flip(const fs::path& root, std::string_view entity_id,
                                                 const BrainOp& op, const BrainSyncState& state) {
  if (!op.marker) return false;
  auto feed = read_feed(root, entity_id);
  if (!feed) return std::unexpected(std::move(feed.error()));
  const std::unordered_set<std::string> previous = ids_of(*feed);
  const std::size_t before = feed->size();
  std::vector<MemoryItem> wanted;
  wanted.reserve(before + 1);
  for (MemoryItem& item : *feed)
    if (item.source_chat_id != *op.marker) wanted.push_back(std::move(item));
  const bool dropped = wanted.size() != before;
  bool added = false;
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
  for (const types::FactValue& entry : pulled) {
    const bool known = std::any_of(local.begin(), local.end(), [&](const types::FactValue& have) {
      return have.at == entry.at && json::json_equal(have.value, entry.value);
    });
    if (!known) local.push_back(entry);
  }
  std::stable_sort(local.begin(), local.end(),
                   [](const types::FactValue& a, const types::FactValue& b) { return a.at < b.at; });
  if (local.size() > types::kFactHistoryCap)
    local.erase(local.begin(),
                local.begin() + static_cast<std::ptrdiff_t>(local.size() - types::kFactHistoryCap));
  return local;
}

std::expected<bool, AppError> apply_fact_set(const fs::path& root, std::string_view entity_id,
                                             const BrainOp& op) {
  if (!op.fact) return false;
  ProfileFact fact = *op.fact;
  fact.seed_history();
  const std::shared_ptr<memory::EntityMutex> files = memory::brain_file_lock(entity_id);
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

std::expected<bool, AppError> apply_edge_add(const fs::path& root, std::string_view entity_id,
                                             const BrainOp& op) {
  if (!op.payload) return false;
  auto edge = json::from_value<brain_graph::BrainEdge>(*op.payload);
  if (!edge) return false;
  auto added = brain_graph::add_edge_in(root, entity_id, edge->from_id, edge->to_id, edge->rel);
  if (!added) return std::unexpected(std::move(added.error()));
  return true;
}

std::expected<bool, AppError> apply_decision_add(const fs::path& root, std::string_view entity_id,
                                                 const BrainOp& op) {
  if (!op.payload) return false;
  auto decision = json::from_value<brain_graph::BrainDecision>(*op.payload);
  if (!decision) return false;
  if (auto added = brain_graph::add_decision_in(root, entity_id, *decision); !added)
    return std::unexpected(std::move(added.error()));
  return true;
}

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
    if (!doc_name_is_safe(name)) continue;
    auto trashed = clients::trash_doc_in(root, entity_id, name, kRemoteSyncOrigin, actor_of(op));
    if (!trashed) return std::unexpected(std::move(trashed.error()));
    if (*trashed) {
      changed = true;
      memory_audit::breadcrumb(
          fmt::format("doc-delete-remote:{}:{}", entity_id, op.op_id),
          fmt::format("brain document deleted (remote op) for {}: {}", entity_id, name));
    }
    if (types->erase(name) > 0) map_changed = changed = true;
  }
  if (!changed) return false;
  if (map_changed)
    if (auto saved = save_json_map(meta, *types); !saved)
      return std::unexpected(std::move(saved.error()));
  return true;
}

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

bool clear_is_confirmed(std::string_view entity_id, const BrainOp& op) {
  if (!op.payload || !op.payload->is_object()) return false;
  auto confirm = op.payload->find("confirm");
  if (confirm == op.payload->end() || !confirm->is_object()) return false;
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

std::expected<bool, AppError> apply_clear(const fs::path& root, std::string_view entity_id,
                                          const BrainOp& op) {
  if (clear_is_confirmed(entity_id, op)) {
    if (auto cleared = memory::clear_brain_files_in(root, entity_id, memory::kRemoteClearReason,
                                                    actor_of(op));
        !cleared)
      return std::unexpected(std::move(cleared.error()));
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

namespace {

// The record a stretch that changes the profile leaves in the journal folder from before its
// first write until its applied marks are saved: its operations and the profile as it was
// before (absent: there was none) and as the stretch writes it (its SHA-256).
struct StretchRecord {
  std::vector<std::string> op_ids;
  std::optional<std::string> profile_before;
  std::string profile_after_sha;
};

constexpr std::string_view kStretchExtension = ".stretch";

}  // namespace

}  // namespace zorv::brain_sync

template <> struct zorv::json::Describe<zorv::brain_sync::StretchRecord> {
  using T = zorv::brain_sync::StretchRecord;
  static constexpr std::string_view name = "StretchRecord";
  static constexpr auto fields = ::zorv::json::field_table(
      field("op_ids", &T::op_ids), field("profile_before", &T::profile_before, Default()),
      field("profile_after_sha", &T::profile_after_sha));
};

namespace zorv::brain_sync {

namespace {

// A stretch killed before its applied marks were saved is delivered again from its first
// operation: the profile goes back to what it was before the stretch, so that folding the items
// again ends as folding them once (the feed's changes find themselves done). A profile changed
// since by another writer is left as it is. A record whose operations are all marked is done.
std::expected<void, AppError> recover_stretches(const fs::path& root, std::string_view entity_id,
                                                const BrainSyncState& state) {
  const fs::path dir = pending_state_dir_in(root, entity_id);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  std::vector<fs::path> records;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == kStretchExtension) records.push_back(it->path());
  if (ec)
    return std::unexpected(AppError::io(io_kind_from_errno(ec.value()),
                                        fmt::format("cannot list {}: {}", dir.string(), ec.message())));
  std::sort(records.begin(), records.end());
  const fs::path profile = profile_path_in(root, entity_id);
  for (const fs::path& path : records) {
    auto text = fsutil::read_file_bytes(path);
    if (!text) return std::unexpected(std::move(text.error()));
    auto record = internal::parse_record<StretchRecord>(*text);
    if (!record) return std::unexpected(std::move(record.error()));
    const bool marked = std::all_of(record->op_ids.begin(), record->op_ids.end(),
                                    [&](const std::string& id) { return already_applied(state, id); });
    if (!marked) {
      auto now = fsutil::read_file_bytes(profile);
      const bool present = static_cast<bool>(now);
      if (!now && now.error().io_kind() != IoKind::NotFound)
        return std::unexpected(std::move(now.error()));
      if (present && hash::sha256_hex(*now) == record->profile_after_sha) {
        if (record->profile_before) {
          if (auto restored = fsutil::save_with_backup(profile, *record->profile_before); !restored)
            return restored;
        } else if (auto removed = fsutil::remove_file_durable(profile); !removed) {
          return removed;
        }
      }
    }
    if (auto removed = fsutil::remove_file_durable(path); !removed) return removed;
  }
  return {};
}

}  // namespace

std::optional<MemoryItem> introduced_item(const BrainOp& op) {
  if ((op.kind == kMemoryAdd || op.kind == kOutcomeFlip) && op.item) return op.item;
  return std::nullopt;
}

std::expected<void, AppError> fold_introduced_item(const BrainOp& op, std::string_view entity_id) {
  std::optional<MemoryItem> item = introduced_item(op);
  if (!item) return {};
  auto folded = memory::reconcile_profile(entity_id, {std::move(*item)});
  if (!folded) return std::unexpected(std::move(folded.error()));
  return {};
}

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
  internal::brain_log()->debug("brain_sync: ignoring unknown op kind {}", nlohmann::json(op.kind).dump());
  return false;
}

std::expected<bool, AppError> apply_and_ack_in(const fs::path& root, std::string_view entity_id,
                                               const BrainOp& op, const AfterApply& after_apply) {
  std::lock_guard held(state_mutex());
  auto state = take_reconciled_state_in(root, entity_id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (auto recovered = recover_stretches(root, entity_id, *state); !recovered)
    return std::unexpected(std::move(recovered.error()));
  if (taken_state_applied(root, entity_id, *state, op.op_id)) {
    give_back_state_in(root, entity_id, std::move(*state));
    return false;
  }
  if (auto kept = persist_doc_add_metadata_in(root, entity_id, op); !kept)
    return std::unexpected(std::move(kept.error()));
  auto changed = apply_op_in_fallible(root, entity_id, op, *state);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // An item removed here stays removed: its text goes into no profile fact either.
  const std::optional<MemoryItem> introduced = introduced_item(op);
  const bool removed_here = introduced && holds_id(state->tombstones, introduced->id);
  if (after_apply && !removed_here)
    if (auto after = after_apply(op, entity_id); !after)
      return std::unexpected(std::move(after.error()));
  note_new_applied(*state, op.op_id);
  if (auto saved = save_noted_state_in(root, entity_id, std::move(*state), op.op_id); !saved)
    return std::unexpected(std::move(saved.error()));
  return *changed;
}


bool applies_in_runs(std::string_view kind) {
  return kind == kMemoryAdd || kind == kMemoryRemove || kind == kFactSet || kind == kFactPin ||
         kind == kFactUnpin;
}

namespace {

// Where a stretch ended: at the end of the run, before an operation that starts the next
// stretch, or before one to apply alone.
struct StretchEnd {
  std::size_t next = 0;
  bool next_alone = false;
};

// One stretch of a run: the entity's state, feed and profile read once under the locks, the
// operations applied to them in memory, and the saves in the order one apply makes them.
class Stretch {
 public:
  Stretch(const fs::path& root, std::string_view entity_id, RunOutcome& out)
      : root_(root), entity_id_(entity_id), out_(out) {}

  std::expected<StretchEnd, AppError> run(std::span<const BrainOp> ops, std::size_t first) {
    auto state = take_reconciled_state_in(root_, entity_id_);
    if (!state) return std::unexpected(std::move(state.error()));
    state_ = std::move(*state);
    if (auto recovered = recover_stretches(root_, entity_id_, state_); !recovered)
      return std::unexpected(std::move(recovered.error()));
    applied_.reserve(state_.applied_ops.size() + state_.retained_ops.size() + ops.size());
    for (const std::string& id : state_.applied_ops) applied_.insert(id);
    for (const std::string& id : state_.retained_ops) applied_.insert(id);
    tombstones_.insert(state_.tombstones.begin(), state_.tombstones.end());

    rows_hint_ = ops.size() - first;
    StretchEnd end{ops.size(), false};
    for (std::size_t i = first; i < ops.size(); ++i) {
      auto step = apply(ops[i], i);
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step != Step::Applied) {
        end = StretchEnd{i, *step == Step::Alone};
        break;
      }
    }
    if (end.next == first) {
      // Nothing taken: nothing to save, and the state is as it was read.
      give_back_state_in(root_, entity_id_, std::move(state_));
      return end;
    }
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    keep_feed();
    return end;
  }

 private:
  enum class Step : std::uint8_t { Applied, EndsStretch, Alone };

  struct Row {
    std::string id;
    std::optional<MemoryItem> item;  // for a kept row, read from its line when first needed
    std::string line;                // its compact text, once worked out
    std::string_view raw;            // a row read from the file: its line there
    bool added = false;              // by this stretch
    bool alive = true;
    bool exact = false;              // `line` reads as a row whose compact text it is
    std::size_t next_same = kNoRow;  // the next row of this id
  };
  static constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);
  struct SameId {
    std::size_t first = 0;
    std::size_t last = 0;
  };

  // A row at the end of the feed, found by its id.
  void push_row(Row row) {
    const std::size_t at = rows_.size();
    if (at == rows_.capacity()) {
      // The index views the rows' ids: moved rows are indexed again.
      rows_.reserve(at * 2 + 16);
      std::unordered_map<std::string_view, SameId> moved;
      moved.reserve(by_id_.size());
      for (auto& [id, same] : by_id_) moved.emplace(rows_[same.first].id, same);
      by_id_ = std::move(moved);
    }
    rows_.push_back(std::move(row));
    auto [it, fresh] = by_id_.try_emplace(rows_.back().id, SameId{at, at});
    if (fresh) return;
    rows_[it->second.last].next_same = at;
    it->second.last = at;
  }

  // The rows of this id, oldest first, with their positions.
  template <class Visit>
  void for_each_row_of(std::string_view id, Visit visit) const {
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return;
    for (std::size_t at = it->second.first; at != kNoRow; at = rows_[at].next_same) visit(at);
  }

  const std::string& line_of(Row& row) {
    if (row.line.empty()) row.line = json::to_compact(*row.item);
    return row.line;
  }

  std::expected<const MemoryItem*, AppError> item_of(Row& row) {
    if (!row.item) {
      auto read = json::from_text<MemoryItem>(row.line);
      if (!read) return std::unexpected(read.error().to_app_error());
      row.item = std::move(*read);
    }
    return &*row.item;
  }

  // The feed as the file holds it: the lines the last stretch kept when the file is still
  // exactly those, otherwise its rows read as read_memory_feed_at reads them.
  std::expected<void, AppError> load_feed() {
    if (feed_loaded_) return {};
    const fs::path path = memory::memory_feed_path_in(root_, entity_id_);
    auto text = memory::read_feed_with_retry(path);
    if (!text) return std::unexpected(std::move(text.error()));
    feed_text_ = std::move(*text);
    feed_bytes_ = feed_text_.size();
    std::optional<std::vector<internal::KeptFeeds::Line>> kept = internal::kept_feeds().take(path, feed_text_);
    if (kept && !internal::KeptFeeds::check(*kept)) kept.reset();
    if (kept) {
      rows_.reserve(kept->size() + rows_hint_);
      by_id_.reserve(kept->size() + rows_hint_);
      for (internal::KeptFeeds::Line& line : *kept)
        push_row(Row{std::move(line.id), std::nullopt, std::move(line.text), {}, false, true, true});
      feed_text_ = std::string();
      whole_lines_ = true;
    } else {
      const auto lines = static_cast<std::size_t>(
          std::count(feed_text_.begin(), feed_text_.end(), '\n'));
      rows_.reserve(lines + 1 + rows_hint_);
      by_id_.reserve(lines + 1 + rows_hint_);
      // Every byte of the file in a row's line and its "\n": the file is those lines.
      std::uint64_t covered = 0;
      memory::for_each_jsonl_line(feed_text_, [&](std::string_view line) {
        auto item = json::from_text<MemoryItem>(line);
        if (!item) return;
        covered += line.size() + 1;
        std::string id = item->id;
        push_row(Row{std::move(id), std::move(*item), {}, line, false, true, false});
      });
      whole_lines_ = covered == feed_bytes_;
    }
    feed_loaded_ = true;
    return {};
  }

  // The feed as this stretch left the file, for the next stretch: kept only when the file's
  // text is known (the rewrite's, or the text read, all of it rows, with the appended lines
  // after it). The rows' last use: their ids and lines move out.
  void keep_feed() {
    if (!feed_loaded_) return;
    if (!rewrite_ && !whole_lines_) return;
    std::vector<internal::KeptFeeds::Line> lines;
    lines.reserve(rows_.size());
    for (Row& row : rows_) {
      if (!row.alive) continue;
      bool checked = true;
      if (!row.exact) {
        const std::string& line = line_of(row);
        // A row read as its compact text reads back as itself; another is checked when used.
        checked = !row.added && row.raw == line;
        // Unchanged in the file, a row read in another form stays in that form.
        if (!checked && !rewrite_ && !row.added) return;
      }
      lines.push_back(internal::KeptFeeds::Line{std::move(row.id), std::move(row.line), checked});
    }
    internal::kept_feeds().keep(memory::memory_feed_path_in(root_, entity_id_), std::move(lines));
  }

  std::expected<types::ClientProfile*, AppError> profile() {
    if (!profile_) {
      auto loaded = memory::load_profile(entity_id_);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      profile_ = std::move(*loaded);
    }
    return &*profile_;
  }

  // The size of the feed file as a rewrite would leave it, once a removal makes one.
  void count_rewritten_bytes() {
    if (rewrite_) return;
    std::uint64_t bytes = 0;
    for (Row& row : rows_)
      if (row.alive) bytes += line_of(row).size() + 1;
    feed_bytes_ = bytes;
    rewrite_ = true;
  }

  // The cap trim an append past kFeedCapBytes makes, on the rows in memory: the newest lines
  // within kFeedTrimBytes stay, the older ones are logged as removed for the cap. Refused (false,
  // nothing changed) when the file holds more than its rows' own lines, unreadable lines or
  // lines in another form, whose trim audits them, or when the trim would take a row this
  // stretch added.
  std::expected<bool, AppError> trim_to_newest() {
    if (!rewrite_) {
      std::uint64_t bytes = 0;
      for (Row& row : rows_)
        if (row.alive) bytes += line_of(row).size() + 1;
      if (bytes != feed_bytes_) return false;
    }
    std::uint64_t kept_bytes = 0;
    std::size_t first = rows_.size();
    for (; first > 0; --first) {
      Row& row = rows_[first - 1];
      if (!row.alive) continue;
      const std::uint64_t line = line_of(row).size() + 1;
      if (kept_bytes + line > memory::kFeedTrimBytes) break;
      kept_bytes += line;
    }
    std::unordered_set<std::string_view> kept;
    for (std::size_t at = first; at < rows_.size(); ++at)
      if (rows_[at].alive) kept.insert(rows_[at].id);
    for (std::size_t at = 0; at < first; ++at)
      if (rows_[at].alive && rows_[at].added) return false;
    for (std::size_t at = 0; at < first; ++at) {
      Row& row = rows_[at];
      if (!row.alive) continue;
      row.alive = false;
      // A copy of an id that stays leaves no removal row, as the rewrite keeps that id.
      if (kept.contains(row.id)) continue;
      auto item = item_of(row);
      if (!item) return std::unexpected(std::move(item.error()));
      removed_.push_back(Removed{**item, memory::kFeedCapReason});
    }
    feed_bytes_ = kept_bytes;
    rewrite_ = true;
    return true;
  }

  bool in_feed(const std::string& id) const {
    bool alive = false;
    for_each_row_of(id, [&](std::size_t at) { alive = alive || rows_[at].alive; });
    return alive;
  }

  std::expected<Step, AppError> apply(const BrainOp& op, std::size_t index) {
    if (applied_.contains(op.op_id)) return mark(op, index, false);
    const std::string_view kind = op.kind;
    if (kind == kMemoryAdd) return add(op, index);
    if (kind == kMemoryRemove) return remove(op, index);
    if (kind == kFactSet) return fact_set(op, index);
    if (kind == kFactPin || kind == kFactUnpin) return fact_pin(op, index, kind == kFactPin);
    return Step::Alone;
  }

  // The applied mark in memory; the state is saved with the stretch.
  Step mark(const BrainOp& op, std::size_t index, bool changed) {
    op_ids_.push_back(op.op_id);
    // note_applied's effect, its test answered by the set and its cap applied once at the save.
    if (applied_.insert(op.op_id).second) state_.applied_ops.push_back(op.op_id);
    out_.changed[index] = changed;
    return Step::Applied;
  }

  // fold_introduced_item on the profile in memory.
  std::expected<void, AppError> fold(const MemoryItem& item, std::size_t index) {
    auto loaded = profile();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    (void)memory::fold_items_into_profile(entity_id_, **loaded, {item});
    folded_ = true;
    out_.folded[index] = item;
    return {};
  }

  std::expected<Step, AppError> add(const BrainOp& op, std::size_t index) {
    if (!op.item) return mark(op, index, false);
    const MemoryItem& item = *op.item;
    if (tombstones_.contains(item.id)) return mark(op, index, false);
    if (auto loaded = load_feed(); !loaded) return std::unexpected(std::move(loaded.error()));
    bool changed = false;
    if (!in_feed(item.id)) {
      std::string line = json::to_compact(item);
      std::uint64_t after = feed_bytes_ + line.size() + 1;
      if (feed_bytes_ > 0 && after > memory::kFeedCapBytes) {
        // The append's own cap trim, made here when the rows are all the feed holds; otherwise
        // that operation goes alone.
        auto trimmed = trim_to_newest();
        if (!trimmed) return std::unexpected(std::move(trimmed.error()));
        if (!*trimmed) return Step::Alone;
        after = feed_bytes_ + line.size() + 1;
      }
      feed_bytes_ = after;
      push_row(Row{item.id, item, line, {}, true, true, false});
      appended_.push_back(std::move(line));
      changed = true;
    }
    if (auto folded = fold(item, index); !folded) return std::unexpected(std::move(folded.error()));
    return mark(op, index, changed);
  }

  std::expected<Step, AppError> remove(const BrainOp& op, std::size_t index) {
    if (!op.item_id) return mark(op, index, false);
    const std::string& id = *op.item_id;
    if (auto loaded = load_feed(); !loaded) return std::unexpected(std::move(loaded.error()));
    std::vector<std::size_t> hits;
    for_each_row_of(id, [&](std::size_t at) {
      if (rows_[at].alive) hits.push_back(at);
    });
    // A row this stretch added was appended in the removal log's eyes only once saved.
    if (std::any_of(hits.begin(), hits.end(), [&](std::size_t at) { return rows_[at].added; }))
      return Step::EndsStretch;
    if (!hits.empty()) {
      count_rewritten_bytes();
      std::uint64_t after = feed_bytes_;
      for (std::size_t at : hits) after -= line_of(rows_[at]).size() + 1;
      // Past the cap the rewrite trims: that operation goes alone.
      if (after > memory::kFeedCapBytes) return Step::Alone;
      feed_bytes_ = after;
      for (std::size_t at : hits) {
        auto item = item_of(rows_[at]);
        if (!item) return std::unexpected(std::move(item.error()));
        rows_[at].alive = false;
        removed_.push_back(Removed{**item, kRemoteOpReason});
      }
    }
    if (tombstones_.insert(id).second) state_.tombstones.push_back(id);
    return mark(op, index, !hits.empty());
  }

  std::expected<Step, AppError> fact_set(const BrainOp& op, std::size_t index) {
    if (!op.fact) return mark(op, index, false);
    auto loaded = profile();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    types::ClientProfile& p = **loaded;
    ProfileFact fact = *op.fact;
    fact.seed_history();
    auto local = std::find_if(p.facts.begin(), p.facts.end(),
                              [&](const ProfileFact& f) { return f.key == fact.key; });
    if (local == p.facts.end()) {
      p.facts.push_back(std::move(fact));
    } else {
      fact.values = merged_history(std::move(local->values), fact.values);
      *local = std::move(fact);
    }
    profile_changed_ = true;
    return mark(op, index, true);
  }

  std::expected<Step, AppError> fact_pin(const BrainOp& op, std::size_t index, bool pinned) {
    if (!op.fact_key) return mark(op, index, false);
    auto loaded = profile();
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    types::ClientProfile& p = **loaded;
    auto fact = std::find_if(p.facts.begin(), p.facts.end(),
                             [&](const ProfileFact& f) { return f.key == *op.fact_key; });
    if (fact == p.facts.end() || fact->pinned == pinned) return mark(op, index, false);
    fact->pinned = pinned;
    profile_changed_ = true;
    return mark(op, index, true);
  }

  // The feed, then the profile, then the state with the applied marks: an operation is marked
  // only once what it changed is on disk.
  std::expected<void, AppError> save() {
    std::optional<fs::path> record;
    std::string profile_text;
    if (folded_ || profile_changed_) {
      profile_text = json::to_pretty(*profile_);
      auto written = write_record(profile_text);
      if (!written) return std::unexpected(std::move(written.error()));
      record = std::move(*written);
    }
    const fs::path path = memory::memory_feed_path_in(root_, entity_id_);
    if (rewrite_) {
      if (auto logged = record_removed(); !logged) return logged;
      std::string text;
      for (Row& row : rows_) {
        if (!row.alive) continue;
        text += line_of(row);
        text += '\n';
      }
      if (auto saved = fsutil::save_with_backup(path, text); !saved) return saved;
    } else if (!appended_.empty()) {
      if (auto made = internal::create_dirs(memory::client_dir_in(root_, entity_id_)); !made)
        return made;
      std::string text;
      for (const std::string& line : appended_) {
        if (!text.empty()) text += '\n';
        text += line;
      }
      if (auto appended =
              fsutil::append_jsonl_capped(path, text, memory::kFeedCapBytes, memory::kFeedBackups);
          !appended)
        return appended;
    }
    if (folded_) {
      if (auto saved = memory::save_profile(entity_id_, *profile_); !saved) return saved;
    } else if (profile_changed_) {
      if (auto saved = save_profile_in(root_, entity_id_, *profile_); !saved) return saved;
    }
    if (state_.applied_ops.size() > kAppliedOpsCap) {
      const auto drop = static_cast<std::ptrdiff_t>(state_.applied_ops.size() - kAppliedOpsCap);
      state_.retained_ops.insert(state_.retained_ops.end(),
                                 std::make_move_iterator(state_.applied_ops.begin()),
                                 std::make_move_iterator(state_.applied_ops.begin() + drop));
      state_.applied_ops.erase(state_.applied_ops.begin(), state_.applied_ops.begin() + drop);
    }
    if (auto saved = save_state_in(root_, entity_id_, std::move(state_)); !saved) return saved;
    if (!record) return {};
    if (auto removed = fsutil::remove_file_durable(*record); !removed) return removed;
    // The folder goes when nothing else is left in it, as the state save leaves it.
    return clear_pending_state_mutations(root_, entity_id_);
  }

  // The removal log's rows in the order the operations removed them, one call per stretch of
  // rows with one reason.
  std::expected<void, AppError> record_removed() {
    std::vector<MemoryItem> items;
    for (std::size_t at = 0; at < removed_.size();) {
      const std::string_view reason = removed_[at].reason;
      items.clear();
      for (; at < removed_.size() && removed_[at].reason == reason; ++at)
        items.push_back(std::move(removed_[at].item));
      if (auto logged = memory::record_removed_memories_in(root_, entity_id_, items, reason); !logged)
        return logged;
    }
    return {};
  }

  // The stretch's record, durable with its folder, before anything of the stretch is written.
  std::expected<fs::path, AppError> write_record(std::string_view profile_text) {
    StretchRecord record;
    record.op_ids = op_ids_;
    const fs::path profile = profile_path_in(root_, entity_id_);
    auto before = fsutil::read_file_bytes(profile);
    if (before) {
      record.profile_before = std::move(*before);
    } else if (before.error().io_kind() != IoKind::NotFound) {
      return std::unexpected(std::move(before.error()));
    }
    record.profile_after_sha = hash::sha256_hex(profile_text);
    const fs::path dir = pending_state_dir_in(root_, entity_id_);
    if (auto made = internal::create_dirs(dir); !made) return std::unexpected(std::move(made.error()));
    const fs::path path = dir / (ids::uuid_v4() + std::string(kStretchExtension));
    if (auto written = fsutil::write_atomic(path, json::to_compact(record)); !written)
      return std::unexpected(std::move(written.error()));
    if (auto synced = fsutil::sync_parent_directory(path); !synced)
      return std::unexpected(std::move(synced.error()));
    return path;
  }

  const fs::path& root_;
  std::string_view entity_id_;
  RunOutcome& out_;
  BrainSyncState state_;
  std::unordered_set<std::string> applied_;
  std::unordered_set<std::string> tombstones_;
  bool feed_loaded_ = false;
  std::string feed_text_;     // as read, while rows read from it point into it
  bool whole_lines_ = false;  // the text read is exactly its rows' lines
  std::size_t rows_hint_ = 0;  // rows the stretch may add
  std::vector<Row> rows_;     // room made for rows_hint_ more once the feed is read
  std::unordered_map<std::string_view, SameId> by_id_;
  std::uint64_t feed_bytes_ = 0;
  bool rewrite_ = false;
  std::vector<std::string> appended_;
  struct Removed {
    MemoryItem item;
    std::string_view reason;
  };
  std::vector<Removed> removed_;
  std::optional<types::ClientProfile> profile_;
  bool folded_ = false;
  bool profile_changed_ = false;
  std::vector<std::string> op_ids_;
};

}  // namespace

std::expected<RunOutcome, AppError> apply_and_ack_run_in(const fs::path& root,
                                                         std::string_view entity_id,
                                                         std::span<const BrainOp> ops) {
  RunOutcome out;
  out.changed.assign(ops.size(), false);
  out.folded.assign(ops.size(), std::nullopt);
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return std::unexpected(safe.error());
  const bool live = fsutil::same_path(root, fsutil::data_root());
  const auto alone = [&](std::size_t i) -> std::expected<void, AppError> {
    auto changed = apply_and_ack_in(root, entity_id, ops[i],
                                    [&](const BrainOp& op, std::string_view entity) {
                                      auto done = fold_introduced_item(op, entity);
                                      if (done) out.folded[i] = introduced_item(op);
                                      return done;
                                    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    out.changed[i] = *changed;
    return {};
  };
  std::size_t next = 0;
  while (next < ops.size()) {
    if (!live) {
      if (auto done = alone(next); !done) return std::unexpected(std::move(done.error()));
      ++next;
      continue;
    }
    StretchEnd end;
    {
      std::lock_guard held(state_mutex());
      const std::shared_ptr<memory::EntityMutex> feed_lock = feed_disk_lock_in(root, entity_id);
      std::lock_guard feed_held(*feed_lock);
      const std::shared_ptr<memory::EntityMutex> files = memory::brain_file_lock(entity_id);
      std::lock_guard files_held(*files);
      Stretch stretch(root, entity_id, out);
      auto ran = stretch.run(ops, next);
      if (!ran) return std::unexpected(std::move(ran.error()));
      end = *ran;
    }
    next = end.next;
    if (end.next_alone) {
      if (auto done = alone(next); !done) return std::unexpected(std::move(done.error()));
      ++next;
    }
  }
  return out;
}

}  // namespace zorv::brain_sync
