// The wire tools and the installer of the NodeGraphStores family.

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board/board_edits.hpp"
#include "core/error.hpp"
#include "node_graph/board_run_tools.hpp"
#include "node_graph/design_tools.hpp"
#include "node_graph/node_graph.hpp"
#include "node_graph/node_tools.hpp"
#include "node_graph/run_technique.hpp"
#include "node_graph/workflow_tools.hpp"
#include "tools/agent_engines.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::node_graph {

namespace {

using Json = nlohmann::json;
using first_party_mcp::arg_str;

// Tries the `first` spelling, then `second`; an empty `second` means there is no other spelling.
// `name` is what the refusal shows, and its text is fixed to add_board_edge.
std::string required(const Json& args, std::string_view first, std::string_view second, std::string_view name) {
  auto v = arg_str(args, first);
  if (!v && !second.empty()) v = arg_str(args, second);
  if (!v) throw AppError::client(400, fmt::format("add_board_edge requires {}.", name));
  return *v;
}

// Feeds the port lists in the refusals below; a node without ports gives an empty string, so the
// message ends in "()".
std::string joined_ids(const std::vector<types::PortSpec>& ports) {
  std::string out;
  for (const auto& p : ports) {
    if (!out.empty()) out += ", ";
    out += p.id;
  }
  return out;
}

// The pointer leads into `ports`, so the caller must hold the vector in a variable for as long as
// it uses the result.
const types::PortSpec* find_port(const std::vector<types::PortSpec>& ports, std::string_view id) {
  for (const auto& p : ports)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace

// Refuses a bad wire before anything is written: the ends, the port directions and the port types
// are checked on a board loaded here, and only then does add_board_edge get the project id and the
// new edge.
Json h_add_board_edge(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::string from = required(args, "from", "", "from");
  const std::string from_port = required(args, "fromPort", "from_port", "fromPort");
  const std::string to = required(args, "to", "", "to");
  const std::string to_port = required(args, "toPort", "to_port", "toPort");
  {
    const board::Board board = board::load_board(project_id);
    // Both references point into `board` and end with this block. The dereferences of `node` below
    // rely on find_node_item answering items that carry node data.
    const auto& source = find_node_item(board.items, from);
    const auto& target = find_node_item(board.items, to);
    const auto outputs = types::port_specs(*source.node).outputs;
    // Only the outputs are searched, so naming one of the node's input ports as fromPort is
    // refused like an unknown id, with the valid ids listed.
    const auto* out_port = find_port(outputs, from_port);
    if (!out_port)
      throw AppError::client(400, fmt::format("\"{}\" is not an output port on node {} - the wire must start on an "
                                              "output port ({}).",
                                              from_port, from, joined_ids(outputs)));
    const auto inputs = types::port_specs(*target.node).inputs;
    const auto* in_port = find_port(inputs, to_port);
    if (!in_port)
      throw AppError::client(400, fmt::format("\"{}\" is not an input port on node {} - the wire must land on an "
                                              "input port ({}).",
                                              to_port, to, joined_ids(inputs)));
    // Types must be equal, with no conversion between them: a "text" output onto an "image" input
    // is a 400.
    if (out_port->port_type != in_port->port_type)
      throw AppError::client(400, fmt::format("Port types don't match ({} \u2192 {}).", out_port->port_type,
                                              in_port->port_type));
  }
  const types::BoardEdge edge{.id = first_party_mcp::new_shot_id(),
                              .from = from,
                              .from_port = from_port,
                              .to = to,
                              .to_port = to_port};
  const board::Board saved = board::add_board_edge(project_id, edge);
  Json out = Json::object();
  out["fileId"] = project_id;
  // Takes the last edge of the returned board as the new one, which holds while add_board_edge
  // leaves it in last place; the id made above serves when that board has no edges.
  out["edgeId"] = saved.edges.empty() ? edge.id : saved.edges.back().id;
  out["from"] = from;
  out["to"] = to;
  out["edgeCount"] = saved.edges.size();
  return out;
}

// The edge's ends are read before the delete, because the board returned afterwards can no longer
// tell them. They stay null in the answer when the edge is not found or the first load fails.
Json h_delete_board_edge(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  auto edge_id = arg_str(args, "edgeId");
  if (!edge_id) edge_id = arg_str(args, "edge_id");
  if (!edge_id) throw AppError::client(400, "delete_board_edge requires edgeId.");
  Json from = nullptr;
  Json to = nullptr;
  try {
    // An unknown id is not refused here; the loop just ends and delete_board_edge decides. The
    // catch covers AppError alone, so other exceptions leave the handler.
    for (const auto& e : board::load_board(project_id).edges) {
      if (e.id != *edge_id) continue;
      from = e.from;
      to = e.to;
      break;
    }
  } catch (const AppError&) {
    // The delete below loads the board again and reports its own failure.
  }
  const board::Board saved = board::delete_board_edge(project_id, *edge_id);
  Json out = Json::object();
  out["fileId"] = project_id;
  out["edgeId"] = *edge_id;
  out["from"] = std::move(from);
  out["to"] = std::move(to);
  out["remaining"] = saved.edges.size();
  return out;
}

// Maps handler names to functions of one common shape. Handlers that need just the arguments go
// through `wrap`; those that also need the account generation or the cancel token get an entry of
// their own.
void install_node_graph_handlers() {
  using first_party_mcp::HandlerInput;
  // The closure copies the function pointer, so it stays usable after this function returns.
  // Absent arguments reach the handler as an empty object, and an AppError it throws passes
  // through as an exception instead of filling the expected's error side.
  auto wrap = [](Json (*f)(const Json&)) -> first_party_mcp::ToolHandler {
    return [f](const HandlerInput& in) -> std::expected<Json, AppError> {
      static const Json kEmpty = Json::object();
      return f(in.arguments ? *in.arguments : kEmpty);
    };
  };
  first_party_mcp::HandlerFamilyTable table;
  table["h_create_board_node"] = wrap(&h_create_board_node);
  table["h_update_board_node"] = wrap(&h_update_board_node);
  table["h_add_board_edge"] = wrap(&h_add_board_edge);
  table["h_delete_board_edge"] = wrap(&h_delete_board_edge);
  table["h_cancel_board_render"] = wrap(&h_cancel_board_render);
  table["h_save_workflow_template"] = wrap(&h_save_workflow_template);
  table["h_list_workflow_runs"] = wrap(&h_list_workflow_runs);
  table["h_get_tokens"] = wrap(&h_get_tokens);
  table["h_set_tokens"] = wrap(&h_set_tokens);
  table["h_create_tokens"] = wrap(&h_create_tokens);
  table["h_get_variables"] = wrap(&h_get_variables);
  table["h_create_page"] = wrap(&h_create_page);
  table["h_create_artboard"] = wrap(&h_create_artboard);
  table["h_search_docs"] = wrap(&h_search_docs);
  table["h_get_font_family_info"] = wrap(&h_get_font_family_info);
  // Needs no wrapper, since it takes the HandlerInput itself and picks out arguments, generation
  // and token.
  table["h_run_technique"] = &run_technique_tool;
  // A call without an account generation runs as generation 0.
  table["h_run_board_node"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    static const Json kEmpty = Json::object();
    return h_run_board_node(in.arguments ? *in.arguments : kEmpty, in.expected_generation.value_or(0), in.cancel);
  };
  table["h_canvas_execute"] = [](const HandlerInput& in) -> std::expected<Json, AppError> {
    static const Json kEmpty = Json::object();
    return h_canvas_execute(in.arguments ? *in.arguments : kEmpty, in.cancel);
  };
  // The table is handed over whole and moved from, so every entry must be set before this call.
  first_party_mcp::install_handler_family(first_party_mcp::HandlerFamily::NodeGraphStores, std::move(table));
}

}  // namespace zorv::node_graph
