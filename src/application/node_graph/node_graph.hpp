#pragma once
// zorv::node_graph: what the node, wire and run tools share about the workflow graph on a board:
// the lookup of a node by id, the board's items for the design tools, the parameter rule for
// nodes that render on a hosted engine and the directive text of a transform node. Ports come
// from types::port_specs. Nothing here writes the board.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "types/board_records.hpp"

namespace zorv::node_graph {

// The first item with `id` in board order. Throws a client AppError: 404 when no item has the id,
// 400 when that first item is not a workflow node (kind "node" with node data). The reference
// points into `items`.
const types::BoardItem& find_node_item(const std::vector<types::BoardItem>& items, std::string_view id);
types::BoardItem& find_node_item(std::vector<types::BoardItem>& items, std::string_view id);

// The project's board items in board order; load_board's errors pass through unchanged.
std::vector<types::BoardItem> load_board_items(std::string_view project_id);

// Throws a client AppError (400) when `params` is present but not an object, or when a
// "generation" node on a hosted engine ("zorv:…") carries keys other than count, num_images and
// num_outputs. A null `params` passes.
void validate_board_node_params(std::string_view node_kind, const std::optional<std::string>& model,
                                const nlohmann::json& params);

// "Apply transform: {title} ({settings})" of a transform node with a transformId; nothing for
// any other node.
std::optional<std::string> transform_directive(const types::BoardNodeData& node);

}  // namespace zorv::node_graph
