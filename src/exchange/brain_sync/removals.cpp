/*
 * Manages the files that stand for memory removals not yet published, one per item, in the
 * entity's pending state directory. Admission adds the missing files, finishing hands them to the
 * reconcile, and withdrawal compares them with the feed to decide which to delete. The three share
 * no memory between calls: the files and the feed are the whole state, so the sequence can be
 * taken up again after a restart.
 */
#include "brain_sync/removals.hpp"

#include "brain_sync/internal/files.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "brain_sync/brain_op.hpp"
#include "brain_sync/state.hpp"
#include "memory/feed.hpp"
#include "memory_audit/memory_audit.hpp"
#include "store/fsutil.hpp"

namespace zorv::brain_sync {

namespace fs = std::filesystem;

std::expected<void, AppError> admit_memory_removals(std::string_view entity_id,
                                                    const std::vector<std::string>& item_ids) {
  require_no_brain_lock("admit_memory_removals");
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return safe;
  if (item_ids.empty()) return {};
  const fs::path root = fsutil::data_root();
  // Held from the listing to the last write, so that two callers cannot both find an id missing
  // and admit it twice.
  std::lock_guard held(state_mutex());
  auto existing = pending_removals_in(root, entity_id);
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::unordered_set<std::string> admitted;
  // The item id is read without a check, so each listed record must carry one.
  for (const auto& [path, removal] : *existing) admitted.insert(*removal.op.item_id);

  const fs::path dir = pending_state_dir_in(root, entity_id);
  for (const std::string& item_id : item_ids) {
    if (auto safe = fsutil::safe_segment(item_id); !safe) return safe;
    // The insert is test and mark in one. With b already pending, the ids a, b, a write a single
    // file, for a.
    if (!admitted.insert(item_id).second) continue;
    PendingBrainRemoval removal{BrainOp::make(kMemoryRemove), std::string(kMemoryRemovedSummary)};
    removal.op.item_id = item_id;
    removal.op.actor = memory_audit::local_actor();
    if (auto made = internal::create_dirs(dir); !made) return made;
    // The file is named after the operation, not the item, so duplicates are told apart only by
    // the ids collected above.
    const fs::path file = dir / (removal.op.op_id + std::string(kRemovalExtension));
    if (auto written = fsutil::write_atomic(file, json::to_compact(removal)); !written)
      return written;
    // Done before the caller may touch the feed: the order of record first and feed second
    // survives a crash only if the directory change is on disk as well.
    if (auto synced = fsutil::sync_parent_directory(dir); !synced) return synced;
  }
  return {};
}

std::expected<void, AppError> finish_memory_removals(std::string_view entity_id) {
  require_no_brain_lock("finish_memory_removals");
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return safe;
  const fs::path root = fsutil::data_root();
  std::lock_guard held(state_mutex());
  // Takes no ids: the reconcile covers whatever is pending for the entity, including records left
  // by an earlier run. Its resulting state is not needed here.
  auto state = reconcile_pending_state_in(root, entity_id);
  if (!state) return std::unexpected(std::move(state.error()));
  return {};
}

std::expected<void, AppError> withdraw_memory_removals(std::string_view entity_id,
                                                       const std::vector<std::string>& item_ids) {
  require_no_brain_lock("withdraw_memory_removals");
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return safe;
  if (item_ids.empty()) return {};
  const fs::path root = fsutil::data_root();
  std::lock_guard held(state_mutex());
  auto removals = pending_removals_in(root, entity_id);
  if (!removals) return std::unexpected(std::move(removals.error()));
  const std::unordered_set<std::string> withdrawn(item_ids.begin(), item_ids.end());
  // The feed is read only when a record of those ids waits.
  if (std::none_of(removals->begin(), removals->end(), [&](const auto& entry) {
        return withdrawn.contains(*entry.second.op.item_id);
      }))
    return {};

  // If the feed cannot be read, nobody can tell kept items from removed ones, so the error returns
  // with the records untouched.
  auto feed = memory::read_memory_feed_at(memory::memory_feed_path_in(root, entity_id));
  if (!feed) return std::unexpected(std::move(feed.error()));
  std::unordered_set<std::string> in_feed;
  for (const types::MemoryItem& item : *feed) in_feed.insert(item.id);
  for (const auto& [path, removal] : *removals) {
    // With a and b withdrawn and only a still in the feed, the record of a is deleted and that of
    // b stays.
    if (!withdrawn.contains(*removal.op.item_id) || !in_feed.contains(*removal.op.item_id)) continue;
    if (auto removed = fsutil::remove_file_durable(path); !removed) return removed;
  }
  return {};
}

}  // namespace zorv::brain_sync
