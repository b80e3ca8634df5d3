#pragma once
// The social-research connector's fixed tool catalog: the six tools every gatherer offers for a
// social-research server id instead of asking a server (discover, inspect, run, runs_get,
// runs_stop, balance), each with its description for the model and its input schema.

#include <vector>

#include "mcp_client/mcp_tool.hpp"

namespace zorv::research::monid_tools {

// The six rows in catalog order, built anew on each call (no copy shares a schema with another
// call's). Each schema holds "type" "object", "properties" (each property only its "type") and,
// but for balance, "required" in catalog order.
std::vector<mcp_client::McpTool> list_tools();

}  // namespace zorv::research::monid_tools
