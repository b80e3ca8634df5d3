#pragma once
// zorv::clients memory search: the free-text search of the brain screen over an entity's memory
// feed: the whole feed for a blank query, otherwise the retrieval's choice (keywords, the
// semantic hits of the entity's embedding index and one hop along its brain graph) under the
// search limits, pinned items first.
//
// Threads: any thread but the event loop (the semantic search blocks on its own thread). No lock:
// the stores are read as their writers leave them, whole.
// Failure: only the feed read (the id check, an unreadable feed); a missing or broken index or
// graph contributes nothing.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "memory/brain_retrieval.hpp"
#include "types/memory_item.hpp"

namespace zorv::clients {

// Entries asked of the embedding index, by the search and the brain block alike.
inline constexpr std::size_t kSemanticHits = 12;

// The retrieval's choice among `items` (the entity's feed) for `query`: the kSemanticHits best
// entries of the entity's index, one hop along its graph among the items, its contradicted ids
// demoted. Never fails: a missing index or graph gives no hits or edges.
brain_retrieval::Retrieved select_memory(std::string_view entity_id,
                                         const std::vector<types::MemoryItem>& items,
                                         std::string_view query,
                                         std::optional<std::string_view> project_id,
                                         const brain_retrieval::RetrievalLimits& limits);

[[nodiscard]] std::expected<std::vector<types::MemoryItem>, AppError> search_memory(
    std::string_view entity_id, std::string_view query);

}  // namespace zorv::clients
