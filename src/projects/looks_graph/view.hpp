#pragma once
// zorv::looks_graph view: what the cut readers look into in a Looks graph document (the blocks
// on the canvas and the Looks that group them), read from the value that load() answers, and the
// lookup of a Look by what the user or the agent typed. Everything else in the document is the
// front end's and is not read here.
//
// Reading is tolerant, as the front end owns the layout: a member of the wrong type reads as
// absent, and neither reader throws. Values only; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zorv::looks_graph {

// The members of a block's `data` that the cut readers use.
struct NodeData {
  std::optional<std::string> asset;  // trimmed; absent when missing, not a string or blank
  std::optional<double> in_s;        // a JSON number of at least 0, else absent
  std::optional<double> out_s;
};

// One block of the canvas. Blocks whose `id` is not a string are left out: no reader can name
// them.
struct Node {
  std::string id;                  // as stored (ids are compared byte for byte)
  std::string kind = "unknown";    // a missing or non-string kind reads as "unknown"
  NodeData data;
};

// One Look. The texts are as stored; the lookup trims them.
struct Look {
  std::optional<std::string> id;
  std::optional<std::string> direction_id;
  std::optional<std::string> name;
  std::vector<std::string> node_ids;  // the string elements in order, untrimmed
};

struct GraphView {
  std::vector<Node> nodes;       // document order; empty without a `nodes` array
  std::vector<Look> selections;  // document order; empty without a `selections` array
};

// The view of a document (any JSON value; null, the never-saved document, reads as empty).
GraphView view(const nlohmann::ordered_json& graph);

// The first Look, in document order, that `requested` (trimmed) names: its trimmed `id` or
// trimmed `direction_id` equal to it, or its trimmed `name` equal to it ignoring ASCII case. The
// three are tried in that order on each Look before the next Look. Nothing for a blank request.
const Look* find_look(const GraphView& graph, std::string_view requested);

// The first block whose id equals `id` exactly, or nullptr.
const Node* find_node(const GraphView& graph, std::string_view id);

}  // namespace zorv::looks_graph
