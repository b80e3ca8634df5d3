/*
 * Turns a verdict on two contradicting memory items into a stored proposal, and later applies or
 * dismisses it. A proposal goes from conflict_proposal through queue_pending_conflict into the
 * pending list, and dismiss_pending_conflict or apply_pending_conflict takes it out again and
 * settles its pair key. The functions share two files per entity; the helpers ending in _locked
 * read and write them for callers that already hold the entity's file lock. Applying also changes
 * the memory feed, so it holds the feed lock for that part and takes the file lock in short holds
 * before and after it.
 */
#include "memory/conflicts.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "memory/brain_events.hpp"
#include "memory/brain_graph.hpp"
#include "memory/brain_ops.hpp"
#include "memory/brain_record.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/revisions.hpp"
#include "store/fsutil.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;
using types::MemoryItem;

namespace {

// Takes no lock itself, so that a caller can keep one hold across a load, a change and a save.
ConflictState conflict_state_locked(const fs::path& dir) {
  return read_brain_record<ConflictState>(dir / kConflictStateFile).value_or(ConflictState{});
}

std::vector<PendingConflict> pending_conflicts_locked(const fs::path& dir) {
  return read_brain_record<std::vector<PendingConflict>>(dir / kConflictsPendingFile)
      .value_or(std::vector<PendingConflict>{});
}

std::expected<void, AppError> save_conflicts_locked(const fs::path& dir,
                                                    const std::vector<PendingConflict>& pending) {
  const fs::path path = dir / kConflictsPendingFile;
  if (!pending.empty()) return fsutil::write_atomic(path, json::to_compact(pending));
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present
  // and is removed below.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  // remove also returns false, with no error set, when the file vanished after the check; that
  // counts as success.
  if (!fs::remove(path, ec) && ec) return std::unexpected(AppError::from_error_code(ec));
  // Syncing the directory makes the removal durable, so that a crash does not bring the old list
  // back.
  return fsutil::sync_parent_directory(path);
}

std::expected<void, AppError> settle_conflict_locked(const fs::path& dir, std::string_view key) {
  ConflictState state = conflict_state_locked(dir);
  // A key settled before keeps its place in the list, so its age counts from the first settling.
  if (std::ranges::find(state.settled, key) != state.settled.end()) return {};
  state.settled.emplace_back(key);
  // Cuts from the front, where the oldest keys are: with 501 keys one goes, and a longer list read
  // from disk is cut to 500 in one step.
  if (state.settled.size() > kSettledConflictKeys) {
    state.settled.erase(state.settled.begin(),
                        state.settled.end() - static_cast<std::ptrdiff_t>(kSettledConflictKeys));
  }
  return fsutil::write_atomic(dir / kConflictStateFile, json::to_compact(state));
}

std::string pair_part(std::string_view s) { return unicode::to_lower_full(text::trim(s)); }

}  // namespace

// For example, kind "Fact" with texts " Blue" and "apple" hashes "fact", 0, "apple", 0, "blue",
// and swapping the two texts gives the same key.
std::string conflict_pair_key(std::string_view kind, std::string_view a, std::string_view b) {
  std::string first = pair_part(a);
  std::string second = pair_part(b);
  if (second < first) std::swap(first, second);  // std::string compares bytes as unsigned
  std::string message = pair_part(kind);
  // The zero byte keeps the parts apart: without it "ab" with "c" and "a" with "bc" would hash the
  // same bytes. It is pushed as a character because appending the literal "\0" as a C string would
  // add nothing.
  message.push_back('\0');
  message += first;
  message.push_back('\0');
  message += second;
  return hash::sha256_hex(std::string_view(message)).substr(0, 16);
}

ConflictState load_conflict_state(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) return {};
  std::lock_guard lock(*brain_file_lock(entity_id));
  return conflict_state_locked(*dir);
}

// The lock is released before the search, so the answer describes the list as it was loaded;
// another thread may settle the key right after.
bool conflict_is_settled(std::string_view entity_id, std::string_view key) {
  const ConflictState state = load_conflict_state(entity_id);
  return std::ranges::find(state.settled, key) != state.settled.end();
}

std::expected<void, AppError> settle_conflict(std::string_view entity_id, std::string_view key) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(dir.error());
  std::lock_guard lock(*brain_file_lock(entity_id));
  return settle_conflict_locked(*dir, key);
}

