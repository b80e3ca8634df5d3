#pragma once
// zorv::memory recovery: the memories that left an entity's feed and can be put back, gathered
// from the removal log (and its rotated backups) and from the feed's own backups, and the
// restore of chosen ones. A memory is recoverable while some log row or backup holds it and no
// live item has its id, or its kind and text.
//
// Locks: recoverable_memories takes none (the files it reads are replaced atomically).
// restore_memories holds the entity's distillation lock through a MemoryFeed while it appends,
// and reconciles the profile after releasing it. Threads: any; both block on file access, and a
// restore may wait for a learning run (a pool task is declared long-running first).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "memory/feed.hpp"
#include "types/memory_item.hpp"

namespace zorv::memory {

inline constexpr std::size_t kRecoverableRows = 2000;
// The reason of rows found only in a feed backup.
inline constexpr std::string_view kBackupReason = "backup";
inline constexpr std::string_view kRecoveryLogTarget = "zorv_lib::clients";

// Newest first (removed_at compared as text; rows whose time is unknown last), one row per item
// id (a logged removal before a backup row), at most kRecoverableRows. Unreadable files give no
// rows and an unreadable feed counts as empty. Errors: only the entity folder's.
[[nodiscard]] std::expected<std::vector<RemovedMemory>, AppError> recoverable_memories(
    std::string_view entity_id);

// Puts back the recoverable items with these ids, newest first, each under a new id with every
// other field kept (a text over kMemoryTextChars cut), skipping an item whose kind and text are
// live (also from earlier in the call). Each is appended silently, then op_memory_add and
// spawn_reembed (with the account generation at the start). Then the profile is reconciled with
// them (a failure only logged). Nothing is read or locked for an empty list, and no lock is taken
// when no id is recoverable. Errors: recoverable_memories, lock_memory_feed, an append (the
// items put back before it stay).
[[nodiscard]] std::expected<std::vector<types::MemoryItem>, AppError> restore_memories(
    std::string_view entity_id, const std::vector<std::string>& ids);

}  // namespace zorv::memory
