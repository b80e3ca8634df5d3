#pragma once
// zorv::brain_sync memory removals admitted before they happen: a durable "memory_remove" record
// is written before an item leaves the feed, and the reconcile publishes it once the item is gone,
// so that a crash between the feed change and its publication loses nothing. A caller admits,
// changes the feed, then finishes when something was removed, or withdraws when its feed change
// failed. All three work on the live data root and hold state_mutex for their whole work.
//
// Locks: call them with no brain lock held (state_mutex, the entity's feed lock, its
// brain_file_lock); in test builds they throw std::logic_error otherwise.
// Failure: AppError; an invalid existing record fails every admission of that entity.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::brain_sync {

// One record per item id not admitted yet (also across calls). An id that fails the path-segment
// check is its error at once; the records written for the ids before it remain. An empty list
// takes no lock and writes nothing.
[[nodiscard]] std::expected<void, AppError> admit_memory_removals(
    std::string_view entity_id, const std::vector<std::string>& item_ids);
// Reconciles the entity's journals at the live root.
[[nodiscard]] std::expected<void, AppError> finish_memory_removals(std::string_view entity_id);
// After a failed feed change: deletes the records of those ids whose item is still in the feed,
// so that other devices keep what this one kept. A record whose item is gone stays, to be
// published.
[[nodiscard]] std::expected<void, AppError> withdraw_memory_removals(
    std::string_view entity_id, const std::vector<std::string>& item_ids);

}  // namespace zorv::brain_sync
