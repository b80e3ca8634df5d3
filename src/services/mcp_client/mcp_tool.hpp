#pragma once
// McpTool: one tool that an MCP server offers, as every tool source produces it (user-configured
// HTTP and stdio servers, the built-in servers). A plain value; copies share the schema.
//
// The front end receives it as {"name", "description", "input_schema"} in this order (see
// first_party_mcp::mcp_tool_json); servers send the schema as "inputSchema". Never read back.

#include <string>

#include "types/free_json.hpp"

namespace zorv::mcp_client {

struct McpTool {
  std::string name;         // never blank
  std::string description;  // empty when the server gave none
  types::FreeJson input_schema;
};

}  // namespace zorv::mcp_client
