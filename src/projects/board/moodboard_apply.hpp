#pragma once
// zorv::board native moodboard apply: lays out one built-in layout (moodboard_templates) on a
// project's board as ordinary editable items in one new group, in a single locked board mutation
// that is all or nothing. A call is idempotent through its instance id: an identical repeat finds
// the instance again (its frame and group) and writes nothing. Photos are copied into the photo
// slots, never moved. Inside a sub-agent's region the moodboard is placed, and shrunk if needed,
// within that region.
//
// Errors are AppError client errors (400, 409) with texts for the model, or the board store's own
// errors; every failure leaves the board as it was. Any thread.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "moodboard_templates/layout.hpp"
#include "moodboard_templates/region.hpp"
#include "types/board_records.hpp"

namespace zorv::board {

// What one apply did to the board.
struct MoodboardReceipt {
  std::string instance_id;
  std::string group_id;
  std::vector<std::string> item_ids;          // the frame, the slot items, the connectors
  std::vector<std::string> created_item_ids;  // item_ids on a fresh apply, empty on a replay
  moodboard_templates::Bounds bounds;
  std::size_t placeholder_count = 0;  // photo items of the moodboard without src
};

// The mutation of one apply on `board` (as loaded under the board lock). Changes the board only
// when it answers created items; a replay or a failure leaves it as it was.
[[nodiscard]] std::expected<MoodboardReceipt, AppError> apply_moodboard_to_board(
    types::Board& board, const moodboard_templates::Request& request,
    const moodboard_templates::Layout& layout, const moodboard_templates::WorkerRegion& region);

// organize_board's template mode: checks the arguments against the registry payload, then
// applies under mutate_board_with_snapshot, which saves only when items were created. Answers the
// result object (fileId, templateId, instanceId, groupId, itemIds, createdItemIds,
// updatedItemIds, bounds, version, updatedAt, placeholderCount, board, note).
[[nodiscard]] std::expected<nlohmann::json, AppError> apply_moodboard(
    std::string_view project_id, const nlohmann::json& arguments, const nlohmann::json& payload,
    const moodboard_templates::WorkerRegion& region);

}  // namespace zorv::board
