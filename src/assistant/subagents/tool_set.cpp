/*
 * Turns the configured servers into one list of model-facing definitions and a map from each
 * offered name to the route that executes it. Each enabled server is resolved to a route, listed
 * through the client that fits its id, filtered, and merged into both containers under namespaced
 * names. The two containers are changed together, so a name in one has its counterpart in the
 * other; the replacement of duplicates relies on that. Narrower tool sets can then be cut from the
 * list by a set of route names without listing servers again.
 */
#include "subagents/tool_set.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "agent/tool_surface.hpp"
#include "core/log.hpp"
#include "first_party_mcp/tables.hpp"
#include "mcp_client/mcp_custom.hpp"
#include "mcp_custom/client.hpp"
#include "orchestrator/redaction.hpp"
#include "orchestrator/tool_rules.hpp"
#include "research/connectors.hpp"
#include "subagents/scoped_exec.hpp"
#include "tools/catalogs.hpp"
#include "types/mcp_config.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::subagents {
namespace {

using mcp_client::McpTool;

void warn(const std::string& line) { log::logger("zorv_lib::subagents")->warn("{}", line); }

// Tests the tool's own name as its server lists it, so this must run before the name is put into
// its namespaced form.
bool dropped(std::string_view server_id, std::string_view tool,
             const types::TextMap<std::vector<std::string>>& disabled) {
  return withheld_from_subagents(tool) || agent::mcp_tool_dropped(server_id, tool, disabled);
}

}  // namespace

SharedTools gather_agent_tools(std::span<const types::McpServerConfig> servers) {
  return gather_agent_tools(servers, agent::ToolSurfaceServices{});
}

SharedTools gather_agent_tools(std::span<const types::McpServerConfig> servers,
                               const agent::ToolSurfaceServices& services,
                               const CancelToken& cancel) {
  SharedTools out;
  const auto mcp = services.mcp ? services.mcp : mcp_custom::custom_mcp_client();
  const auto research =
      services.research ? services.research : research::builtin_connectors();
  types::TextMap<std::vector<std::string>> disabled;
  if (services.disabled_tools) {
    disabled = services.disabled_tools();
  } else if (auto settings = workspace::get_settings()) {
    disabled = std::move(settings->mcp_disabled_tools);
  }

  for (const types::McpServerConfig& server : servers) {
    if (!server.enabled) continue;
    // Reads the pool epoch first for a user-configured server, then its token and transport.
    const agent::McpTargetRoute route =
        agent::resolve_mcp_target_transport(server, *mcp, *research);
    // Starts as an empty success only because the variable needs a value; each branch below
    // overwrites it.
    std::expected<std::vector<McpTool>, AppError> listed = std::vector<McpTool>{};
    if (first_party_mcp::is_builtin(server.id)) {
      listed = services.builtin_tools ? services.builtin_tools(server.id)
                                      : first_party_mcp::list_implemented_tools(server.id);
    } else if (research::is_monid_id(server.id)) {
      listed = research->list_social_tools();
    } else if (research::is_fastmoss_id(server.id)) {
      listed = research->list_shop_tools();
    } else {
      // The entry point checks the epoch before, watches it during and checks it after the
      // exchange, so a listing that outlives an account change gives the stale-account error.
      listed = mcp->list_tools_at_epoch(server.id, *route.transport, route.token, route.epoch,
                                        cancel);
    }
    // The error text may quote credentials from the request, so it is redacted before it reaches
    // the log. Skipping the server here leaves the tools gathered from earlier servers intact.
    if (!listed) {
      warn(fmt::format("design session: MCP server \"{}\" tools/list failed: {}", server.id,
                       orchestrator::redact_secrets(listed.error().what())));
      continue;
    }
    // Keeps the epoch that was resolved before the listing, so a later call carries the epoch its
    // tool was listed under rather than a newer one.
    std::optional<PooledTransport> pooled;
    if (route.transport) pooled = PooledTransport{*route.transport, route.epoch};
    for (const McpTool& tool : *listed) {
      if (dropped(server.id, tool.name, disabled)) continue;
      std::string name = orchestrator::namespace_tool_name(server.id, tool.name);
      AgentToolTarget target{server.id, tool.name, route.url, route.token, pooled};
      llm::ToolDef def{name, tool.description, tool.input_schema};
      // If names A and B are gathered and a later server offers A again, the list stays A, B, but
      // A now has the later definition and route. Changing only one of the two would describe one
      // server's tool and call another's.
      if (auto it = out.targets.find(name); it != out.targets.end()) {
        // A definition must never stand for another server's route.
        warn(fmt::format(
            "design session: tool name \"{}\" is offered twice (\"{}\" of \"{}\", then \"{}\" of "
            "\"{}\"); keeping the later",
            name, it->second.tool, it->second.server, tool.name, server.id));
        it->second = std::move(target);
        // The search cannot miss, because a key enters the map only together with its definition;
        // the unchecked dereference depends on this.
        const auto at = std::ranges::find(out.tools, name, &llm::ToolDef::name);
        *at = std::move(def);
      } else {
        // The definition already holds its own copy of the name, so the string can be moved into
        // the key.
        out.targets.emplace(std::move(name), std::move(target));
        out.tools.push_back(std::move(def));
      }
    }
  }
  return out;
}

// The order comes from the list, not from the unordered map, so equal inputs give the model the
// same sequence. A key of the subset without a definition adds nothing.
std::vector<llm::ToolDef> definitions_in(const std::vector<llm::ToolDef>& tools,
                                         const AgentToolTargets& subset) {
  std::vector<llm::ToolDef> out;
  if (subset.empty()) return out;
  for (const auto& def : tools) {
    if (subset.contains(def.name)) out.push_back(def);
  }
  return out;
}

}  // namespace zorv::subagents