// Only builds the proposal and writes nothing. A merge leaves removes empty, so applying it adds
// the merged row without removing the old one.
std::optional<PendingConflict> conflict_proposal(std::string_view entity_id,
                                                 const MemoryItem& new_item,
                                                 const MemoryItem& old_item,
                                                 const ConflictVerdict& verdict,
                                                 std::string_view key, std::string_view now) {
  PendingConflict proposal;
  if (verdict.recommended_resolution == "keep_new") {
    proposal.removes.push_back(old_item.id);
  } else if (verdict.recommended_resolution == "merge") {
    if (!verdict.merged_text) return std::nullopt;
    const std::string_view merged = text::trim(*verdict.merged_text);
    if (merged.empty()) return std::nullopt;
    MemoryItem item;
    // The id is fixed here and stored with the proposal, so the prepared change, the feed row and
    // the graph edge made on applying all name the same item.
    item.id = ids::uuid_v4();
    item.client_id = std::string(entity_id);
    item.kind = new_item.kind;
    item.text = std::string(merged);
    item.created_at = std::string(now);
    proposal.adds.push_back(std::move(item));
  } else {
    return std::nullopt;
  }
  proposal.client_id = std::string(entity_id);
  proposal.proposed_at = std::string(now);
  proposal.pair_key = std::string(key);
  proposal.kind = new_item.kind;
  proposal.old_id = old_item.id;
  // This copy of the text is compared with the feed on applying, to detect that the old item was
  // edited in the meantime.
  proposal.old_text = old_item.text;
  proposal.new_id = new_item.id;
  proposal.new_text = new_item.text;
  proposal.resolution = verdict.recommended_resolution;
  proposal.conflict_type = verdict.conflict_type;
  proposal.summary = verdict.summary;
  return proposal;
}

std::vector<PendingConflict> load_pending_conflicts(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) return {};
  std::lock_guard lock(*brain_file_lock(entity_id));
  return pending_conflicts_locked(*dir);
}

std::expected<void, AppError> save_pending_conflicts(std::string_view entity_id,
                                                     const std::vector<PendingConflict>& pending) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(dir.error());
  std::lock_guard lock(*brain_file_lock(entity_id));
  return save_conflicts_locked(*dir, pending);
}

std::expected<bool, AppError> queue_pending_conflict(std::string_view entity_id,
                                                     const PendingConflict& proposal) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(dir.error());
  // One hold covers the duplicate check, the cap check and the save, so two threads cannot both
  // queue the same pair or pass the cap together.
  std::lock_guard lock(*brain_file_lock(entity_id));
  std::vector<PendingConflict> pending = pending_conflicts_locked(*dir);
  const bool queued = std::ranges::any_of(
      pending, [&](const PendingConflict& p) { return p.pair_key == proposal.pair_key; });
  // With 11 pending the proposal becomes the twelfth; with 12 it is refused. The settled keys are
  // not consulted here.
  if (queued || pending.size() >= kPendingConflictsCap) return false;
  pending.push_back(proposal);
  if (auto saved = save_conflicts_locked(*dir, pending); !saved) {
    return std::unexpected(saved.error());
  }
  return true;
}

std::expected<bool, AppError> dismiss_pending_conflict(std::string_view entity_id,
                                                       std::string_view key) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(dir.error());
  std::lock_guard lock(*brain_file_lock(entity_id));
  std::vector<PendingConflict> pending = pending_conflicts_locked(*dir);
  const auto dropped =
      std::erase_if(pending, [&](const PendingConflict& p) { return p.pair_key == key; });
  // The list is saved first, and if that fails the key is not settled.
  if (auto saved = save_conflicts_locked(*dir, pending); !saved) {
    return std::unexpected(saved.error());
  }
  if (auto settled = settle_conflict_locked(*dir, key); !settled) {
    return std::unexpected(settled.error());
  }
  return dropped > 0;
}

std::expected<std::optional<PendingConflict>, AppError> take_pending_conflict(
    std::string_view entity_id, std::string_view key) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(dir.error());
  std::lock_guard lock(*brain_file_lock(entity_id));
  std::vector<PendingConflict> pending = pending_conflicts_locked(*dir);
  // Finds the first match only, which is enough as long as entries come through
  // queue_pending_conflict, which admits a pair key once.
  auto at = std::ranges::find(pending, key, &PendingConflict::pair_key);
  if (at == pending.end()) return std::optional<PendingConflict>{};
  PendingConflict taken = std::move(*at);
  // The entry was moved from, so it must leave the vector before the list is saved.
  pending.erase(at);
  if (auto saved = save_conflicts_locked(*dir, pending); !saved) {
    return std::unexpected(saved.error());
  }
  return std::optional<PendingConflict>(std::move(taken));
}

