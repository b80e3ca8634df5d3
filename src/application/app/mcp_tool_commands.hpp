#pragma once
// The MCP tool commands of the settings window: mcp_list_tools_cmd and mcp_call_tool_cmd for every
// kind of configured server (built-in, social research, shop research, user-configured over
// stdio or HTTP), test_mcp_transport_cmd, test_mcp_server_cmd (the bare initialize probe of an
// address) and builtin_mcp_tool_browser_cmd, with the configured-server lookup they share.
// Register before the first call.
//
// Lock order: settings_command_lock(), then the account write. Built-in tools that are not
// long-running run with both held; long-running ones after both were released. Nothing waits on
// an MCP server or a research connector while either is held: the configuration, the secrets and
// the pool epoch are read under both, and once the server has answered a fresh write for the same
// generation checks that the account did not change meanwhile.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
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

// Tests only, set while no command runs: runs between the two attempts of a call on a stdio
// server (an empty function: nothing).
void set_between_stdio_attempts_hook_for_testing(std::function<void()> hook);

// Tests only: the address probe of test_mcp_server_cmd trusts the PEM certificate authorities
// of `ca_file` instead of the system's (nullopt restores them).
void set_probe_ca_file_for_testing(std::optional<std::string> ca_file);

void register_mcp_tool_commands(Dispatcher& dispatcher);

}  // namespace zorv::app
