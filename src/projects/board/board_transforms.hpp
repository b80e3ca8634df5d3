#pragma once
// zorv::board transforms: a transform node on a board runs one of six local operations on the
// board itself (restyle, grid, count, filter, rename, annotate) under board_write_lock and saves
// once, or, for any other transformId, reports itself as a prompt directive and writes nothing.
// Failures are client AppErrors raised before anything changes. Blocking; any thread but the
// event loop.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "board/board.hpp"
#include "types/free_json.hpp"

namespace zorv::board {

struct TransformMarker {
  std::string transformId;            // "" when the node has none
  std::string path;                   // "local" (the board is to be saved) or "directive"
  std::string summary;
  std::vector<std::string> affected;  // board order; left out of the JSON when empty
  std::optional<types::FreeJson> detail;
};

// Keys in field order; `affected` and `detail` left out when empty or absent.
nlohmann::ordered_json to_json(const TransformMarker& marker);

// Lock, load, apply, save (only for a "local" marker). The load's, the operation's and the save's
// errors (the 409 of a board saved by someone else meanwhile included) pass through unchanged.
TransformMarker run_local_transform(std::string_view project_id, std::string_view node_id,
                                    const std::vector<std::string>& upstream_ids);

// The node data of the first item with `node_id` when its nodeKind is "transform"; Client 400
// when that item is anything else, 404 when no item has the id.
const types::BoardNodeData& transform_node(const std::vector<BoardItem>& items, std::string_view node_id);

// The ids the node acts on, in board order: `itemIds` when it names any, else the upstream ids;
// the node itself and unknown ids left out. local.count and local.filter-select fall back to
// every other item when nothing is left.
std::vector<std::string> effective_targets(const std::vector<BoardItem>& items, const types::BoardNodeData& node,
                                           std::string_view node_id, const std::vector<std::string>& upstream_ids);

// Runs the node's operation on the board in memory, or answers the directive marker.
TransformMarker apply_local(Board& board, std::string_view node_id, const std::vector<std::string>& upstream_ids);

TransformMarker directive_marker(const std::optional<std::string>& transform_id);

// The six operations; each throws its Client 400 before changing anything.
TransformMarker style_apply(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                            const std::vector<std::string>& targets);
TransformMarker grid_arrange(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                             const std::vector<std::string>& targets);
TransformMarker count_measure(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                              const std::vector<std::string>& targets, std::string_view node_id);
TransformMarker filter_select(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                              const std::vector<std::string>& targets);
TransformMarker rename_targets(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                               const std::vector<std::string>& targets);
TransformMarker annotate_targets(std::vector<BoardItem>& items, const types::BoardNodeData& node,
                                 const std::vector<std::string>& targets);

}  // namespace zorv::board
