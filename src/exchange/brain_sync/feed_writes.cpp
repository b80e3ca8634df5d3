/*
 * Rewrites an entity's memory feed and reads and saves its profile under a data root the caller
 * names. A feed rewrite is a merge: under the entity's feed lock the file is read again, compared
 * with what the caller saw earlier, and saved only after the rows that leave it are logged. The
 * profile functions form a plain load and save pair and rely on the caller's locking between the
 * two.
 */
#include "brain_sync/feed_writes.hpp"

#include "brain_sync/internal/files.hpp"

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "json/json.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "registry/brain_entities.hpp"
#include "store/fsutil.hpp"

namespace zorv::brain_sync {

namespace fs = std::filesystem;
using internal::create_dirs;
using types::MemoryItem;

namespace {

// `mu` guards only the map; the feed itself is guarded by the mutex handed out, which is locked
// after `mu` is released.
struct OtherRootLocks {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<memory::EntityMutex>> locks;
};

OtherRootLocks& other_root_locks() {
  static OtherRootLocks locks;
  return locks;
}

}  // namespace

std::shared_ptr<memory::EntityMutex> feed_disk_lock_in(const fs::path& root,
                                                       std::string_view entity_id) {
  if (fsutil::same_path(root, fsutil::data_root())) return memory::feed_disk_lock(entity_id);
  OtherRootLocks& map = other_root_locks();
  std::lock_guard lock(map.mu);
  // Normalising makes spellings such as "a/./b" and "a/b" share one lock. A new entry starts as a
  // null pointer and is filled before `mu` is released.
  auto [it, inserted] = map.locks.try_emplace(
      std::pair(root.lexically_normal().string(), std::string(entity_id)));
  if (inserted) it->second = std::make_shared<memory::EntityMutex>();
  return it->second;
}

std::expected<void, AppError> write_feed_in(const fs::path& root, std::string_view entity_id,
                                            const std::unordered_set<std::string>& previous_ids,
                                            const std::vector<MemoryItem>& wanted) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return safe;
  // Declared before the guard so that the mutex outlives its unlocking.
  const std::shared_ptr<memory::EntityMutex> feed_lock = feed_disk_lock_in(root, entity_id);
  std::lock_guard held(*feed_lock);

  const fs::path path = memory::memory_feed_path_in(root, entity_id);
  if (auto made = create_dirs(path.parent_path()); !made) return made;
  auto current = memory::read_memory_feed_at(path);
  // Going on after a failed read would replace rows that were never compared or logged.
  if (!current) return std::unexpected(std::move(current.error()));

  // Ids are viewed in `wanted` and `current`, which outlive the sets; no row is copied.
  std::unordered_set<std::string_view> desired_ids;
  desired_ids.reserve(wanted.size() + current->size());
  for (const MemoryItem& item : wanted) desired_ids.insert(item.id);
  // With previous {a, b}, wanted {a, c} and a file of a, b, d: a and b are skipped, d is kept, b
  // is then logged as removed, and the feed becomes a, c, d. An id missing from `previous_ids`
  // counts as appended, so a row the caller meant to drop would survive.
  std::vector<const MemoryItem*> appended_meanwhile;
  for (const MemoryItem& item : *current) {
    if (previous_ids.contains(item.id)) continue;
    if (desired_ids.insert(item.id).second) appended_meanwhile.push_back(&item);
  }
  std::vector<MemoryItem> removed;
  for (const MemoryItem& item : *current)
    if (!desired_ids.contains(item.id)) removed.push_back(item);
  if (auto logged = memory::record_removed_memories_in(root, entity_id, removed, kRemoteOpReason);
      !logged)
    return logged;

  std::vector<const MemoryItem*> rows;
  rows.reserve(wanted.size() + appended_meanwhile.size());
  for (const MemoryItem& item : wanted) rows.push_back(&item);
  rows.insert(rows.end(), appended_meanwhile.begin(), appended_meanwhile.end());
  std::string text;
  std::vector<std::size_t> line_ends;
  line_ends.reserve(rows.size());
  for (const MemoryItem* item : rows) {
    text += json::to_compact(*item);
    text += '\n';
    // The offset just past row i, so dropping the first n rows cuts line_ends[n - 1] bytes.
    line_ends.push_back(text.size());
  }
  // The feed store's cap: past it the oldest rows leave (logged as removed), as an append would
  // trim them.
  if (text.size() > memory::kFeedCapBytes) {
    // Rows of 40, 30 and 50 bytes end at 40, 70 and 120; with a trim size of 90, dropping one
    // leaves 80 and the loop stops at first = 1. Age goes by position, so wanted rows leave before
    // those appended meanwhile.
    std::size_t first = 0;
    while (first < rows.size() && text.size() - (first == 0 ? 0 : line_ends[first - 1]) >
                                      memory::kFeedTrimBytes)
      ++first;
    std::vector<MemoryItem> trimmed;
    trimmed.reserve(first);
    for (std::size_t i = 0; i < first; ++i) trimmed.push_back(*rows[i]);
    if (auto logged =
            memory::record_removed_memories_in(root, entity_id, trimmed, memory::kFeedCapReason);
        !logged)
      return logged;
    text.erase(0, first == 0 ? 0 : line_ends[first - 1]);
  }
  return fsutil::save_with_backup(path, text);
}

fs::path profile_path_in(const fs::path& root, std::string_view entity_id) {
  return memory::client_dir_in(root, entity_id) / std::string(memory::kProfileFile);
}

std::expected<types::ClientProfile, AppError> load_profile_in_fallible(const fs::path& root,
                                                                       std::string_view entity_id) {
  auto loaded = fsutil::load_present_or_err(profile_path_in(root, entity_id), &internal::parse_record<types::ClientProfile>);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Only a missing file becomes an empty profile; a read error is returned above, so a caller
  // cannot mistake it for one and save over the facts. The migration changes the returned copy,
  // not the file.
  types::ClientProfile profile = *loaded ? std::move(**loaded) : types::ClientProfile{};
  profile.migrate_versioned_facts();
  return profile;
}

std::expected<void, AppError> save_profile_in(const fs::path& root, std::string_view entity_id,
                                              const types::ClientProfile& profile) {
  if (auto made = create_dirs(memory::client_dir_in(root, entity_id)); !made) return made;
  return fsutil::save_with_backup(profile_path_in(root, entity_id), json::to_pretty(profile));
}

std::optional<std::string> resolve_entity_org(std::string_view entity_id) {
  return registry::resolve_entity_org(entity_id);
}

}  // namespace zorv::brain_sync
