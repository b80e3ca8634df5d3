/*
 * Handles the commands that browse, list and call the tools of built-in MCP servers. Listing and
 * calling first go through hold_for_mcp_command, which takes the settings lock, opens an account
 * write and looks up the enabled server, in that order. Listing gives both up before it builds its
 * answer; calling hands them to call_builtin_tool_from_command, which decides by the tool's scope
 * when to let go. Internal failures travel as std::expected and become thrown AppErrors at the
 * handler level.
 */
#include "app/mcp_tool_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "account/quiescing.hpp"
#include "app/dispatcher.hpp"
#include "core/text.hpp"
#include "first_party_mcp/tables.hpp"
#include "tools/catalogs.hpp"
#include "tools/dispatch.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

template <class T> T mcp_tool_or_throw(std::expected<T, AppError> value) {
  if (!value) throw std::move(value.error());
  return std::move(*value);
}

AppError mcp_kind_not_available(std::string_view command) {
  return AppError::config("command " + std::string(command) + " is not available yet");
}

// The settings command lock, an account write for `generation` and the enabled server `id`.
struct McpCommandHold {
  // Members are destroyed in reverse order, so when an exception drops the hold, the mutex is
  // unlocked after the write is destroyed.
  std::unique_lock<std::mutex> lock;
  account_boundary::AccountWrite write;
  types::McpServerConfig server;
};

// The server is looked up last, so its enabled state is read while the lock and the write are
// held. On failure the write is released explicitly, and unwinding then frees the lock.
McpCommandHold hold_for_mcp_command(std::string_view server_id, std::uint64_t generation) {
  std::unique_lock lock(account::settings_command_lock());
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  auto server = enabled_mcp_server(text::trim(server_id));
  if (!server) {
    write->release();
    throw std::move(server.error());
  }
  return {std::move(lock), std::move(*write), std::move(*server)};
}

OJson mcp_list_tools_cmd(std::string_view server_id, std::uint64_t generation) {
  McpCommandHold hold = hold_for_mcp_command(server_id, generation);
  if (!first_party_mcp::is_builtin(hold.server.id)) {
    hold.write.release();
    throw mcp_kind_not_available("mcp_list_tools_cmd");
  }
  auto tools = first_party_mcp::list_tools(hold.server.id);
  // The result stays wrapped until the write and the lock are gone, so a failed listing throws
  // with neither held.
  hold.write.release();
  hold.lock.unlock();
  OJson out = OJson::array();
  for (const auto& tool : mcp_tool_or_throw(std::move(tools)))
    out.push_back(first_party_mcp::mcp_tool_json(tool));
  return out;
}

OJson mcp_call_tool_cmd(std::string_view server_id, std::string_view name, const Json& arguments,
                        std::uint64_t generation) {
  const std::string_view tool = text::trim(name);
  // A blank name is refused before the lock is taken, so it never waits for another command.
  if (tool.empty()) throw AppError::config("MCP tool name is empty");
  McpCommandHold hold = hold_for_mcp_command(server_id, generation);
  if (!first_party_mcp::is_builtin(hold.server.id)) {
    hold.write.release();
    throw mcp_kind_not_available("mcp_call_tool_cmd");
  }
  // Only the write and the lock are moved out; hold.server stays intact, so the id passed here
  // remains valid throughout the call.
  auto result = call_builtin_tool_from_command(hold.server.id, tool, arguments, generation,
                                               std::move(hold.write), std::move(hold.lock));
  return OJson(mcp_tool_or_throw(std::move(result)));
}

// Takes neither lock nor write and doesn't consult the settings, so a server's enabled flag plays
// no part here.
OJson builtin_mcp_tool_browser_cmd(std::string_view server_id) {
  OJson out = OJson::array();
  for (const auto& row : mcp_tool_or_throw(first_party_mcp::tool_browser(text::trim(server_id))))
    out.push_back(first_party_mcp::tool_row_json(row));
  return out;
}

}  // namespace

// The id must match exactly, so callers trim it first. The first match decides: a disabled entry
// ends the search even if a later one has the same id.
std::expected<types::McpServerConfig, AppError> enabled_mcp_server(std::string_view id) {
  types::Settings settings;
  if (auto loaded = workspace::get_settings()) settings = std::move(*loaded);
  for (auto& server : settings.mcp_servers) {
    if (server.id != id) continue;
    if (!server.enabled)
      return std::unexpected(AppError::config("MCP server \"" + server.name + "\" is disabled"));
    return std::move(server);
  }
  return std::unexpected(
      AppError::config("MCP server \"" + std::string(id) + "\" is not configured"));
}

// Owns the write and the lock from here on, and both are given up before a normal return on either
// path.
std::expected<Json, AppError> call_builtin_tool_from_command(
    std::string_view server, std::string_view tool, Json arguments,
    std::uint64_t expected_generation, account_boundary::AccountWrite write,
    std::unique_lock<std::mutex> lock) {
  const auto scope = first_party_mcp::tool_scope(server, tool);
  if (scope == first_party_mcp::ToolScope::LongRunning) {
    // A long-running tool runs with neither held, so other settings commands needn't wait for it;
    // expected_generation still goes along with the call.
    write.release();
    if (lock.owns_lock()) lock.unlock();
    return first_party_mcp::call_tool_at_with_design_context(server, tool, std::move(arguments),
                                                              expected_generation, std::nullopt);
  }
  // Placeholder that is overwritten below; the result is declared here because it must outlive the
  // inner scope.
  std::expected<Json, AppError> result = std::unexpected(AppError::config(""));
  {
    // The inner scope destroys this marker before the lock is released, so it covers only the tool
    // call.
    account::SettingsLockHeldAcrossCalls held;
    result = first_party_mcp::call_tool_at_with_design_context(
        server, tool, std::move(arguments), expected_generation, std::nullopt);
  }
  if (lock.owns_lock()) lock.unlock();
  write.release();
  return result;
}

void register_mcp_tool_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("builtin_mcp_tool_browser_cmd", [](const Args& args) {
    return builtin_mcp_tool_browser_cmd(args.text(0));
  });
  // The generation comes from the caller's arguments, at position 1 here and 3 for
  // mcp_call_tool_cmd.
  dispatcher.register_handler("mcp_list_tools_cmd", [](const Args& args) {
    return mcp_list_tools_cmd(args.text(0), args.unsigned_int(1));
  });
  dispatcher.register_handler("mcp_call_tool_cmd", [](const Args& args) {
    return mcp_call_tool_cmd(args.text(0), args.text(1), args.json(2), args.unsigned_int(3));
  });
}

}  // namespace zorv::app
