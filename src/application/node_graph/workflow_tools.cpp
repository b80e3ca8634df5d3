/*
 * Two tool handlers turn a JSON argument object into a store call and a JSON result. Both resolve
 * the project first and put its id in the result as fileId. The save handler checks texts and node
 * ids in turn, throws on the first that fails, and then reports on the newest version the template
 * store returned. The listing handler reads its limit leniently instead, so an unusable limit
 * gives the default rather than an error.
 */
#include "node_graph/workflow_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "workflows/workflow_runs.hpp"
#include "workflows/workflow_templates.hpp"

namespace zorv::node_graph {

namespace {

using Json = nlohmann::json;
using first_party_mcp::arg_str;

constexpr std::uint64_t kDefaultRunLimit = 50;
constexpr std::uint64_t kMaxRunLimit = 100;

// Length is counted in bytes, not characters, and a text of exactly cap bytes passes. An absent
// argument comes back empty, which the caller treats as an error for name and passes on for
// description and category.
std::optional<std::string> capped(const Json& args, std::string_view key, std::size_t cap) {
  auto v = arg_str(args, key);
  if (v && v->size() > cap) throw AppError::client(400, fmt::format("{} exceeds the {}-byte cap.", key, cap));
  return v;
}

// Only a whole, non-negative JSON number is a limit: 10.0 and 1e2 are decimals to the parser
// and count as not given, as do negatives and text.
std::uint64_t run_limit(const Json& args) {
  if (!args.is_object()) return kDefaultRunLimit;
  const auto it = args.find("limit");
  if (it == args.end()) return kDefaultRunLimit;
  std::uint64_t limit = 0;
  // The JSON parser stores a non-negative whole number as unsigned; the signed branch below covers
  // values built in code from a signed integer.
  if (it->is_number_unsigned()) {
    limit = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    limit = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return kDefaultRunLimit;
  }
  // A limit of 0 becomes 1, and 500 becomes 100.
  return std::clamp<std::uint64_t>(limit, 1, kMaxRunLimit);
}

}  // namespace

Json h_save_workflow_template(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const auto name = capped(args, "name", kTemplateNameCapBytes);
  if (!name) throw AppError::client(400, "save_workflow_template requires name.");
  std::vector<std::string> node_ids = first_party_mcp::arg_str_array(args, "nodeIds");
  // The snake_case spelling is read only when nodeIds yields nothing; given both, nodeIds wins.
  if (node_ids.empty()) node_ids = first_party_mcp::arg_str_array(args, "node_ids");
  if (node_ids.empty())
    throw AppError::client(400, "save_workflow_template requires nodeIds - the workflow node ids to capture "
                                "(batch_get to discover).");
  const auto description = capped(args, "description", kTemplateTextCapBytes);
  const auto category = capped(args, "category", kTemplateTextCapBytes);

  const workflows::WorkflowTemplate saved =
      workflows::save_template(project_id, *name, description, category, node_ids);
  // back() on an empty vector is undefined, so this test must come before the newest version is
  // read.
  if (saved.versions.empty())
    throw AppError::config(fmt::format("workflow template {} was saved without a version", saved.id));
  const workflows::TemplateVersion& latest = saved.versions.back();

  Json out = Json::object();
  out["fileId"] = project_id;
  out["templateId"] = saved.id;
  out["name"] = saved.name;
  out["version"] = latest.version;
  out["versionsKept"] = saved.versions.size();
  out["nodeCount"] = latest.graph.nodes.size();
  out["edgeCount"] = latest.graph.edges.size();
  out["droppedEdges"] = latest.dropped_edges;
  out["note"] = latest.version == 1
                    ? "Saved as a new custom workflow - it now appears in the canvas \"Insert workflow…\" menu."
                    : "Saved over the existing name as a new version; prior versions are kept (bounded to the last "
                      "10) and the insert menu uses the latest.";
  return out;
}

Json h_list_workflow_runs(const Json& args) {
  const std::string project_id = first_party_mcp::resolve_project(args);
  const std::vector<workflows::WorkflowRun> runs = workflows::list_runs(project_id, run_limit(args));
  Json listed = Json::array();
  for (const auto& run : runs) listed.push_back(Json(workflows::to_json(run)));
  Json out = Json::object();
  out["fileId"] = project_id;
  out["count"] = runs.size();
  out["runs"] = std::move(listed);
  return out;
}

}  // namespace zorv::node_graph
