/*
 * Turns a board and a target node into an ordered list of steps, then into the engine settings
 * each generation step renders with. plan_board_run follows the edges backwards from the target,
 * keeps the workflow nodes it meets and sorts them so that a step comes after everything wired
 * into it. run_provenance and prepare_board_run both read that list, the second taking it over for
 * the run. The steps hold copies of the board items, so the board may change or go away once
 * planning has returned.
 */
#include "node_graph/board_run_plan.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "imagegen/render_opts.hpp"
#include "node_graph/node_graph.hpp"
#include "registry/projects.hpp"
#include "store/fsutil.hpp"
#include "tools/agent_engines.hpp"
#include "tools/registry.hpp"
#include "types/settings.hpp"
#include "workflows/workflow_templates.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::node_graph {

namespace {

using IdSet = std::unordered_set<std::string_view>;

// Every item id that reaches `target` backwards through edges of any items, `target` included.
IdSet upstream_of(const types::Board& board, std::string_view target) {
  // Maps each item to the items with an edge into it. The keys and the returned set are views into
  // the board's own strings, so the board must outlive them.
  std::unordered_map<std::string_view, std::vector<std::string_view>> sources;
  for (const auto& e : board.edges) sources[e.to].push_back(e.from);
  // `seen` also stops the search on cyclic boards: an id is stacked only on its first insertion.
  // With edges a to b and b to c and the target c, the search takes c, then b, then a.
  IdSet seen{target};
  std::vector<std::string_view> stack{target};
  while (!stack.empty()) {
    const auto id = stack.back();
    stack.pop_back();
    const auto it = sources.find(id);
    if (it == sources.end()) continue;
    for (const auto from : it->second)
      if (seen.insert(from).second) stack.push_back(from);
  }
  return seen;
}

// Needs a source that has a node, which the plan's own nodes do. Inputs are searched before
// outputs, so an id found on both sides gets the input's type.
std::string source_port_type(const types::BoardItem& source, std::string_view port) {
  const auto ports = types::port_specs(*source.node);
  for (const auto* list : {&ports.inputs, &ports.outputs})
    for (const auto& p : *list)
      if (p.id == port) return std::string(p.port_type);
  return "image";
}

}  // namespace

std::vector<BoardRunStep> plan_board_run(const types::Board& board, std::string_view node_id) {
  const auto& target = find_node_item(board.items, node_id);
  const auto upstream = upstream_of(board, target.id);

  // A later item with the same id replaces the earlier one.
  std::unordered_map<std::string_view, const types::BoardItem*> nodes;
  for (const auto& item : board.items)
    if (item.kind == "node" && item.node && upstream.contains(item.id)) nodes[item.id] = &item;

  // The upstream search passes through plain items, but only edges with a plan node at both ends
  // count from here on. A node wired through a note to another node is therefore planned, yet it
  // hands that node nothing and is not ordered against it by that path.
  std::vector<const types::BoardEdge*> edges;
  for (const auto& e : board.edges)
    if (nodes.contains(e.from) && nodes.contains(e.to)) edges.push_back(&e);

  std::unordered_map<std::string_view, std::size_t> in_degree;
  std::unordered_map<std::string_view, std::vector<std::string_view>> successors;
  // Nodes without an incoming edge need an entry too: the ready list is seeded from this map, and
  // a missing one would never start.
  for (const auto& [id, item] : nodes) in_degree[id] = 0;
  // Parallel edges are counted one by one on both sides. Two edges from a to b give b a degree of
  // 2 and list it twice as a successor, so taking a brings b down to 0.
  for (const auto* e : edges) {
    ++in_degree[e->to];
    successors[e->from].push_back(e->to);
  }

  // Sorted ascending by byte order; `head` marks the first entry not yet taken.
  std::vector<std::string_view> ready;
  for (const auto& [id, degree] : in_degree)
    if (degree == 0) ready.push_back(id);
  // The map yields its entries in no fixed order; sorting makes the same board give the same plan.
  std::sort(ready.begin(), ready.end());
  std::size_t head = 0;
  std::vector<std::string_view> order;
  order.reserve(nodes.size());
  while (head < ready.size()) {
    const auto id = ready[head++];
    order.push_back(id);
    const auto it = successors.find(id);
    if (it == successors.end()) continue;
    for (const auto next : it->second) {
      if (--in_degree[next] != 0) continue;
      // The search covers only the entries not yet taken. An insertion before `head` would land in
      // the part already passed, and a node would be lost. With a taken and d waiting, a newly
      // ready c goes in front of d.
      ready.insert(std::upper_bound(ready.begin() + static_cast<std::ptrdiff_t>(head), ready.end(), next),
                   next);
    }
  }
  // Nodes on a cycle, and those behind it, never reach degree 0. With a and b feeding each other
  // and b feeding c, nothing becomes ready, so 0 of 3 nodes are ordered.
  if (order.size() < nodes.size()) throw AppError(app_error::Stream{std::string(kBoardRunCycle)});

  // Filled in board edge order, which becomes the order of a step's inputs and so of its prompt
  // texts and reference images.
  std::unordered_map<std::string_view, std::vector<const types::BoardEdge*>> entering;
  for (const auto* e : edges) entering[e->to].push_back(e);
  std::vector<BoardRunStep> steps;
  steps.reserve(order.size());
  for (const auto id : order) {
    BoardRunStep step{*nodes.at(id), {}};
    if (const auto it = entering.find(id); it != entering.end())
      for (const auto* e : it->second)
        step.inputs.push_back({e->to_port, source_port_type(*nodes.at(e->from), e->from_port), e->from});
    steps.push_back(std::move(step));
  }
  return steps;
}

