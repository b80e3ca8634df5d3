/*
 * Creates workflow nodes on a project's board and edits the ones already there. Both handlers work
 * on a loaded copy of the board and save it as their last step before building the result, so an
 * error thrown earlier leaves the stored board as it was. Creation picks a size, a position and a
 * stacking order, then fills in the fields that belong to the node's kind. Updating changes the
 * found item in place and checks the merged parameters against the resulting model before saving.
 */
#include "node_graph/node_tools.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "board/placement.hpp"
#include "core/error.hpp"
#include "core/text_caps.hpp"
#include "node_graph/node_graph.hpp"
#include "tools/agent_engines.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::node_graph {

namespace {

using Json = nlohmann::json;
using first_party_mcp::arg_str;

// Passed to both placement calls, so automatic and requested positions use the same spacing.
constexpr float kNodeGap = 24;
// Agent-written texts are bounded: titles are short, prompts and notes are long but not
// unbounded, so one call cannot swell the board document without limit.
constexpr std::size_t kLabelCap = 240;
constexpr std::size_t kTextCap = text_caps::kWrittenTextBytes;

constexpr std::array<std::string_view, 4> kKinds = {"generation", "transform", "input", "output"};

struct NodeSize {
  float w, h;
};

// The last return serves "output". The caller has already checked the kind against kKinds, so a
// kind added there without a branch here would silently get the output size.
NodeSize default_size(std::string_view kind) {
  if (kind == "generation") return {264, 196};
  if (kind == "transform") return {240, 128};
  if (kind == "input") return {224, 148};
  return {244, 176};
}

// The second spelling is read only when the first yields nothing, so when both are given the first
// one wins.
std::optional<std::string> arg_either(const Json& args, std::string_view first, std::string_view second) {
  if (auto v = arg_str(args, first)) return v;
  return arg_str(args, second);
}

// The cap counts bytes, not characters, so text outside ASCII reaches it sooner. A label of
// exactly 240 bytes passes and one of 241 is refused.
std::optional<std::string> arg_capped(const Json& args, std::string_view key, std::size_t cap) {
  auto v = arg_str(args, key);
  if (v && v->size() > cap) throw AppError::client(400, fmt::format("{} exceeds the {}-byte cap.", key, cap));
  return v;
}

// Only a JSON number: decimal text is not a coordinate here.
std::optional<float> arg_number(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<float>();
}

void check_io_type(std::string_view key, const std::string& value) {
  if (value != "image" && value != "text")
    throw AppError::client(400, fmt::format("{} must be image | text (got \"{}\").", key, value));
}

Json port_ids(const std::vector<types::PortSpec>& ports) {
  Json out = Json::array();
  for (const auto& p : ports) out.push_back(std::string(p.id));
  return out;
}

// The reference points into the node or to a shared null value. Copy it before replacing
// node.params, as the update handler does.
const Json& params_of(const types::BoardNodeData& node) {
  static const Json kNull;
  return node.params ? node.params->value() : kNull;
}

}  // namespace

Json h_create_board_node(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  auto kind = arg_str(args, "nodeKind");
  if (!kind) kind = arg_str(args, "node_kind");
  if (!kind) kind = arg_str(args, "kind");
  if (!kind)
    throw AppError::client(400, "create_board_node requires nodeKind (generation | transform | input | output).");
  if (std::find(kKinds.begin(), kKinds.end(), *kind) == kKinds.end())
    throw AppError::client(400, fmt::format("nodeKind must be one of {} (got \"{}\").",
                                            "generation, transform, input, output", *kind));
  std::string io_type = "image";
  if (*kind == "input") {
    io_type = arg_either(args, "inputType", "input_type").value_or("image");
    check_io_type("inputType", io_type);
  } else if (*kind == "output") {
    io_type = arg_either(args, "ioType", "io_type").value_or("image");
    check_io_type("ioType", io_type);
  }
  const auto label = arg_capped(args, "label", kLabelCap);
  const bool text_input = *kind == "input" && io_type == "text";
  // Prompt and text are read only for the kinds that use them. On other kinds they are ignored,
  // even when they are over the cap.
  const auto prompt = *kind == "generation" ? arg_capped(args, "prompt", kTextCap) : std::nullopt;
  const auto text = text_input ? arg_capped(args, "text", kTextCap) : std::nullopt;

  board::Board board = board::load_board(project_id);
  const NodeSize size = default_size(*kind);
  std::int32_t z = 1;
  if (!board.items.empty()) {
    // Starting from the first item instead of 0 keeps boards with only negative values right:
    // items at -5 and -2 put the new node at -1. An empty board starts at 1.
    std::int32_t top = board.items.front().z;
    for (const auto& item : board.items) top = std::max(top, item.z);
    z = top + 1;
  }
  board::Point at = board::place_free(board.items, size.w, size.h, kNodeGap);
  const auto x = arg_number(args, "x");
  const auto y = arg_number(args, "y");
  // The free spot is computed first because it supplies a missing coordinate: with only x = 500
  // given, the search starts at 500 and the y of the free spot.
  if (x || y) at = board::place_near(board.items, x.value_or(at.x), y.value_or(at.y), size.w, size.h, kNodeGap);

  types::BoardNodeData node{.nodeKind = *kind, .label = label, .state = "idle"};
  if (*kind == "generation") {
    // The model has to be settled before the params are checked, since the check depends on which
    // engine the node uses.
    node.model = first_party_mcp::resolve_agent_engine(arg_either(args, "model", "engine"), std::nullopt);
    node.prompt = prompt.value_or("");
  }
  if (*kind == "generation" || *kind == "transform") {
    Json params = Json::object();
    // Absent params are stored as an empty object. An explicit null passes validation, and the
    // null test below keeps a null value off the node.
    if (args.is_object() && args.contains("params")) params = args["params"];
    validate_board_node_params(*kind, node.model, params);
    first_party_mcp::strip_external_provider_opt_in(params);
    if (!params.is_null()) node.params = types::FreeJson(std::move(params));
  }
  if (*kind == "transform") node.transformId = arg_either(args, "transformId", "transform_id");
  if (*kind == "input") node.inputType = io_type;
  if (*kind == "output") node.ioType = io_type;

  std::string note = "Wire it with add_board_edge; run it with run_board_node.";
  if (text_input) {
    note = text ? "Text saved on the Board. No wiring or run is needed to display it."
                : "Empty text input saved on the Board. Add its text with update_board_node or "
                  "set_text_content to finish the note. No wiring or run is needed to display text.";
  }
  // The ports depend on the node's final fields and must be worked out before the node is moved
  // into the item.
  const types::NodePorts ports = types::port_specs(node);
  types::BoardItem item{.id = first_party_mcp::new_shot_id(),
                        .kind = "node",
                        .x = at.x,
                        .y = at.y,
                        .w = size.w,
                        .h = size.h,
                        .z = z,
                        .node = std::move(node)};
  if (text_input) item.text = text.value_or("");
  // Copied because the item is moved into the board before the result is built.
  const std::string node_id = item.id;
  board.items.push_back(std::move(item));
  board::save_board(project_id, board);

  Json out = Json::object();
  out["fileId"] = project_id;
  out["nodeId"] = node_id;
  out["nodeKind"] = *kind;
  out["ports"] = {{"inputs", port_ids(ports.inputs)}, {"outputs", port_ids(ports.outputs)}};
  out["note"] = note;
  return out;
}

