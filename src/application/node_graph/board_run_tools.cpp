/*
 * Serves the tool calls that start a board run and cancel a live one. A start checks the project,
 * plans and prepares under an account write, gives that write up, then blocks in the walk and
 * turns its outcome into JSON. A cancel goes through the render run registry by run id, so it can
 * come from another thread while the start is still blocked.
 */
#include "node_graph/board_run_tools.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "board/board.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "imagegen/render_runs.hpp"
#include "node_graph/board_run_plan.hpp"
#include "node_graph/board_run_walk.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "tools/resolve_project.hpp"
#include "tools/results.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::node_graph {

namespace {

using Json = nlohmann::json;
using first_party_mcp::arg_str;

constexpr std::string_view kRunNote =
    "Ran synchronously through the app's render path - outputs are project Assets and the nodes' display images, "
    "and the run was appended to the file's run history (list_workflow_runs). cancel_board_render with this runId "
    "aborts a live run. Each transform node's marker in transforms says whether it executed locally (path "
    "\"local\", board already updated) or passed through as a prompt directive (path \"directive\").";

// The second spelling is read only when the first gives no value.
std::optional<std::string> trimmed_either(const Json& args, std::string_view first, std::string_view second) {
  if (auto v = arg_str(args, first)) return v;
  return arg_str(args, second);
}

// Guards the slot below; hold it for as long as the returned reference is in use.
std::mutex run_ids_mu;
std::function<std::string()>& run_ids_for_testing() {
  static std::function<std::string()> next;
  return next;
}

std::string new_run_id() {
  {
    std::lock_guard lock(run_ids_mu);
    // Runs with the lock held, so the installed function must not call
    // set_board_run_ids_for_testing, which takes the same mutex.
    if (const auto& next = run_ids_for_testing()) return next();
  }
  return "agent-" + ids::uuid_v4();
}

// Any AppError from the check counts as "not in the organisation", so a cancel answers false
// instead of failing.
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
  // The result is ignored because this predicate always refuses; what matters is whether it was
  // called and filled in project_id. The id is copied out so that it can be used after the
  // registry call.
  imagegen::cancel_render_run(run_id, [&](std::string_view p) {
    project_id.emplace(p);
    return false;
  });
  if (!project_id || !in_active_org(*project_id)) return false;
  // If the run id has passed from project A to project B since the first pass, the comparison
  // fails and B's run goes on.
  return imagegen::cancel_render_run(run_id, [&](std::string_view p) { return p == *project_id; });
}

}  // namespace

Json h_run_board_node(const Json& args, std::uint64_t generation, const CancelToken& cancel) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  const std::string project_id = first_party_mcp::resolve_project(args);
  registry::require_project_in_active_org(project_id);
  const auto node_id = trimmed_either(args, "nodeId", "node_id");
  if (!node_id) throw AppError::client(400, "run_board_node requires nodeId.");
  auto agent_name = trimmed_either(args, "agentName", "agent_name");
  const std::optional<bool> prompt_improve = board_run_improvement_choice(args);
  // The tolerant reader answers the defaults for a file it cannot read, and those turn the
  // prompt improver back on against the user's choice: refuse instead.
  auto settings = workspace::get_settings_retrying();
  if (!settings) throw std::move(settings.error());

  // Provenance and context read the steps, so both must come before prepare_board_run, which takes
  // them by move. Making the context here also counts the preparation in the run's duration.
  std::vector<BoardRunStep> steps = plan_board_run(board::load_board(project_id), *node_id);
  RunProvenance provenance = run_provenance(project_id, steps);
  const AgentRunCtx ctx = make_agent_run_ctx(*node_id, steps, std::move(agent_name), std::move(provenance));
  PreparedBoardRun prepared = prepare_board_run(project_id, std::move(steps), *settings, prompt_improve);
  // Renders take minutes; an account transition must not wait for them. The walk's own writes
  // check the generation again.
  write->release();

  // This id registers the live run for cancelling; the history record has an id of its own,
  // ctx.history_id.
  const std::string run_id = new_run_id();
  const BoardRunOutcome outcome = run_agent_board_walk(run_id, std::move(prepared), ctx, generation, cancel);

  Json images = Json::object();
  // Generation and output nodes both report here, so one image can appear under two ids: gen1
  // making a.png for out1 gives a.png under each.
  for (const auto& [id, names] : outcome.outputs) images[id] = names;
  Json transforms = Json::object();
  for (const auto& [id, marker] : outcome.transforms) transforms[id] = Json(board::to_json(marker));
  Json out = Json::object();
  out["file"] = project_id;
  out["images"] = std::move(images);
  out["note"] = kRunNote;
  out["runId"] = run_id;
  out["targetId"] = *node_id;
  out["transforms"] = std::move(transforms);
  return out;
}

std::optional<bool> board_run_improvement_choice(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  for (const char* key : {"prompt_improve", "promptImprove"}) {
    const auto it = args.find(key);
    if (it == args.end()) continue;
    if (it->is_boolean()) return it->get<bool>();
    // The search ends at the first key present, even with an unusable value: prompt_improve "yes"
    // beside promptImprove true gives no choice.
    return std::nullopt;
  }
  return std::nullopt;
}

void set_board_run_ids_for_testing(std::function<std::string()> next) {
  std::lock_guard lock(run_ids_mu);
  run_ids_for_testing() = std::move(next);
}

Json h_cancel_board_render(const Json& args) {
  auto run_id = arg_str(args, "runId");
  if (!run_id) run_id = arg_str(args, "run_id");
  if (!run_id) throw AppError::client(400, "cancel_board_render requires runId.");
  Json out = Json::object();
  // An unknown run and one outside the active organisation both answer false.
  out["cancelled"] = cancel_in_active_org(*run_id);
  out["runId"] = *run_id;
  return out;
}

}  // namespace zorv::node_graph
