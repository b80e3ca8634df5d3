#include "node_graph/board_run_tools.hpp"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "imagegen/render_runs.hpp"
#include "registry/projects.hpp"
#include "tools/results.hpp"

namespace zorv::node_graph {

namespace {

using Json = nlohmann::json;
using first_party_mcp::arg_str;

bool in_active_org(const std::string& project_id) {
  try {
    registry::require_project_in_active_org(project_id);
    return true;
  } catch (const AppError&) {
    return false;
  }
}

// The registry's predicate runs under its mutex, where no file may be read: the first pass only
// notes the run's project, the organisation check runs outside, and the second pass cancels the
// run only while the id still belongs to that project.
bool cancel_in_active_org(const std::string& run_id) {
  std::optional<std::string> project_id;
  imagegen::cancel_render_run(run_id, [&](std::string_view p) {
    project_id.emplace(p);
    return false;
  });
  if (!project_id || !in_active_org(*project_id)) return false;
  return imagegen::cancel_render_run(run_id, [&](std::string_view p) { return p == *project_id; });
}

}  // namespace

Json h_cancel_board_render(const Json& args) {
  auto run_id = arg_str(args, "runId");
  if (!run_id) run_id = arg_str(args, "run_id");
  if (!run_id) throw AppError::client(400, "cancel_board_render requires runId.");
  Json out = Json::object();
  out["cancelled"] = cancel_in_active_org(*run_id);
  out["runId"] = *run_id;
  return out;
}

std::string board_render_safe_name(std::string_view title) {
  const std::string text = zorv::text::from_utf8_lossy(title);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-') {
      out.push_back(c);
    } else if ((b & 0xC0) != 0x80) {
      out.push_back('_');
    }
  }
  return out.empty() ? "node" : out;
}

}  // namespace zorv::node_graph