// Fields are applied one after another to the loaded board, so a later error may follow changes in
// memory. Those are dropped with the local board, because only the save at the end makes them
// last.
Json h_update_board_node(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const auto node_id = arg_either(args, "nodeId", "node_id");
  if (!node_id) throw AppError::client(400, "update_board_node requires nodeId.");
  board::Board board = board::load_board(project_id);
  // This reference points into board.items, so nothing may be added to or removed from that vector
  // while it is in use.
  types::BoardItem& item = find_node_item(board.items, *node_id);
  types::BoardNodeData& node = *item.node;

  const Json* given_params = nullptr;
  if (args.is_object() && args.contains("params")) {
    if (node.nodeKind != "generation" && node.nodeKind != "transform")
      throw AppError::client(400, "Input and output nodes do not accept params. Use text to edit a note, or "
                                  "move_nodes with numeric x/y positions to move it. Nothing was changed.");
    given_params = &args["params"];
    // Unlike creation, an explicit null is refused here, so it cannot serve to clear the stored
    // params.
    if (!given_params->is_object()) throw AppError::client(400, "params must be a JSON object. Nothing was changed.");
  }
  Json changed = Json::array();
  if (auto v = arg_capped(args, "label", kLabelCap)) {
    node.label = *v;
    changed.push_back("label");
  }
  if (auto v = arg_capped(args, "prompt", kTextCap)) {
    node.prompt = *v;
    changed.push_back("prompt");
  }
  const auto model = arg_either(args, "model", "engine");
  if (model) {
    first_party_mcp::refuse_blocked(*model);
    node.model = *model;
    changed.push_back("model");
  }
  if (auto v = arg_either(args, "transformId", "transform_id")) {
    node.transformId = *v;
    changed.push_back("transformId");
  }
  if (auto v = arg_either(args, "inputType", "input_type")) {
    check_io_type("inputType", *v);
    node.inputType = *v;
    changed.push_back("inputType");
  }
  if (auto v = arg_either(args, "ioType", "io_type")) {
    check_io_type("ioType", *v);
    node.ioType = *v;
    changed.push_back("ioType");
  }
  // The merge works on a copy, which goes back to the node only when params or a model were given.
  Json params = params_of(node);
  if (given_params) {
    if (given_params->contains(first_party_mcp::kExternalOptInKey))
      throw AppError::client(400, fmt::format("params key \"{}\" is reserved for Zorv's provider-consent boundary.",
                                              first_party_mcp::kExternalOptInKey));
    if (!params.is_object()) params = Json::object();
    // The merge is shallow: stored {"a":1,"b":{"x":1}} with given {"b":{"y":2}} becomes
    // {"a":1,"b":{"y":2}}. A given null is stored as null and does not remove the key.
    for (const auto& [key, value] : given_params->items()) params[key] = value;
    changed.push_back("params");
  }
  // The caller's params cannot contain the reserved key at this point, so this concerns stored
  // params: an opt-in saved under the previous model must not carry over to the new one.
  if (model) first_party_mcp::strip_external_provider_opt_in(params);
  if ((given_params || model) && !params.is_null()) node.params = types::FreeJson(params);
  if (auto v = arg_capped(args, "text", kTextCap)) {
    item.text = *v;
    changed.push_back("text");
  }
  if (changed.empty())
    throw AppError::client(400, "update_board_node changes nothing unless you pass label, prompt, model, params, "
                                "transformId, inputType, ioType and/or text.");
  // Checks the merged result, not just what was passed. Switching a node that has stored "steps"
  // to a "zorv:" model fails here even when the call gives no params.
  if (node.params) validate_board_node_params(node.nodeKind, node.model, params_of(node));
  board::save_board(project_id, board);
  Json out = Json::object();
  out["fileId"] = project_id;
  out["nodeId"] = *node_id;
  out["changed"] = std::move(changed);
  return out;
}

}  // namespace zorv::node_graph
