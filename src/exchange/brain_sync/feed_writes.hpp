#pragma once
// zorv::brain_sync feed and profile writes under an explicit data root (the apply of pulled
// operations writes where it is told, local commands write at the live root): the entity's
// memory-feed lock per root, a feed rewrite that keeps every row another writer appended since the
// caller read the feed, the profile read and write, and the workspace that owns a client or talent.
//
// Locks: write_feed_in holds the entity's feed lock (at the live root the one local feed writers
// take) from its read to its write. The profile functions take no lock: their callers hold
// state_mutex (and, in the apply, the entity's learning lock).
// Failure: AppError; nothing is written before the removed rows are recorded.
// Threads: any thread; everything blocks on file access.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "memory/distill_lock.hpp"
#include "types/memory_item.hpp"
#include "types/profile.hpp"

namespace zorv::brain_sync {

// Reason of the rows a remote operation removes, in memory-removed.jsonl.
inline constexpr std::string_view kRemoteOpReason = "remote-op";

// At the live data root the entity's memory::feed_disk_lock; at any other root a lock of a
// process-wide map keyed by (root, entity), made on first use and kept.
std::shared_ptr<memory::EntityMutex> feed_disk_lock_in(const std::filesystem::path& root,
                                                       std::string_view entity_id);

// Makes the feed `wanted`, followed by the rows of the file whose ids are neither among
// `previous_ids` (the feed as the caller read it) nor among the wanted ones (appended meanwhile,
// file order, each id once). Rows that leave the file are recorded as removed ("remote-op")
// first; a result past the feed store's cap keeps its newest rows within the trim size, the
// others recorded as removed ("feed-cap"); then the feed is saved with backups. The id check
// comes before any lock.
[[nodiscard]] std::expected<void, AppError> write_feed_in(
    const std::filesystem::path& root, std::string_view entity_id,
    const std::unordered_set<std::string>& previous_ids,
    const std::vector<types::MemoryItem>& wanted);

// root/clients/<entity>/profile.json. No check, no file access.
std::filesystem::path profile_path_in(const std::filesystem::path& root,
                                      std::string_view entity_id);
// A missing profile has no facts; a present one that neither it nor a backup parses is an error.
// Facts written before value histories are upgraded on reading.
[[nodiscard]] std::expected<types::ClientProfile, AppError> load_profile_in_fallible(
    const std::filesystem::path& root, std::string_view entity_id);
// Pretty (two spaces) with save_with_backup, the entity folder created first.
[[nodiscard]] std::expected<void, AppError> save_profile_in(const std::filesystem::path& root,
                                                            std::string_view entity_id,
                                                            const types::ClientProfile& profile);

// The workspace of the client or talent in the live registry (registry::resolve_entity_org):
// none for an unknown entity, one of no or an empty organisation, or a registry that does not
// read.
std::optional<std::string> resolve_entity_org(std::string_view entity_id);

}  // namespace zorv::brain_sync
