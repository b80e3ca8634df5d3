#pragma once
// The MCP client of user-configured servers that agent turns use (mcp_client::McpClient): the
// pool epoch of this process, transports resolved with the secret store's values, listings and
// calls at an epoch through the entry points, plain HTTP listings and JSON-RPC exchanges through
// mcp_client.

#include <memory>

#include "mcp_client/mcp_custom.hpp"

namespace zorv::mcp_custom {

// The one client of the process; immutable, callable from any thread.
std::shared_ptr<const mcp_client::McpClient> custom_mcp_client();

}  // namespace zorv::mcp_custom
