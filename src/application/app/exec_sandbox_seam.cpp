/*
 * Connects the agent surface's execute seam to the sandbox run controller and reshapes each result
 * into the outcome type that the seam returns.
 */
#include "app/exec_sandbox_seam.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "exec_sandbox/run_controller.hpp"
#include "tools/agent_surface.hpp"

namespace zorv::app {

void install_exec_sandbox_seam() {
  first_party_mcp::AgentSurfaceSeams seams;
  seams.run_execute = [](const std::string& project_id, const std::string& code,
                         const CancelToken& cancel)
      -> std::expected<first_party_mcp::ExecuteOutcome, AppError> {
    auto ran = exec_sandbox::run_controller::run_execute(project_id, code, cancel);
    if (!ran) return std::unexpected(std::move(ran.error()));
    first_party_mcp::ExecuteOutcome out;
    out.result = types::FreeJson(std::move(ran->result));
    out.logs = std::move(ran->logs);
    // The ops are left unset for a script that returned none, which keeps that case apart from a
    // run whose applied and rejected lists are both empty.
    if (ran->had_ops) {
      first_party_mcp::ExecuteOps ops;
      ops.applied = std::move(ran->applied);
      for (nlohmann::json& r : ran->rejected) ops.rejected.emplace_back(std::move(r));
      out.ops = std::move(ops);
    }
    return out;
  };
  first_party_mcp::set_agent_surface_seams(std::move(seams));
}

}  // namespace zorv::app
