#pragma once
// zorv::vectordb: the embedding index of a brain entity ("vectordb.json" in its folder). Today
// only the two calls the feed store and the brain clear need: keeping the index to the feed's
// items, and removing the index with a brain.
//
// Threads: any thread. Failure: AppError (Io for file failures).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::vectordb {

inline constexpr std::string_view kStoreFile = "vectordb.json";

// Drops every index entry of the entity whose id is not among `feed_ids` (the ids of the
// entity's memory feed) and answers how many went. Until embeddings are stored no entry
// exists, so nothing is removed and nothing is written.
[[nodiscard]] std::expected<std::size_t, AppError> sync_store_to_feed(
    std::string_view entity_id, const std::vector<std::string>& feed_ids);

// Moves root/clients/<id>/vectordb.json aside as a recoverable backup (three kept). A missing
// file is success. The id must have passed the path-segment check.
[[nodiscard]] std::expected<void, AppError> remove_store_in(const std::filesystem::path& root,
                                                            std::string_view entity_id);

}  // namespace zorv::vectordb
