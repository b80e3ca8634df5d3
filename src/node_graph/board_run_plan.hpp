#pragma once
// zorv::node_graph board run planning: which workflow nodes a run of one node renders, in which
// order, and what each receives from the nodes before it (plan_board_run); and the saved
// template or registry workflow that the run's nodes came from (run_provenance). Planning reads
// only the board value it is given and writes nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/board_records.hpp"

namespace zorv::node_graph {

inline constexpr std::string_view kBoardRunCycle =
    "The workflow graph contains a cycle - the board data is corrupted.";

// One wired input of a step: an edge that enters the step's node from another plan node.
struct RunInput {
  std::string port;       // the edge's to_port
  std::string port_type;  // type of the source port ("image", "text", "params"); "image" if unknown
  std::string from;       // the source node's id
  bool operator==(const RunInput&) const = default;
};

struct BoardRunStep {
  types::BoardItem item;         // the node as it stood on the board when planned
  std::vector<RunInput> inputs;  // in the order of the board's edges
};

// The plan for running node `node_id` of `board`: every workflow node upstream of it (through
// edges of any items, plain images and notes included) and the node itself, in dependency order;
// among nodes that are ready together the smallest id in byte order runs first. Throws the
// find_node_item error for a missing or non-node target, and a Stream AppError with
// kBoardRunCycle when the plan's edges form a cycle (a self-loop included).
std::vector<BoardRunStep> plan_board_run(const types::Board& board, std::string_view node_id);

struct RunProvenance {
  std::optional<std::string> template_ref;
  std::optional<std::string> template_name;
  bool operator==(const RunProvenance&) const = default;
};

// Name lookups behind run_provenance: the project's saved template name by template id, and the
// title of the registry workflow by id. A lookup answers nothing for no match and must not throw.
struct ProvenanceLookups {
  std::function<std::optional<std::string>(std::string_view template_id)> template_name;
  std::function<std::optional<std::string>(std::string_view workflow_id)> workflow_title;
};

// The provenance of the last step (from the end) whose params are an object holding a string
// "templateRef" (name from "templateName" when a string, else the lookup) or, failing that, a
// string "workflowRef" (name from the registry lookup). Never fails.
RunProvenance run_provenance(const std::vector<BoardRunStep>& steps, const ProvenanceLookups& lookups);

// The same over the project's template store and the embedded registry; a listing or registry
// error gives no name. Reads the template store file.
RunProvenance run_provenance(std::string_view project_id, const std::vector<BoardRunStep>& steps);

}  // namespace zorv::node_graph
