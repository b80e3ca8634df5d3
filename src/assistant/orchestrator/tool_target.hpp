#pragma once
// McpToolTarget: where one model-facing tool name of a turn leads (server, the tool's own name
// and what the call carries along), and the turn's map of them. Built once per turn, then only
// read by the turn's tool tasks.

#include <optional>
#include <string>
#include <unordered_map>

#include "mcp_client/transport.hpp"
#include "orchestrator/design_model_context.hpp"
#include "types/free_json.hpp"

namespace zorv::orchestrator {

struct McpToolTarget {
  std::string server;                     // server id ("zorv-design", a user's server id, ...)
  std::string url;                        // endpoint; "builtin://<id>" for built-in servers
  std::string tool;                       // the tool's own name on its server
  std::optional<std::string> project_id;  // bound into built-in calls
  std::optional<std::string> token;       // access token of a user-configured server
  std::optional<orchestrator::DesignModelContext> design_context;  // handed to team tools
  // User-configured servers only: how the server is reached and the stdio pool epoch the route
  // was resolved at (no transport: HTTP at `url`).
  std::optional<mcp_client::ResolvedTransport> transport;
  mcp_client::McpPoolEpoch epoch = 0;
  types::FreeJson input_schema;
};

// Model-facing tool name -> target.
using ToolTargets = std::unordered_map<std::string, McpToolTarget>;

}  // namespace zorv::orchestrator
