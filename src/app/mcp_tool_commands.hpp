#pragma once
// The MCP tool commands of the built-in servers: builtin_mcp_tool_browser_cmd, and the built-in
// branch of mcp_list_tools_cmd and mcp_call_tool_cmd (other server kinds answer "command NAME is
// not available yet" until their clients exist), with the configured-server lookup they share.
// Register before the first call.
//
// Lock order: settings_command_lock(), then the account write. Built-in tools that are not
// long-running run with both held; long-running ones after both were released.

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "store/account_boundary.hpp"
#include "types/mcp_config.hpp"

namespace zorv::app {

class Dispatcher;

// The configured and enabled server `id` (exact comparison), from the settings (unreadable
// settings count as an empty list). Config "MCP server \"{id}\" is not configured" or
// "MCP server \"{name}\" is disabled".
[[nodiscard]] std::expected<types::McpServerConfig, AppError> enabled_mcp_server(
    std::string_view id);

// Runs one built-in tool for the call command. Takes over the open write and the held lock and
// has released both when it returns.
[[nodiscard]] std::expected<nlohmann::json, AppError> call_builtin_tool_from_command(
    std::string_view server, std::string_view tool, nlohmann::json arguments,
    std::uint64_t expected_generation, account_boundary::AccountWrite write,
    std::unique_lock<std::mutex> lock);

void register_mcp_tool_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