std::expected<ConflictApplied, AppError> apply_pending_conflict(std::string_view entity_id,
                                                                std::string_view key) {
  // The file lock is held just for this load, so the list may change while the feed is being
  // worked on. The work below uses a copy of the entry, and the list is read afresh at the end.
  const std::vector<PendingConflict> pending = load_pending_conflicts(entity_id);
  const auto at = std::ranges::find(pending, key, &PendingConflict::pair_key);
  if (at == pending.end()) return ConflictApplied{};
  const PendingConflict proposal = *at;
  const auto log = log::logger(kMemoryLogTarget);
  ConflictApplied applied;
  // The adds' operations are recorded before the feed is touched.
  const std::shared_ptr<BrainOps> ops = brain_ops();
  const BrainChange change{.kind = "memory_add", .items = proposal.adds};
  // Without adds there is nothing to prepare; the default-constructed expected holds a value, so
  // the error check below passes.
  auto prepared = proposal.adds.empty() ? std::expected<change_intents::Prepared, AppError>()
                                        : ops->prepare_change(entity_id, change);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // Points into proposal.adds, which is const and outlives this vector, so the pointers stay
  // valid.
  std::vector<const MemoryItem*> added;
  {
    auto feed = lock_memory_feed(entity_id);
    if (!feed) return std::unexpected(feed.error());
    if (auto snap = snapshot_before_write_in(fsutil::data_root(), entity_id, kFeedStore, "conflict");
        !snap) {
      log->warn("memory revision snapshot failed for {}: {}", entity_id, snap.error().message());
    }
    // If the old item was edited or deleted since the proposal, the removals are skipped, but the
    // adds still go in and the key is still settled.
    const bool in_scope = std::ranges::any_of(feed->items(), [&](const MemoryItem& item) {
      return item.id == proposal.old_id && item.text == proposal.old_text;
    });
    if (in_scope) {
      for (const std::string& id : proposal.removes) {
        if (id != proposal.old_id) {
          log->warn("Ignoring out-of-scope removal {} in conflict {}", id, proposal.pair_key);
          continue;
        }
        auto removed = feed->remove_item(id, "conflict");
        if (!removed) return std::unexpected(removed.error());
        applied.removed += *removed;
      }
    }
    for (const MemoryItem& item : proposal.adds) {
      // A row the feed does not append is left out of both the count and the list, which decides
      // below how the change is sent.
      if (!feed->append_item_silent(item)) continue;
      added.push_back(&item);
      ++applied.added;
    }
  }
  // The prepared change covers all the adds, so it is published only when every one was stored:
  // with one of two stored, it would announce a row the feed did not take. With no adds both sizes
  // are 0 and nothing is published.
  if (added.size() == proposal.adds.size()) {
    if (!added.empty()) ops->publish_change(entity_id, change, std::move(*prepared));
  } else if (*prepared) {
    prepared->withdraw();  // the rows stored are sent, the others are not
  } else {
    for (const MemoryItem* item : added) ops->op_memory_add(entity_id, *item);
  }
  sync_vector_index(entity_id);
  // A failed link is ignored and does not keep the proposal pending.
  if (applied.removed > 0) {
    for (const MemoryItem& item : proposal.adds) {
      (void)brain_graph::add_edge(entity_id, proposal.old_id, item.id, brain_graph::kContradicts);
    }
  }
  // Only a failed save is an error here. If a dismissal took the entry meanwhile, the result is an
  // empty optional and the key is settled all the same.
  if (auto taken = take_pending_conflict(entity_id, key); !taken) {
    return std::unexpected(taken.error());
  }
  if (auto settled = settle_conflict(entity_id, key); !settled) {
    return std::unexpected(settled.error());
  }
  log->info("Applied memory conflict {} for {}: -{} +{}", proposal.pair_key, entity_id,
            applied.removed, applied.added);
  return applied;
}

// Sends counts in place of the item texts; pair_key identifies the full entry in the pending list.
void emit_conflict_proposed(const PendingConflict& proposal) {
  nlohmann::json payload = nlohmann::json::object();
  payload["adds"] = proposal.adds.size();
  payload["client_id"] = proposal.client_id;
  payload["kind"] = proposal.kind;
  payload["pair_key"] = proposal.pair_key;
  payload["proposed_at"] = proposal.proposed_at;
  payload["removes"] = proposal.removes.size();
  (void)emit_brain_event("memory-conflict-proposed", payload);
}

}  // namespace zorv::memory
