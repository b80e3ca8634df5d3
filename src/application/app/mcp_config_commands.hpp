#pragma once
// The MCP server configuration commands: save_mcp_server_cmd and remove_mcp_server_cmd (one
// user-configured server with its secrets, inside an MCP configuration transaction),
// set_mcp_token_cmd, mcp_token_status_cmd and mcp_resolve_command_cmd. Register before the
// first call.
//
// Lock order: settings_command_lock(), then the account write, then (inside the pool kill) the
// stdio pool. Save, remove and the token write hold the first two for the whole command, so a
// removal that rolls its snapshot back never overwrites a token stored meanwhile.
//
// Results: std::expected with AppError; the command handlers throw it to the dispatcher. Every
// path releases the write and the lock. The functions block the calling thread (the pool kill
// for up to 5 s).

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"
#include "json/json.hpp"
#include "types/mcp_config.hpp"

namespace zorv::app {

class Dispatcher;

// One requested secret change of a save: kind "env" or "header", the entry's key, and the new
// value (blank after trimming: delete the secret).
struct McpSecretMutation {
  std::string kind;
  std::string key;
  std::string value;
};

// Ends every pooled stdio session before a change that a running child may depend on. The
// commands pass mcp_custom::kill_all_for_config_change.
using McpPoolKill = std::function<std::expected<void, AppError>()>;

[[nodiscard]] std::expected<void, AppError> save_mcp_server_with(
    const types::McpServerConfig& server, const std::vector<McpSecretMutation>& mutations,
    std::uint64_t expected_generation, const McpPoolKill& kill);
// `server_id` is trimmed before the lookup.
[[nodiscard]] std::expected<void, AppError> remove_mcp_server_with(
    std::string_view server_id, std::uint64_t expected_generation, const McpPoolKill& kill);

void register_mcp_config_commands(Dispatcher& dispatcher);

}  // namespace zorv::app

template <> struct zorv::json::Describe<zorv::app::McpSecretMutation> {
  using T = zorv::app::McpSecretMutation;
  static constexpr std::string_view name = "McpSecretMutation";
  static constexpr auto fields = ::zorv::json::field_table(field("kind", &T::kind), field("key", &T::key),
                                                 field("value", &T::value));
};
