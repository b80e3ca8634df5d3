/*
 * Carries a compaction from proposal to outcome: the feed's condensable items and the model's
 * replacements become one stored proposal, which is later either dismissed, raising the cap, or
 * applied to the feed, resetting it. The helpers ending in _locked take no lock themselves and
 * rely on the caller holding the entity's brain_file_lock, so dismissal can run several of them
 * under one hold. The public functions take that lock per call, which is why applying, made of
 * several such calls, must not hold it around them.
 */
#include "memory/compaction.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "memory/brain_events.hpp"
#include "memory/brain_record.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/memory_text.hpp"
#include "memory/revisions.hpp"
#include "store/fsutil.hpp"
#include "store/fsutil_upkeep.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;
using types::MemoryItem;

namespace {

// A stored 80 is used as it is, while a stored 30, or the 0 of a missing key, gives 50.
std::uint64_t compaction_cap_locked(const fs::path& dir) {
  auto state = read_brain_record<CompactionState>(dir / kCompactionStateFile);
  return state && state->cap > kCompactionCapFloor ? state->cap : kCompactionCapFloor;
}

std::expected<void, AppError> set_compaction_cap_locked(const fs::path& dir, std::uint64_t cap) {
  return fsutil::write_atomic(dir / kCompactionStateFile,
                              json::to_compact(CompactionState{std::max(cap, kCompactionCapFloor)}));
}

std::expected<void, AppError> clear_compaction_locked(const fs::path& dir) {
  const fs::path path = dir / kCompactionPendingFile;
  std::error_code ec;
  // Looks at the entry itself rather than at a link's target, so a dangling symlink still counts
  // as present and is removed.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return {};
  // remove() answers false without an error when the file is already gone, and that counts as
  // success; only a set error code fails the call.
  if (!fs::remove(path, ec) && ec) return std::unexpected(AppError::from_error_code(ec));
  return fsutil::sync_parent_directory(path);
}

}  // namespace

std::uint64_t compaction_cap(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) return kCompactionCapFloor;
  std::lock_guard lock(*brain_file_lock(entity_id));
  return compaction_cap_locked(*dir);
}

std::expected<void, AppError> set_compaction_cap(std::string_view entity_id, std::uint64_t cap) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(dir.error());
  std::lock_guard lock(*brain_file_lock(entity_id));
  return set_compaction_cap_locked(*dir, cap);
}

// Items built by compaction_adds have a non-blank project and are given no source chat, so unless
// their kind is excluded here they count towards a later compaction and can be condensed again.
bool is_compactable(const MemoryItem& item) {
  if (text::to_ascii_lowercase(item.kind) == "identity") return false;
  if (item.kind == "approved" || item.kind == "rejected" || item.kind == "reference") return false;
  if (item.source_chat_id) return false;
  return !text::trim(item.project_id).empty();
}

std::size_t count_compactable(const std::vector<MemoryItem>& items) {
  return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), is_compactable));
}

std::optional<std::vector<MemoryItem>> compaction_adds(const std::vector<nlohmann::json>& values,
                                                       std::size_t compactable,
                                                       std::string_view entity_id,
                                                       std::string_view now) {
  std::vector<MemoryItem> adds;
  for (const nlohmann::json& value : values) {
    // A malformed entry is skipped on its own, so one bad value does not discard the rest of the
    // model's answer.
    if (!value.is_object()) continue;
    auto text = value.find("text");
    if (text == value.end() || !text->is_string()) continue;
    std::optional<std::string> kind;
    if (auto k = value.find("kind"); k != value.end() && k->is_string()) {
      kind = normalize_kind(k->get_ref<const std::string&>());
    }
    MemoryItem item;
    // The id is fixed here and saved with the proposal, so applying the same proposal a second
    // time presents the same ids instead of new ones.
    item.id = ids::uuid_v4();
    item.client_id = std::string(entity_id);
    item.project_id = std::string(kCompactedProject);
    item.kind = kind.value_or("notes");
    item.text = text->get<std::string>();
    item.created_at = std::string(now);
    adds.push_back(std::move(item));
  }
  // The division is integral: with 51 compactable items the limit is 25, so 24 adds pass and 25
  // are refused. Below 4 compactable items the limit is at most 1, so nothing can pass.
  if (adds.empty() || adds.size() >= compactable / 2) return std::nullopt;
  return adds;
}

