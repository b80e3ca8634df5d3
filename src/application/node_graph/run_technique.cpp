/*
 * Copies a technique's workflow graph onto a project's board, fills in the caller's inputs, runs
 * it and reports the outcome for each planned node. Staging does the checks, the copy, the binding
 * and the run plan in memory. The board is saved only after staging and the run's preparation have
 * succeeded, and the walk starts after that save. Account write access is taken once for staging
 * and again for the save, and neither is held during the walk. A failed run therefore leaves the
 * new nodes on the board.
 */
#include "node_graph/run_technique.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "node_graph/board_run_walk.hpp"
#include "registry/assets.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "tools/dispatch.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"

namespace zorv::node_graph {

namespace {

using Json = nlohmann::json;

// The shortest decimal text that reads back as the same 64-bit float: 42 is "42", 2.5 is "2.5".
std::string shortest_number_text(double v) {
  // The shortest form of a double needs at most 24 characters, as in -2.2250738585072014e-308, so
  // the buffer always suffices and the error code needs no check.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A key may be the graph id, the label or the captured id. Only the label ignores ASCII case; the
// two ids must match exactly.
bool input_named(const InstantiatedInput& in, std::string_view key) {
  if (key == in.graph_id) return true;
  // Comparing lengths first spares the lowercase copies. It cannot lose a match, since ASCII case
  // folding keeps the length.
  if (in.label && key.size() == in.label->size() &&
      text::to_ascii_lowercase(key) == text::to_ascii_lowercase(*in.label))
    return true;
  return in.captured_id && key == *in.captured_id;
}

// The reference points into graph.items and holds only while that vector does not grow.
types::BoardItem& item_by_id(InstantiatedGraph& graph, std::string_view id) {
  for (auto& item : graph.items)
    if (item.id == id) return item;
  throw AppError::config(fmt::format("technique item {} went missing", id));  // instantiate_graph made it
}

// Turns a refused write into a thrown error. On success the caller owns the returned write and
// decides by its lifetime how long it lasts.
account_boundary::AccountWrite begin_technique_write(std::uint64_t expected_generation) {
  auto write = account_boundary::begin_write(expected_generation);
  if (!write) throw write.error();
  return std::move(*write);
}

constexpr std::string_view kTechniqueRunNote =
    "Execution is LOCAL and synchronous: the technique workflow was instantiated onto the board (input column → "
    "hub → outputs, like \"Insert workflow…\") and run with the board's own topo-run executor; the run is "
    "recorded in the file's run history (list_workflow_runs). No hosted render API and no webhooks are involved.";

// prompt_improve when present (a boolean, else not given), else promptImprove.
std::optional<bool> prompt_improve_arg(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  // Presence decides, not type: {"prompt_improve":"yes","promptImprove":true} gives no value,
  // because the first key is there but is not a boolean.
  const Json* v = args.contains("prompt_improve") ? &args["prompt_improve"]
                  : args.contains("promptImprove") ? &args["promptImprove"]
                                                   : nullptr;
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A technique copied onto the board and prepared to run; nothing of it is saved yet.
struct StagedTechnique {
  std::string project_id;
  std::string technique_id;
  std::string technique_title;
  InstantiatedGraph graph;
  std::vector<std::string> applied;
  types::Board board;  // the loaded board with the technique appended
  std::vector<BoardRunStep> steps;
};

// Every refusal in here comes before anything is stored. The order matters from the board load on:
// the origin needs the existing items, binding needs the instantiated graph, and the plan needs
// the board with both the new items and their wires.
StagedTechnique stage_technique(const Json& args) {
  StagedTechnique out;
  out.project_id = first_party_mcp::resolve_project(args);
  registry::require_active_org(registry::get_project(out.project_id));

  auto query = first_party_mcp::arg_str(args, "techniqueId");
  if (!query) query = first_party_mcp::arg_str(args, "technique_id");
  if (!query) throw AppError::client(400, "run_technique requires techniqueId.");
  if (auto mode = first_party_mcp::arg_str(args, "mode"); mode && *mode != "sync")
    throw AppError::client(400, fmt::format("mode \"{}\" needs the hosted render API; this build runs techniques "
                                            "locally and synchronously (omit mode or pass \"sync\").",
                                            *mode));
  if (first_party_mcp::arg_str(args, "callback_url") || first_party_mcp::arg_str(args, "callbackUrl"))
    throw AppError::client(400, "callback_url needs the hosted render API's webhooks; runs here are local and "
                                "synchronous — the result (and the file's run history) carries the outcome.");
  const first_party_mcp::RegistryArtifact* technique = find_technique(*query);
  if (!technique)
    throw AppError::client(404, fmt::format("No technique workflow \"{}\". Call search_techniques to browse the "
                                            "catalog (ids look like \"technique-<slug>\").",
                                            *query));
  if (!technique->graph)
    throw AppError::client(400, fmt::format("technique \"{}\" carries no graph to instantiate.", technique->id));
  out.technique_id = technique->id;
  out.technique_title = technique->title;

  out.board = board::load_board(out.project_id);
  const Json graph_value = technique->graph->value();
  // The graph is parsed once ahead of instantiation just to get its span, from which the position
  // and stacking base on the current board are derived.
  const TechniqueOrigin origin = technique_origin(out.board.items, graph_span(parse_graph(graph_value)));
  out.graph = instantiate_graph(out.technique_id, out.technique_title, graph_value, origin.x, origin.base_z);
  // The caller takes the first target without a check of its own, so an empty list must not get
  // past this point.
  if (out.graph.targets.empty())
    throw AppError::client(400, fmt::format("technique \"{}\" declares no output nodes — there is nothing to run "
                                            "toward.",
                                            out.technique_id));
  static const Json kNoInputs;
  // Inputs are bound before the items are copied to the board below. Bound later, the values would
  // reach only out.graph and be missing from the saved board and the plan.
  out.applied = bind_technique_inputs(args.is_object() && args.contains("inputs") ? args["inputs"] : kNoInputs,
                                      out.graph, out.technique_title, out.project_id);
  out.board.items.insert(out.board.items.end(), out.graph.items.begin(), out.graph.items.end());
  out.board.edges.insert(out.board.edges.end(), out.graph.wires.begin(), out.graph.wires.end());
  out.steps = plan_outputs(out.board, out.graph.targets);
  return out;
}

}  // namespace

// Reports the planned nodes in plan order, including those the run never reached. "done" becomes
// "ok" and "error" stays, while any other status, or no entry at all, becomes "skipped".
Json node_outcome_json(const std::vector<first_party_mcp::RunNode>& planned, const BoardRunOutcome& outcome) {
  Json out = Json::array();
  for (const auto& node : planned) {
    const BoardRunNodeEntry* last = nullptr;
    // The scan runs to the end on purpose, so the latest entry of a node counts: "done" followed
    // by "error" reports "error".
    for (const auto& entry : outcome.nodes)
      if (entry.node_id == node.node_id) last = &entry;
    const char* status = !last ? "skipped" : last->status == "error" ? "error" : last->status == "done" ? "ok" : "skipped";
    Json entry = Json::object();
    entry["kind"] = node.kind ? Json(*node.kind) : Json(nullptr);
    entry["label"] = node.label ? Json(*node.label) : Json(nullptr);
    entry["nodeId"] = node.node_id;
    entry["status"] = status;
    out.push_back(std::move(entry));
  }
  return out;
}

// For callers that have no run id of their own; it makes a fresh one and leaves the rest to the
// full version.
Json h_run_technique(const Json& args, std::uint64_t expected_generation) {
  return h_run_technique(args, expected_generation, "agent-" + ids::uuid_v4());
}

// Goes through staging, preparation, save and walk in that order. Errors up to the save pass
// through unchanged with the board not yet written, whereas an AppError from the walk is reworded
// because by then the nodes are on the board.
Json h_run_technique(const Json& args, std::uint64_t expected_generation, const std::string& run_id,
                     const CancelToken& cancel) {
  // Held in an optional so that it can be ended by hand before the second write begins.
  std::optional<account_boundary::AccountWrite> write = begin_technique_write(expected_generation);
  StagedTechnique staged = stage_technique(args);
  const AgentRunCtx ctx =
      make_agent_run_ctx(staged.graph.targets.front(), staged.steps,
                         first_party_mcp::arg_str(args, "agentName").value_or("run_technique"),
                         RunProvenance{staged.technique_id, staged.technique_title});
  // The stored settings, read strictly like every board run's: an unreadable settings file is
  // that error, never the defaults.
  PreparedBoardRun prepared = prepare_board_run(staged.project_id, staged.steps, prompt_improve_arg(args));
  // The settings have been read by now, so an error there has already ended the call before the
  // save. Releasing here keeps the first write from overlapping the one taken below.
  write.reset();
  {
    // Access was given up for a moment, so the generation and the project's organisation are
    // checked again right before the save. The braces end this write before the run, which may
    // take long.
    const account_boundary::AccountWrite again = begin_technique_write(expected_generation);
    registry::require_project_in_active_org(staged.project_id);
    board::save_board(staged.project_id, staged.board);
  }

  BoardRunOutcome outcome;
  try {
    outcome = run_agent_board_walk(run_id, std::move(prepared), ctx, expected_generation, cancel);
  } catch (const AppError& e) {
    // The wrapped error tells the caller that the nodes exist, so that a retry is not mistaken for
    // a clean start: calling again would instantiate a second copy.
    throw AppError::client(500, fmt::format("\"{}\" was instantiated onto the board ({} nodes) but the local run "
                                            "failed: {}. Run {} is in the file's run history (list_workflow_runs).",
                                            staged.technique_title, ctx.nodes.size(), e.message(),
                                            ctx.history_id));
  }

  Json images = Json::object();
  for (const auto& [node_id, names] : outcome.outputs) images[node_id] = names;
  Json transforms = Json::object();
  for (const auto& [node_id, marker] : outcome.transforms) transforms[node_id] = Json(board::to_json(marker));
  Json out = Json::object();
  out["fileId"] = staged.project_id;
  out["images"] = std::move(images);
  out["inputsApplied"] = staged.applied;
  out["nodes"] = node_outcome_json(ctx.nodes, outcome);
  out["note"] = kTechniqueRunNote;
  out["runId"] = run_id;
  out["targetNodeIds"] = staged.graph.targets;
  out["technique"] = staged.technique_title;
  out["techniqueId"] = staged.technique_id;
  out["transforms"] = std::move(transforms);
  return out;
}

// Adapts the dispatcher's input: missing arguments become an empty object, which staging refuses,
// and a missing generation is passed as 0.
Json run_technique_tool(const first_party_mcp::HandlerInput& in) {
  static const Json kEmpty = Json::object();
  return h_run_technique(in.arguments ? *in.arguments : kEmpty, in.expected_generation.value_or(0),
                         "agent-" + ids::uuid_v4(), in.cancel);
}

// Joins the plans of several outputs into one without repeating shared steps. Plans [in, hub, A]
// and [in, hub, B] give [in, hub, A, B]. Keeping the first occurrence means that a step placed
// after its sources in its own plan still follows them in the merged one.
std::vector<BoardRunStep> plan_outputs(const types::Board& board, const std::vector<std::string>& targets) {
  std::vector<BoardRunStep> merged;
  std::unordered_set<std::string> seen;
  for (const std::string& target : targets) {
    for (BoardRunStep& step : plan_board_run(board, target)) {
      // The id is recorded before the step is moved away on the next line.
      if (!seen.insert(step.item.id).second) continue;
      merged.push_back(std::move(step));
    }
  }
  return merged;
}

// Writes the caller's values into the graph's items and returns the names of the inputs that were
// set. Anything but an object, null included, binds nothing. On an error some items may already be
// filled, but the graph is still only in memory.
std::vector<std::string> bind_technique_inputs(const Json& inputs, InstantiatedGraph& graph,
                                               std::string_view technique_title, std::string_view project_id) {
  std::vector<std::string> applied;
  if (!inputs.is_object()) return applied;
  std::vector<std::string> keys;
  for (const auto& [key, value] : inputs.items()) keys.push_back(key);
  // The order shows in the result: two keys may name the same input, and the later one overwrites.
  // For a label "Photo", the keys "Photo" and "photo" both match, and "photo" wins because
  // capitals sort first.
  std::sort(keys.begin(), keys.end());  // byte order
  // Fetched at the first input that needs it and then reused, so a technique with text inputs
  // alone never lists the assets.
  std::optional<std::vector<types::AssetEntry>> assets;
  for (const std::string& key : keys) {
    const Json& value = inputs[key];
    auto input = std::find_if(graph.inputs.begin(), graph.inputs.end(),
                              [&](const InstantiatedInput& in) { return input_named(in, key); });
    if (input == graph.inputs.end()) {
      std::string names;
      for (const auto& in : graph.inputs) names += (names.empty() ? "" : ", ") + in.label.value_or(in.graph_id);
      throw AppError::client(400, fmt::format("\"{}\" is not an input of \"{}\" — valid inputs: {}. Nothing was written.",
                                              key, technique_title, names));
    }
    std::string text;
    // Numbers are accepted as their text, so 42 binds as "42". Booleans, null, arrays and objects
    // are refused.
    if (value.is_string()) {
      text = value.get<std::string>();
    } else if (value.is_number()) {
      text = shortest_number_text(value.get<double>());
    } else {
      throw AppError::client(
          400, fmt::format("input \"{}\" needs a string value (an asset filename for image inputs).", key));
    }
    if (text.size() > kTechniqueInputCap)
      throw AppError::client(400, fmt::format("{} exceeds the {}-byte cap.", key, kTechniqueInputCap));
    types::BoardItem& item = item_by_id(graph, input->item_id);
    // Every data type other than "text" is treated as an asset reference.
    if (input->data_type == "text") {
      item.text = std::move(text);
    } else {
      // Only the part after the last slash is compared and stored, so "assets/cat.png" is looked
      // up as "cat.png".
      const auto slash = text.rfind('/');
      std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
      if (!assets) assets = registry::list_project_assets(project_id);
      const bool known = std::any_of(assets->begin(), assets->end(),
                                     [&](const types::AssetEntry& a) { return a.filename == name; });
      if (!known)
        throw AppError::client(400, fmt::format("input \"{}\" names asset \"{}\", which is not in this file's Assets "
                                                "(see list_assets). Nothing was written.",
                                                key, name));
      item.src = std::move(name);
    }
    // Reports the input's label, or the key as the caller wrote it when the input has none.
    applied.push_back(input->label.value_or(key));
  }
  return applied;
}

}  // namespace zorv::node_graph
