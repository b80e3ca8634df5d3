#pragma once
// The zorv-canvas tools that build the workflow graph on a project's board: create and update a
// node, add and delete a wire. Each handler takes the tool call's argument object, reads the
// board, saves it once when everything checked out, and returns the result object (keys sorted);
// failures are client AppErrors thrown before anything is written. Any thread but the event loop.

#include <nlohmann/json_fwd.hpp>

namespace zorv::node_graph {

nlohmann::json h_create_board_node(const nlohmann::json& args);
nlohmann::json h_update_board_node(const nlohmann::json& args);
nlohmann::json h_add_board_edge(const nlohmann::json& args);
nlohmann::json h_delete_board_edge(const nlohmann::json& args);

// Installs the NodeGraphStores family. Installing a family replaces its whole table, so every
// handler of the family is added here, never through a second install.
void install_node_graph_handlers();

}  // namespace zorv::node_graph
