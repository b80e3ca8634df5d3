#pragma once
// The node reads of the design and canvas servers: one node (get_node_info), a group's members or
// the whole board (get_children), the board's summary (get_tree_summary), a search by text, kind
// and group (find_nodes) and a batch by ids and patterns (batch_get, at most 200). A node is a
// board item in its complete JSON form. Each call resolves the project and reads the board
// afresh; nothing is written and no lock is taken here. Handlers throw AppError; any thread.

#include <cstddef>

#include <nlohmann/json_fwd.hpp>

#include "tools/dispatch.hpp"

namespace zorv::canvas_tools {

inline constexpr std::size_t kBatchGetCap = 200;

nlohmann::json h_get_node_info(const nlohmann::json& args);
nlohmann::json h_get_children(const nlohmann::json& args);
nlohmann::json h_get_tree_summary(const nlohmann::json& args);
nlohmann::json h_find_nodes(const nlohmann::json& args);
nlohmann::json h_batch_get(const nlohmann::json& args);

void add_node_read_handlers(first_party_mcp::HandlerFamilyTable& table);

}  // namespace zorv::canvas_tools
