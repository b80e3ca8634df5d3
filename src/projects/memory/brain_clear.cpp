/*
 * Empties one entity's brain while keeping a trail of what was there. The file-level clear reads
 * the feed and the old profile first and writes them to the removal log and the audit row, then
 * moves or replaces files, so a failed record stops it with those files untouched. A local clear
 * wraps this between preparing and publishing a brain-sync operation, and withdraws the operation
 * when any step fails. The locks apply only when the given root is the current data root.
 */
#include "memory/brain_clear.hpp"

#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/ids.hpp"
#include "json/json.hpp"
#include "memory/brain_graph.hpp"
#include "memory/brain_ops.hpp"
#include "memory/distill_lock.hpp"
#include "memory/entity_files.hpp"
#include "memory/feed.hpp"
#include "memory/vectordb.hpp"
#include "memory_audit/memory_audit.hpp"
#include "store/fsutil.hpp"
#include "types/profile.hpp"
#include "usage/activity_log.hpp"
#include "workspace/neighbour_services.hpp"

namespace zorv::memory {

namespace fs = std::filesystem;

namespace {

// A mutex held only when the clear works on the current data root; another root's writers
// (the brain-sync apply) hold their own locks.
class HeldIf {
 public:
  HeldIf(bool take, std::shared_ptr<EntityMutex> mutex) {
    // The pointer is kept only when the lock was taken, so a non-null mutex_ means "held", and
    // release and the destructor need no separate flag.
    if (take) {
      mutex_ = std::move(mutex);
      mutex_->lock();
    }
  }
  ~HeldIf() { release(); }
  HeldIf(const HeldIf&) = delete;
  HeldIf& operator=(const HeldIf&) = delete;
  void release() {
    if (mutex_) mutex_->unlock();
    // Dropping the pointer makes a second release, such as the destructor's after an early one, do
    // nothing.
    mutex_.reset();
  }

 private:
  std::shared_ptr<EntityMutex> mutex_;
};

}  // namespace

std::expected<void, AppError> clear_brain_files_in(const fs::path& root,
                                                   std::string_view entity_id,
                                                   std::string_view reason,
                                                   std::optional<std::string_view> actor) {
  if (auto safe = fsutil::safe_segment(entity_id); !safe) return safe;
  const bool current_root = fsutil::same_path(root, fsutil::data_root_location());
  HeldIf barrier(current_root, feed_disk_lock(entity_id));

  // Must be read before the feed is moved aside below, since the removal log is built from these
  // items.
  const std::vector<types::MemoryItem> items =
      read_jsonl<types::MemoryItem>(memory_feed_path_in(root, entity_id));
  if (auto logged = record_removed_memories_in(root, entity_id, items, reason); !logged)
    return logged;

  const fs::path profile = client_dir_in(root, entity_id) / std::string(kProfileFile);
  std::optional<std::string> profile_text;
  std::optional<std::string> profile_hash;
  // A profile that cannot be read leaves both values empty and the clear goes on. The hash is
  // taken before the text is moved out.
  if (auto text = fsutil::read_file_bytes(profile)) {
    profile_hash = hash::sha256_hex(*text);
    profile_text = std::move(*text);
  }
  const bool remote = reason == kRemoteClearReason;
  auto audited = memory_audit::record_in(
      root, entity_id, "brain_clear",
      remote ? memory_audit::kOriginRemoteSync : memory_audit::kOriginLocal, actor, "*",
      profile_hash, profile_text,
      fmt::format("reason={}; items_receipted={}", reason, items.size()));
  if (!audited) return audited;

  if (auto moved = fsutil::remove_recoverable(memory_feed_path_in(root, entity_id), kFeedBackups);
      !moved)
    return moved;
  {
    // Taken inside the disk barrier; code needing both locks must keep this order or risk a
    // deadlock.
    HeldIf files(current_root, brain_file_lock(entity_id));
    if (auto saved = fsutil::save_with_backup(profile, json::to_pretty(types::ClientProfile{}));
        !saved)
      return saved;
  }
  // The feed is gone and the empty profile is saved, so feed writers need not wait for the index
  // and graph steps.
  barrier.release();

  if (auto removed = vectordb::remove_store_in(root, entity_id); !removed) return removed;
  return archive_graph_in(root, entity_id);
}

std::expected<void, AppError> clear_client_memory(std::string_view entity_id) {
  const std::string actor = memory_audit::local_actor();
  const std::shared_ptr<BrainOps> ops = brain_ops();
  const BrainChange change{.kind = "clear"};
  auto prepared = ops->prepare_change(entity_id, change);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto cleared = clear_brain_files_in(fsutil::data_root(), entity_id, kClearReason, actor);
      !cleared) {
    prepared->withdraw();
    return cleared;
  }

  if (auto registry = workspace::neighbours::load_registry()) {
    for (const types::Client& client : registry->clients) {
      if (client.id != entity_id) continue;
      if (client.org_id && !client.org_id->empty()) {
        (void)usage::events::append_inner(*client.org_id, "brain.cleared", "brain", entity_id,
                                          "Cleared the brain for " + client.name, std::nullopt);
      }
      break;
    }
  }

  // The random id gives repeated clears of one entity distinct breadcrumb keys.
  memory_audit::breadcrumb(fmt::format("clear-applied-local:{}:{}", entity_id, ids::uuid_v4()),
                           fmt::format("brain cleared (local, user-confirmed) for {}", entity_id));
  ops->publish_change(entity_id, change, std::move(*prepared));
  return {};
}

}  // namespace zorv::memory
