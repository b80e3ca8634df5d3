#pragma once
// The tool lists of the built-in servers: zorv-design, zorv-canvas, zorv-media and zorv-cron
// from the embedded registry's "mcp-tool" artifacts (top-level "x-" schema members stripped),
// zorv-fs and zorv-apps from the local-machine catalogs, and zorv-canvas followed by its two
// tools of its own; the narrowing to tools with a tool-class row; and the rows of the front
// end's tool browser with per-tool call counts. Any thread; failures are values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "mcp_client/mcp_tool.hpp"

namespace zorv::first_party_mcp {

using mcp_client::McpTool;

// One row of the tool browser.
struct BuiltinToolRow {
  std::string name;
  std::string description;
  types::FreeJson input_schema;
  bool implemented = false;      // the pair has a TOOL_SCOPES row
  std::uint64_t call_count = 0;  // calls counted for "<server>.<tool>"
};

// Config "\"{server}\" is not a built-in MCP server".
AppError not_builtin_error(std::string_view server_id);

// The server's tool definitions in catalog order. Config error for an id that is not built-in;
// a registry that cannot be built fails with its own error.
[[nodiscard]] std::expected<std::vector<McpTool>, AppError> list_tools(std::string_view server_id);

// The schema offered to the model: an object without its top-level "x-" members (deeper levels
// unchanged); anything else becomes {"properties": {}, "type": "object"}.
nlohmann::json strip_extensions(const nlohmann::json& schema);

// list_tools narrowed to the pairs that have a TOOL_SCOPES row, same order.
[[nodiscard]] std::expected<std::vector<McpTool>, AppError> list_implemented_tools(
    std::string_view server_id);

// The browser rows of the server, in catalog order. Unreadable counters count as none.
[[nodiscard]] std::expected<std::vector<BuiltinToolRow>, AppError> tool_browser(
    std::string_view server_id);

// JSON forms for the front end, keys in the record's order.
nlohmann::ordered_json mcp_tool_json(const McpTool& tool);
nlohmann::ordered_json tool_row_json(const BuiltinToolRow& row);

}  // namespace zorv::first_party_mcp