RunProvenance run_provenance(const std::vector<BoardRunStep>& steps, const ProvenanceLookups& lookups) {
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (!step->item.node || !step->item.node->params) continue;
    const auto& params = step->item.node->params->value();
    if (!params.is_object()) continue;
    // Within one step a templateRef wins over a workflowRef; a step with neither passes the search
    // on to the step before it.
    if (const auto ref = params.find("templateRef"); ref != params.end() && ref->is_string()) {
      RunProvenance out{ref->get<std::string>(), std::nullopt};
      if (const auto name = params.find("templateName"); name != params.end() && name->is_string())
        out.template_name = name->get<std::string>();
      else if (lookups.template_name)
        out.template_name = lookups.template_name(*out.template_ref);
      return out;
    }
    // The workflow's id goes into the same template_ref field, so record_agent_run files such a
    // run as "template" too.
    if (const auto ref = params.find("workflowRef"); ref != params.end() && ref->is_string()) {
      RunProvenance out{ref->get<std::string>(), std::nullopt};
      if (lookups.workflow_title) out.template_name = lookups.workflow_title(*out.template_ref);
      return out;
    }
  }
  return {};
}

RunProvenance run_provenance(std::string_view project_id, const std::vector<BoardRunStep>& steps) {
  ProvenanceLookups lookups;
  lookups.template_name = [project_id](std::string_view id) -> std::optional<std::string> {
    try {
      for (auto& t : workflows::list_templates(project_id))
        if (t.id == id) return std::move(t.name);
    } catch (const AppError&) {
    }
    return std::nullopt;
  };
  lookups.workflow_title = [](std::string_view id) -> std::optional<std::string> {
    try {
      for (const auto& a : first_party_mcp::artifacts())
        if (a.kind == "workflow" && a.id == id) return a.title;
    } catch (const AppError&) {
    }
    return std::nullopt;
  };
  return run_provenance(steps, lookups);
}

// Every generation node is resolved before the run is handed over, so an engine error on the last
// of three nodes ends the call before the first has rendered.
PreparedBoardRun prepare_board_run(std::string_view project_id, std::vector<BoardRunStep> steps,
                                   const types::Settings& settings, std::optional<bool> prompt_improve) {
  registry::require_active_org(registry::get_project(project_id));
  PreparedBoardRun run;
  run.project_id = std::string(project_id);
  run.images_dir = std::filesystem::path(registry::project_dir_str(project_id)) / "images";
  // An explicit false beats a true setting; the setting counts only when no choice was given.
  const bool improve = prompt_improve.value_or(settings.prompt_improve);
  for (const auto& step : steps) {
    const auto& node = *step.item.node;
    if (node.nodeKind != "generation") continue;
    std::string engine_id = first_party_mcp::resolve_agent_engine(node.model, settings.render_engine);
    const std::string_view trimmed = text::trim(engine_id);
    if (trimmed == "auto" || trimmed.starts_with("zorv:"))
      throw AppError::client(400, std::string(kBoardRunHosted));
    auto engine = imagegen::engine_from_settings(settings, engine_id);
    if (!engine) throw std::move(engine.error());
    // Works on a copy, so the step keeps its params as planned. The opt-in has to be stripped
    // before the options are read from them.
    nlohmann::json params = node.params ? node.params->value() : nlohmann::json(nullptr);
    first_party_mcp::strip_external_provider_opt_in(params);
    auto workflow = imagegen::workflow_template(settings, engine_id);
    if (!workflow) throw std::move(workflow.error());
    BoardGenerationRuntime runtime{std::move(*engine),
                                   imagegen::opts_from_params(settings, params),
                                   engine_id,
                                   imagegen::negative_from_settings(settings),
                                   imagegen::improver_model_hint(settings, engine_id),
                                   std::nullopt,
                                   improve};
    // The outer layer is the error and the inner one the presence: success without a template
    // leaves the field empty, and the walk then passes the engine a null pointer.
    if (*workflow) runtime.workflow_template = types::FreeJson(std::move(**workflow));
    run.runtimes.insert_or_assign(step.item.id, std::move(runtime));
  }
  // Prepared once and shared by all generation nodes of the run.
  run.improver = imagegen::prepare_owned_improver(settings, improve);
  run.steps = std::move(steps);
  return run;
}

PreparedBoardRun prepare_board_run(std::string_view project_id, std::vector<BoardRunStep> steps,
                                   std::optional<bool> prompt_improve) {
  auto settings = workspace::get_settings_retrying();
  if (!settings) throw std::move(settings.error());
  return prepare_board_run(project_id, std::move(steps), *settings, prompt_improve);
}

std::string_view port_signature(std::size_t references) {
  if (references == 0) return "TEXT:IMAGE";
  return references == 1 ? "IMAGE:IMAGE" : "IMAGE,IMAGE:IMAGE";
}

std::vector<std::filesystem::path> resolve_board_run_references(const std::filesystem::path& images_dir,
                                                                std::span<const std::string> names) {
  std::vector<std::filesystem::path> out;
  // The minimum is needed because taking more elements than a span holds is undefined: 2 names
  // give 2, 6 names give 4.
  for (const auto& name : names.first(std::min(names.size(), kBoardRunMaxReferences))) {
    auto path = fsutil::resolve_peer_named(images_dir, name);
    if (!path) throw AppError::client(400, fmt::format(fmt::runtime(kBoardImageNotContained), name));
    out.push_back(std::move(*path));
  }
  return out;
}

}  // namespace zorv::node_graph
