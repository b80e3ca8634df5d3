/*
 * Locates an entity's graph and decision files, hands out one mutex per root and entity, and
 * clears both files under that mutex. Clearing takes snapshots first, while the contents still
 * exist, then removes each file recoverably. The lock table is process-wide, with its own mutex
 * held only for the lookup.
 */
#include "memory/brain_graph.hpp"

#include <map>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/revisions.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;

namespace {

// Entries are not erased, so a later call for the same key gets the mutex others may still hold.
struct GraphLocks {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<std::mutex>> locks;
};

GraphLocks& graph_locks() {
  static GraphLocks locks;
  return locks;
}

// A failed snapshot is logged and the clear goes ahead.
void snapshot_or_warn(const fs::path& root, std::string_view entity_id, MemoryStore store,
                      std::string_view what) {
  auto taken = snapshot_before_write_in(root, entity_id, store, "clear");
  if (!taken) {
    log::logger(kMemoryLogTarget)->warn("{} revision snapshot failed before clear for {}: {}", what,
                                  entity_id, taken.error().message());
  }
}

}  // namespace

fs::path graph_path_in(const fs::path& root, std::string_view entity_id) {
  return client_dir_in(root, entity_id) / std::string(kGraphFile);
}

fs::path decisions_path_in(const fs::path& root, std::string_view entity_id) {
  return client_dir_in(root, entity_id) / std::string(kDecisionsFile);
}

std::shared_ptr<std::mutex> graph_lock_in(const fs::path& root, std::string_view entity_id) {
  GraphLocks& all = graph_locks();
  std::lock_guard lock(all.mu);
  // Spellings of one folder must share a key: "data/x/../brain/" normalises to "data/brain/", and
  // dropping the empty filename gives "data/brain". This works on the text alone, so symbolic
  // links are not resolved.
  fs::path normal = root.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();
  auto key = std::pair(normal.string(), std::string(entity_id));
  auto& slot = all.locks[std::move(key)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// The caller must not already hold this entity's graph lock, since std::mutex is not recursive.
fsutil::Status archive_graph_in(const fs::path& root, std::string_view entity_id) {
  const std::shared_ptr<std::mutex> mutex = graph_lock_in(root, entity_id);
  std::lock_guard lock(*mutex);
  snapshot_or_warn(root, entity_id, kGraphStore, "graph");
  snapshot_or_warn(root, entity_id, kDecisionsStore, "decision");
  fsutil::Status graph = fsutil::remove_recoverable(graph_path_in(root, entity_id), kGraphBackups);
  fsutil::Status decisions =
      fsutil::remove_recoverable(decisions_path_in(root, entity_id), kGraphBackups);
  // Both removals have been tried by now; if both failed, the graph's error is the one returned.
  if (!graph) return graph;
  return decisions;
}

}  // namespace zorv::memory
