#pragma once
// The agent-surface tools of the built-in servers: skills, capability proposals, server and
// plug-in lists, agent teams, the sandboxed script tool and the coding-agent dispatch (the
// registry tools are registry_search.hpp). install_agent_surface_handlers fills the dispatcher's
// AgentSurface family; the handlers run on the dispatcher's threads (never the event loop).
//
// The design sessions, the script sandbox and the coding-agent dispatch are reached through seams
// (AgentSurfaceSeams) that start-up installs. In a process that installs none, the operation
// answers AppError Config "{operation}: {service} is not installed in this process" (the design
// session admission, the design session driver, the script sandbox, the coding-agent dispatch).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "llm/provider.hpp"
#include "orchestrator/design_model_context.hpp"
#include "types/free_json.hpp"
#include "types/mcp_config.hpp"
#include "workflows/workflow_runs.hpp"

namespace zorv::shell {
class AppHandle;
}
namespace zorv::types {
struct Settings;
}

namespace zorv::first_party_mcp {

// ---- seams: the design-session, script-sandbox and coding-agent services, installed at start-up

// A design session admitted for one project under one account generation, with what it resolved
// once for the whole session: the provider key (empty: the hosted proxy), the user's MCP servers
// and the provider of its model calls.
struct DesignAdmission {
  std::string project_id;
  std::uint64_t generation = 0;
  std::optional<std::string> org_id;
  std::optional<orchestrator::DesignModelContext> design_context;
  std::string key;
  std::vector<types::McpServerConfig> mcp_servers;
  llm::Provider provider = llm::Provider::OpenRouter;
};

// One brief of a started batch as the batch reports it.
struct BatchBriefStart {
  std::string brief;
  std::string session_id;
  std::string status;
};

struct BatchStart {
  std::string batch_id;
  std::uint64_t concurrency = 0;
  std::vector<BatchBriefStart> briefs;
};

// What the script sandbox answers for one script.
struct ExecuteOps {
  std::vector<std::string> applied;
  std::vector<types::FreeJson> rejected;
};
struct ExecuteOutcome {
  types::FreeJson result;
  std::vector<std::string> logs;
  std::optional<ExecuteOps> ops;  // present when the script returned an operations list
};

struct AgentSurfaceSeams {
  std::function<std::expected<DesignAdmission, AppError>(
      const std::string& project_id, std::uint64_t generation,
      const std::optional<std::string>& org_id,
      const std::optional<orchestrator::DesignModelContext>& design_context)>
      admit_design_session;
  std::function<std::expected<std::string, AppError>(
      const shell::AppHandle& app, const DesignAdmission& admission, const std::string& project_id,
      const std::string& brief, std::optional<std::uint32_t> agent_count,
      const std::optional<std::string>& thread_id)>
      start_session;
  std::function<std::expected<BatchStart, AppError>(
      const shell::AppHandle& app, const DesignAdmission& admission, const std::string& project_id,
      const std::vector<std::string>& briefs, std::optional<std::uint32_t> agent_count)>
      start_batch;
  // The long-running seams get the tool call's token: the script's run and the wait for the
  // receipt end when it does.
  std::function<std::expected<ExecuteOutcome, AppError>(
      const std::string& project_id, const std::string& code, const CancelToken& cancel)>
      run_execute;
  // Blocks until the coding agent's receipt (the caller waits through block_on_io).
  std::function<std::expected<types::FreeJson, AppError>(
      const nlohmann::json& args, std::uint64_t expected_generation, const CancelToken& cancel)>
      dispatch_coding_agent;
};

// Installs the seams that are set (empty members keep the seam in use). Call at start-up before
// the first tool call, or between tests.
void set_agent_surface_seams(AgentSurfaceSeams seams);
// Every seam back to its not-installed answer.
void reset_agent_surface_seams();
// A copy of the seams in use (for the design-session commands, which start sessions too).
AgentSurfaceSeams agent_surface_seams();
// True when every seam holds something other than its not-installed answer.
bool agent_surface_seams_installed();

// Start-up: keeps the shell's handle for the agent-team tools (the first handle wins).
void set_agent_surface_app_handle(const shell::AppHandle& app);

// Fills the dispatcher's AgentSurface family.
void install_agent_surface_handlers();

// ---- pieces the tools share with others

// The agent count per session: `agent_count` when that key is present, else `agentCount`, else
// the number of `config` elements; absent means "auto". Text "+N" or "N" (trimmed) reads as a
// number; JSON integers up to 4294967295 read as themselves; everything else is absent.
std::optional<std::uint32_t> spawn_agent_count(const nlohmann::json& args);

// A skill's title: the installed record's name (trimmed) when not blank, else the name of the
// user-authored skill with this id, else the id.
std::string skill_title(std::string_view id, const std::optional<std::string>& installed_name,
                        const types::Settings& settings);

// One node of an agent-made board run, and its outcome for the workflow-run store.
struct RunNode {
  std::string node_id;
  std::optional<std::string> label;
  std::optional<std::string> kind;
};
struct RunNodeState {
  std::string node_id;
  std::string status;
};
using workflows::RunNodeOutcome;
// One outcome per node in run order, from the node's most recent recorded state: "done" is ok,
// "error" carries the run's error text, anything else (or no state) is skipped.
std::vector<RunNodeOutcome> build_run_record(const std::vector<RunNode>& nodes,
                                             const std::vector<RunNodeState>& states,
                                             const std::optional<std::string>& run_error);

// ---- handlers (arguments object in, JSON value or AppError out)
// (nlohmann::json is complete where these are defined and called.)
using AgentSurfaceResult = std::expected<nlohmann::json, AppError>;
AgentSurfaceResult list_skills(const nlohmann::json& args);
AgentSurfaceResult get_skill(const nlohmann::json& args);
AgentSurfaceResult install_skill(const nlohmann::json& args);
AgentSurfaceResult enable_skill(const nlohmann::json& args);
AgentSurfaceResult propose_capability(const nlohmann::json& args);
AgentSurfaceResult list_mcp_servers(const nlohmann::json& args);
AgentSurfaceResult list_plugins(const nlohmann::json& args);
AgentSurfaceResult spawn_agents(const nlohmann::json& args, std::uint64_t expected_generation,
                                const std::optional<orchestrator::DesignModelContext>& design_context);
AgentSurfaceResult batch_design(const nlohmann::json& args, std::uint64_t expected_generation,
                                const std::optional<orchestrator::DesignModelContext>& design_context);
// The two long-running handlers start nothing once `cancel` has ended (they throw Cancelled).
AgentSurfaceResult execute_script(const nlohmann::json& args,
                                  const CancelToken& cancel = CancelToken::never());
AgentSurfaceResult dispatch_coding_agent_tool(const nlohmann::json& args,
                                              std::uint64_t expected_generation,
                                              const CancelToken& cancel = CancelToken::never());

}  // namespace zorv::first_party_mcp
