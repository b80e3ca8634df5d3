#pragma once
// zorv::node_graph technique graphs: a registry "workflow" artifact (a technique) found by what
// the agent calls it, its graph read, and its nodes and wires built as board items laid out in
// columns (inputs, hub, transforms, outputs) to the right of the board's content. Nothing here
// loads, saves or runs a board: run_technique appends what instantiate_graph returns and saves.
// Pure functions over their arguments and the embedded registry; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/registry.hpp"
#include "types/board_records.hpp"

namespace zorv::node_graph {

inline constexpr std::string_view kNoGraphNodes = "workflow artifact has no graph.nodes";

// One node of a technique's graph.
struct GraphNode {
  std::string id;                          // never empty
  std::string node_type;                   // "" when absent or not a string
  std::optional<std::string> label;        // "" counts as present
  std::optional<std::string> direction;    // config.direction
  std::optional<std::string> io_type;      // config.ioType
  std::optional<std::string> captured_id;  // config.capturedId
};

struct GraphEdge {
  std::string from;
  std::string to;
  std::string label;  // "" when missing or not a string
};

struct ParsedGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};

// One input node of the technique as placed on the board.
struct InstantiatedInput {
  std::string graph_id;
  std::string item_id;
  std::string data_type;  // "text" or "image"
  std::optional<std::string> label;
  std::optional<std::string> captured_id;
};

struct InstantiatedGraph {
  std::vector<types::BoardItem> items;  // one per graph node, in graph order
  std::vector<types::BoardEdge> wires;
  std::vector<std::string> targets;     // item ids of the output nodes
  std::vector<InstantiatedInput> inputs;
};

// The first "workflow" artifact, in `artifacts` order, whose id is the trimmed query, or
// "technique-" + the query, or whose title equals it ignoring ASCII case. Never fails.
const first_party_mcp::RegistryArtifact* find_technique(std::span<const first_party_mcp::RegistryArtifact> artifacts,
                                                        std::string_view query);
// The same over the embedded registry (whose first use may throw its Config AppError).
const first_party_mcp::RegistryArtifact* find_technique(std::string_view query);

// Throws Config kNoGraphNodes when `nodes` is not an array. Nodes without a non-empty string id
// and edges whose ends are not strings are skipped.
ParsedGraph parse_graph(const nlohmann::json& graph);

// How far right of the origin the laid-out graph reaches: the right end of its rightmost
// non-empty column (the output column at 640, or 930 behind transforms, plus its width 244).
float graph_span(const ParsedGraph& graph);

struct TechniqueOrigin {
  float x = 60;
  std::int32_t base_z = 0;
};

// Where a technique of `span` (graph_span) starts on a board holding `items`: 60 on an empty
// board; else the content's right edge + 80 (80 when only stale claim frames are there), at most
// 49920 and, so that the whole layout stays inside the board's bounds, at most 50000 - span;
// never below 60. base_z is the largest z of the items, 0 without items.
TechniqueOrigin technique_origin(std::span<const types::BoardItem> items, float span);

// The board items and wires of the graph: columns and sizes by node kind, node data, centre-line
// layout from y 60 and the wiring pass (first wire into a port wins; unwirable edges dropped).
// Throws parse_graph's Config error, or Client 400 "technique \"{id}\" declares an empty graph."
// when no node is usable.
InstantiatedGraph instantiate_graph(std::string_view technique_id, std::string_view technique_title,
                                    const nlohmann::json& graph, float origin_x, std::int32_t base_z);

}  // namespace zorv::node_graph
