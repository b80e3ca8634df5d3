/*
 * Answers a free-text query over an entity's memory feed by gathering the embedding hits and the
 * graph edges around the items and leaving the choice to the retrieval code. search_memory reads
 * the feed and hands it to select_memory, which takes the items, project and limits as parameters
 * and reads no feed itself.
 */
#include "clients/memory_search.hpp"

#include <optional>
#include <utility>

#include "core/text.hpp"
#include "memory/brain_graph.hpp"
#include "memory/brain_retrieval.hpp"
#include "memory/embedding_writes.hpp"
#include "memory/feed.hpp"

namespace zorv::clients {

brain_retrieval::Retrieved select_memory(std::string_view entity_id,
                                         const std::vector<types::MemoryItem>& items,
                                         std::string_view query,
                                         std::optional<std::string_view> project_id,
                                         const brain_retrieval::RetrievalLimits& limits) {
  // The hits' stored texts are not needed: the feed holds the items.
  std::vector<brain_retrieval::SemanticHit> hits;
  for (vectordb::SearchHit& hit : vectordb::semantic_search_blocking(entity_id, query, kSemanticHits))
    hits.emplace_back(std::move(hit.id), hit.score);
  brain_graph::IdSet ids;
  ids.reserve(items.size());
  // The edges are loaded for the whole entity, so this set tells the graph calls which ids the
  // given items have.
  for (const types::MemoryItem& item : items) ids.insert(item.id);
  const std::vector<brain_graph::BrainEdge> edges = brain_graph::load_edges(entity_id);
  return brain_retrieval::select_for_context_hops(items, query, hits, project_id, limits,
                                                  brain_graph::hops_among(edges, ids),
                                                  brain_graph::contradicted_ids(edges, ids));
}

std::expected<std::vector<types::MemoryItem>, AppError> search_memory(std::string_view entity_id,
                                                                      std::string_view query) {
  auto feed = memory::read_memory_feed(entity_id);
  if (!feed) return std::unexpected(std::move(feed.error()));
  // A query of white space returns the feed as it was read, without asking the index or the graph.
  if (text::trim(query).empty()) return std::move(*feed);
  brain_retrieval::Retrieved got = select_memory(
      entity_id, *feed, query, std::nullopt, brain_retrieval::RetrievalLimits::for_memory_search());
  std::vector<types::MemoryItem> out = std::move(got.pinned);
  // `got` is local and ends here, so its items are moved, not copied.
  out.insert(out.end(), std::make_move_iterator(got.selected.begin()),
             std::make_move_iterator(got.selected.end()));
  return out;
}

}  // namespace zorv::clients
