#pragma once
// zorv::memory absorption: where learned memory items enter an entity's feed, through a hook
// that the memory engine's absorption fills; until then the stand-in serves: it appends the
// items whose text the feed does not hold yet (compared trimmed), under an account write for
// the learning's generation, one feed-store append each (feed.hpp), and never recreates the
// folder of a deleted entity. (The consolidation that follows learning is consolidation.hpp.)
//
// Lock order: the caller of absorption holds the entity's distillation lock (absorption never
// takes it); the account write is taken inside, then each append holds the disk barrier.
// Any thread; blocks on file access.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "types/memory_item.hpp"

namespace zorv::memory {

struct LearningContext;

struct AbsorptionHook {
  // (credential, entity id, items, learning context).
  std::function<std::expected<void, AppError>(std::string_view, std::string_view,
                                              const std::vector<types::MemoryItem>&,
                                              const LearningContext&)>
      absorb_items;
};
// Replaces the hook; an empty member keeps the stand-in. Any thread.
void set_absorption_hook(AbsorptionHook hook);
AbsorptionHook absorption_hook();

// The absorption stand-in. Errors: the account boundary's refusal, Client 404 "Memory of <id>
// not found" when the entity's folder is gone, Io when the feed cannot be read or written, the
// path-segment error of the id.
[[nodiscard]] std::expected<void, AppError> absorb_items_standin(
    std::string_view entity_id, const std::vector<types::MemoryItem>& items,
    std::uint64_t generation);

// Appends to the entity's feed the items whose trimmed text neither the feed nor an earlier
// item of the list holds, each text cut to kMemoryTextChars characters first; answers how many
// were appended. The caller holds the entity's distillation lock and an account write and has
// checked that the entity's folder exists. Throws AppError (Io, the id check); items appended
// before a failure stay.
std::size_t append_new_memory_items(std::string_view entity_id,
                                    const std::vector<types::MemoryItem>& items);

}  // namespace zorv::memory