PendingCompaction compaction_proposal(std::string_view entity_id,
                                      const std::vector<MemoryItem>& feed,
                                      std::vector<MemoryItem> adds, std::string proposed_at) {
  PendingCompaction proposal;
  proposal.client_id = std::string(entity_id);
  proposal.proposed_at = std::move(proposed_at);
  for (const MemoryItem& item : feed) {
    if (!is_compactable(item)) continue;
    // Recording ids ties the proposal to the items present now; items that join the feed later are
    // not in the list. With 60 compactable items all 60 ids are stored but only 8 texts are
    // previewed.
    proposal.removes.push_back(item.id);
    if (proposal.removed_preview.size() < kCompactionPreviewTexts) {
      proposal.removed_preview.push_back(item.text);
    }
  }
  proposal.adds = std::move(adds);
  return proposal;
}

std::optional<PendingCompaction> load_pending_compaction(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::nullopt;
  std::lock_guard lock(*brain_file_lock(entity_id));
  return read_brain_record<PendingCompaction>(*dir / kCompactionPendingFile);
}

std::expected<void, AppError> save_pending_compaction(std::string_view entity_id,
                                                      const PendingCompaction& proposal) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(dir.error());
  std::lock_guard lock(*brain_file_lock(entity_id));
  return fsutil::write_atomic(*dir / kCompactionPendingFile, json::to_compact(proposal));
}

std::expected<void, AppError> clear_pending_compaction(std::string_view entity_id) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(dir.error());
  std::lock_guard lock(*brain_file_lock(entity_id));
  return clear_compaction_locked(*dir);
}

std::expected<std::uint64_t, AppError> dismiss_pending_compaction(
    std::string_view entity_id, const std::vector<MemoryItem>& feed) {
  auto dir = client_dir(entity_id);
  if (!dir) return std::unexpected(dir.error());
  std::lock_guard lock(*brain_file_lock(entity_id));
  const std::uint64_t cap = compaction_cap_locked(*dir);
  if (!read_brain_record<PendingCompaction>(*dir / kCompactionPendingFile)) return cap;
  // Counts the feed the caller passed in, not the removes of the stored proposal, so items added
  // since the proposal also push the new cap up.
  const std::uint64_t count = count_compactable(feed);
  if (auto cleared = clear_compaction_locked(*dir); !cleared) return std::unexpected(cleared.error());
  // Taking the larger value keeps a dismissal from ever lowering the cap: 60 items under a cap of
  // 50 give 85, and 40 items under a cap of 85 give 110.
  const std::uint64_t next = std::max(count, cap) + kCompactionDismissStep;
  if (auto stored = set_compaction_cap_locked(*dir, next); !stored) return std::unexpected(stored.error());
  return next;
}

// Whatever emit_brain_event answers is dropped, so callers cannot tell from here whether the event
// went out.
void emit_compaction_proposed(const PendingCompaction& proposal) {
  nlohmann::json payload = nlohmann::json::object();
  payload["adds"] = proposal.adds.size();
  payload["client_id"] = proposal.client_id;
  payload["preview"] = proposal.removed_preview;
  payload["proposed_at"] = proposal.proposed_at;
  payload["removes"] = proposal.removes.size();
  (void)emit_brain_event("memory-compaction-proposed", payload);
}

std::expected<CompactionApplied, AppError> apply_pending_compaction(MemoryFeed&& held) {
  // Taking the feed into a local ends the caller's hold in this function: every early return below
  // releases it through the destructor.
  MemoryFeed feed = std::move(held);
  // A copy, because the id is still needed after the feed has been moved away and destroyed.
  const std::string entity_id = feed.client_id();
  const std::optional<PendingCompaction> pending = load_pending_compaction(entity_id);
  if (!pending) return CompactionApplied{};
  // Must come before the replacement, so that the snapshot holds the feed with the items about to
  // be dropped; if it fails, the feed is not written.
  if (auto snap = snapshot_before_write(entity_id, kFeedStore, kCompactionReason); !snap) {
    return std::unexpected(snap.error());
  }
  auto replaced = feed.replace_items_silent(pending->removes, pending->adds, kCompactionReason);
  if (!replaced) return std::unexpected(replaced.error());
  if (auto reset = set_compaction_cap(entity_id, kCompactionCapFloor); !reset) {
    return std::unexpected(reset.error());
  }
  // Comes last of the stored steps, because the pending file is what lets an interrupted run be
  // repeated. Clearing it before the feed write could lose the proposal without applying it.
  if (auto cleared = clear_pending_compaction(entity_id); !cleared) {
    return std::unexpected(cleared.error());
  }
  { MemoryFeed released = std::move(feed); }
  sync_vector_index(entity_id);
  // The counts are those the feed write reported, not the sizes of the proposal's lists, so a
  // repeated run does not report the same changes twice.
  const CompactionApplied applied{replaced->first, replaced->second};
  log::logger(kMemoryLogTarget)
      ->info("Applied compaction for client {}: -{} +{}", entity_id, applied.removed,
             applied.added);
  return applied;
}

}  // namespace zorv::memory
