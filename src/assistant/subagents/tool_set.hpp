#pragma once
// zorv::subagents tool set: the tools a design session gathers once and shares, read-only, with
// its sub-agents: the definitions offered to a model and the route behind each offered name.
// Log target zorv_lib::subagents.

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/cancel.hpp"
#include "llm/payload.hpp"
#include "mcp_client/transport.hpp"

namespace zorv::agent {
struct ToolSurfaceServices;
}
namespace zorv::types {
struct McpServerConfig;
}

namespace zorv::subagents {

// How a user-configured server is reached, and the pool epoch read when its tools were listed.
struct PooledTransport {
  mcp_client::ResolvedTransport transport;
  mcp_client::McpPoolEpoch epoch = 0;
  bool operator==(const PooledTransport&) const = default;
};

// The route of one offered name.
struct AgentToolTarget {
  std::string server;                // the server's configured id
  std::string tool;                  // the tool's own name on that server
  std::string url;                   // the configured address after the call's authorisation
  std::optional<std::string> token;  // bearer token of calls
  std::optional<PooledTransport> pooled;  // user-configured servers only
  bool operator==(const AgentToolTarget&) const = default;
};

using AgentToolTargets = std::unordered_map<std::string, AgentToolTarget>;

struct SharedTools {
  std::vector<llm::ToolDef> tools;  // in gathering order; every name is a key of `targets`
  AgentToolTargets targets;
  // The session's team has both an explore and a board agent; subsets carry it unchanged.
  bool explore_board_split = false;
};

// The tools of the enabled servers, in server and listing order, without the tools sub-agents
// are never offered and those the user disabled. Lists every server anew (no cache), one at a
// time; a server whose listing fails is logged and left out. Two tools with one offered name:
// the later route and definition replace the earlier ones in place (logged). Never fails.
SharedTools gather_agent_tools(std::span<const types::McpServerConfig> servers);
SharedTools gather_agent_tools(std::span<const types::McpServerConfig> servers,
                               const agent::ToolSurfaceServices& services,
                               const CancelToken& cancel = CancelToken::never());

// Copies, in list order, of the definitions whose name is a key of `subset`.
std::vector<llm::ToolDef> definitions_in(const std::vector<llm::ToolDef>& tools,
                                         const AgentToolTargets& subset);

}  // namespace zorv::subagents
