#include "app/mcp_tool_commands.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "account/quiescing.hpp"
#include "app/dispatcher.hpp"
#include "core/test_override.hpp"
#include "core/text.hpp"
#include "first_party_mcp/tables.hpp"
#include "mcp_custom/entry_points.hpp"
#include "mcp_custom/epoch.hpp"
#include "mcp_custom/transport_resolution.hpp"
#include "net/http.hpp"
#include "platform/runtime.hpp"
#include "research/connectors.hpp"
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

using mcp_client::McpPoolEpoch;
using mcp_client::ResolvedTransport;

constexpr int kStdioCallAttempts = 2;
constexpr std::size_t kTransportDetailChars = 200;
constexpr std::chrono::seconds kProbeTimeout{10};

// The certificate authorities the address probe trusts instead of the system's (tests' TLS fakes).
constinit TestOverride<std::string> g_probe_ca_file;

std::function<void()>& between_stdio_attempts_hook() {
  static std::function<void()> hook;
  return hook;
}

const research::ResearchConnectors& connectors() { return *research::builtin_connectors(); }

// The settings command lock, an account write for `generation` and the enabled server `id`.
struct McpCommandHold {
  std::unique_lock<std::mutex> lock;
  account_boundary::AccountWrite write;
  types::McpServerConfig server;

  // The write is ended first, then the lock is released.
  void release() {
    write.release();
    if (lock.owns_lock()) lock.unlock();
  }
};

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

enum class ServerKind { Builtin, SocialResearch, ShopResearch, Configured };

ServerKind server_kind(std::string_view id) {
  if (first_party_mcp::is_builtin(id)) return ServerKind::Builtin;
  if (research::is_monid_id(id)) return ServerKind::SocialResearch;
  if (research::is_fastmoss_id(id)) return ServerKind::ShopResearch;
  return ServerKind::Configured;
}

// A user-configured server as one request reaches it. Holds secret values: never logged.
struct PreparedServer {
  std::string id;
  ResolvedTransport transport;
  std::optional<std::string> token;
  McpPoolEpoch epoch = 0;
};

// The address and bearer token of a call: the stored token of the active workspace, and the
// shop-research key placed in the address where it applies.
research::CallAuth call_auth(const types::McpServerConfig& server) {
  std::optional<std::string> token = connectors().token_for_active(server.id);
  if (token) *token = std::string(text::trim(*token));
  return connectors().auth_for_call(server.id, server.url, std::move(token));
}

// An HTTP transport is sent to the call address, keeping its headers; no transport at all means
// that address over HTTP without extra headers, under the server's name.
ResolvedTransport settle_transport(std::optional<ResolvedTransport> resolved, std::string url,
                                   const types::McpServerConfig& server) {
  if (!resolved) return ResolvedTransport{ResolvedTransport::Http{std::move(url), {}}, server.name};
  if (auto* http = resolved->http()) http->url = std::move(url);
  return std::move(*resolved);
}

// Under the lock and the write, so that a configuration or credential change happens wholly
// before or wholly after; a later kill-all makes the reserved epoch stale.
PreparedServer prepare_server(const types::McpServerConfig& server) {
  research::CallAuth auth = call_auth(server);
  ResolvedTransport transport =
      settle_transport(mcp_custom::resolve_transport(server), std::move(auth.url), server);
  return {server.id, std::move(transport), std::move(auth.token), mcp_custom::reserve_pool_epoch()};
}

// An account change while the server worked turns its answer, whatever it was, into the
// boundary's error. A fresh write for the same generation, ended at once, so that a transition
// never waits for a server.
void recheck_account_boundary(std::uint64_t generation) {
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  write->release();
}

OJson tools_json(const std::vector<mcp_client::McpTool>& tools) {
  OJson out = OJson::array();
  for (const auto& tool : tools) out.push_back(first_party_mcp::mcp_tool_json(tool));
  return out;
}

OJson mcp_list_tools_cmd(std::string_view server_id, std::uint64_t generation) {
  McpCommandHold hold = hold_for_mcp_command(server_id, generation);
  std::expected<std::vector<mcp_client::McpTool>, AppError> tools;
  switch (server_kind(hold.server.id)) {
    case ServerKind::Builtin:
      tools = first_party_mcp::list_tools(hold.server.id);
      break;
    case ServerKind::SocialResearch:
      tools = connectors().list_social_tools();
      break;
    case ServerKind::ShopResearch:
      tools = connectors().list_shop_tools();
      break;
    case ServerKind::Configured: {
      const PreparedServer prepared = prepare_server(hold.server);
      hold.release();
      runtime::declare_long_running();
      tools = mcp_custom::list_tools_at_epoch(prepared.id, prepared.transport, prepared.token,
                                              prepared.epoch);
      recheck_account_boundary(generation);
      return tools_json(mcp_tool_or_throw(std::move(tools)));
    }
  }
  hold.release();
  return tools_json(mcp_tool_or_throw(std::move(tools)));
}

// The stdio route's first call on a session that is not running only starts it (a restart
// notice); the second reaches the tool. Errors are never retried.
std::expected<Json, AppError> call_configured_tool(const PreparedServer& server,
                                                   std::string_view tool, const Json& arguments) {
  const bool stdio = server.transport.stdio() != nullptr;
  const int attempts = stdio ? kStdioCallAttempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0 && between_stdio_attempts_hook()) between_stdio_attempts_hook()();
    const types::FreeJson own_arguments{Json(arguments)};
    auto outcome = mcp_custom::call_tool_at_epoch(server.id, server.transport, server.token,
                                                  server.epoch, tool, own_arguments);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (const auto* result = std::get_if<types::FreeJson>(&*outcome)) return result->value();
    if (!stdio)
      return std::unexpected(AppError(app_error::McpProtocol{
          "HTTP MCP transport unexpectedly reported a stdio respawn"}));
  }
  return std::unexpected(AppError(app_error::McpProtocol{
      "stdio session for " + mcp_client::shown_server(server.transport) +
      " respawned twice serving one call"}));
}

OJson mcp_call_tool_cmd(std::string_view server_id, std::string_view name, const Json& arguments,
                        std::uint64_t generation) {
  const std::string_view tool = text::trim(name);
  if (tool.empty()) throw AppError::config("MCP tool name is empty");
  McpCommandHold hold = hold_for_mcp_command(server_id, generation);
  std::expected<Json, AppError> result;
  switch (server_kind(hold.server.id)) {
    case ServerKind::Builtin: {
      auto builtin = call_builtin_tool_from_command(hold.server.id, tool, arguments, generation,
                                                    std::move(hold.write), std::move(hold.lock));
      return OJson(mcp_tool_or_throw(std::move(builtin)));
    }
    case ServerKind::SocialResearch:
      hold.release();
      runtime::declare_long_running();
      result = connectors().call_social_tool(tool, arguments, generation, CancelToken::never());
      break;
    case ServerKind::ShopResearch:
      hold.release();
      runtime::declare_long_running();
      result = connectors().call_shop_tool(tool, arguments, generation, CancelToken::never());
      break;
    case ServerKind::Configured: {
      const PreparedServer prepared = prepare_server(hold.server);
      hold.release();
      runtime::declare_long_running();
      result = call_configured_tool(prepared, tool, arguments);
      break;
    }
  }
  recheck_account_boundary(generation);
  return OJson(mcp_tool_or_throw(std::move(result)));
}

// The initialize request of the address test: compact, members in name order, client version
// "0.0.14", no token, no configured header, no session.
std::string probe_body() {
  const Json body = {
      {"id", 1},
      {"jsonrpc", "2.0"},
      {"method", "initialize"},
      {"params",
       {{"capabilities", Json::object()},
        {"clientInfo", {{"name", "zorv"}, {"version", "0.0.14"}}},
        {"protocolVersion", "2025-06-18"}}}};
  return body.dump();
}

// Whether `url` answers the initialize probe with 200 to 299 or 401 (a server that demands
// sign-in is there). Only the status is read; a redirect to another origin is not followed and
// counts as no answer. Fails only when no client can be built.
std::expected<bool, AppError> probe_mcp_address(std::string_view url) {
  std::optional<http::Client> client;
  try {
    http::ClientOptions options;
    options.total_timeout = kProbeTimeout;
    // The address is the user's text: a redirect takes it nowhere else, and never off https.
    options.cross_origin_redirects = false;
    if (std::string ca = g_probe_ca_file.value_or(""); !ca.empty()) options.ca_file = std::move(ca);
    client.emplace(std::move(options));
  } catch (const std::exception& e) {
    return std::unexpected(AppError::network(std::string("HTTP client could not be built: ") +
                                             e.what()));
  }
  http::Request request;
  request.method = "POST";
  request.url = std::string(text::trim(url));
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
  request.body = probe_body();
  request.key_in_path = true;
  auto response = client->send(std::move(request));
  if (!response) return false;
  const int status = response->status();
  return (status >= 200 && status <= 299) || status == 401;
}

OJson test_mcp_server_cmd(std::string_view url) {
  runtime::declare_long_running();
  return mcp_tool_or_throw(probe_mcp_address(url));
}

OJson transport_probe_json(bool reachable, std::string detail) {
  OJson out = OJson::object();
  out["reachable"] = reachable;
  out["detail"] = std::move(detail);
  return out;
}

// Every configured entry counts, enabled or not and whatever its id, as a user-configured server.
OJson test_mcp_transport_cmd(const std::string& server_id, std::uint64_t generation) {
  std::unique_lock lock(account::settings_command_lock());
  auto write = account_boundary::begin_write(generation);
  if (!write) throw std::move(write.error());
  types::Settings settings;
  if (auto loaded = workspace::get_settings()) settings = std::move(*loaded);
  const std::string_view wanted = text::trim(server_id);
  const auto found = std::ranges::find(settings.mcp_servers, wanted, &types::McpServerConfig::id);
  if (found == settings.mcp_servers.end()) {
    write->release();
    throw AppError::config("MCP server \"" + server_id + "\" is not configured");
  }
  const types::McpServerConfig& server = *found;
  research::CallAuth auth = call_auth(server);
  const McpPoolEpoch epoch = mcp_custom::reserve_pool_epoch();
  std::optional<ResolvedTransport> resolved = mcp_custom::resolve_transport(server);
  write->release();
  lock.unlock();
  runtime::declare_long_running();

  if (resolved) {
    const ResolvedTransport transport =
        settle_transport(std::move(resolved), std::move(auth.url), server);
    auto tools = mcp_custom::list_tools_at_epoch(server.id, transport, auth.token, epoch);
    recheck_account_boundary(generation);
    if (tools) return transport_probe_json(true, "");
    return transport_probe_json(
        false, std::string(text::cut_to_chars(tools.error().message(), kTransportDetailChars)));
  }
  // No transport: the bare address probe, between two epoch checks so that nothing is reported
  // across a configuration or account change.
  if (auto current = mcp_custom::require_pool_epoch(epoch); !current)
    throw std::move(current.error());
  const bool reachable = probe_mcp_address(auth.url).value_or(false);
  if (auto current = mcp_custom::require_pool_epoch(epoch); !current)
    throw std::move(current.error());
  recheck_account_boundary(generation);
  return transport_probe_json(reachable, "");
}

OJson builtin_mcp_tool_browser_cmd(std::string_view server_id) {
  OJson out = OJson::array();
  for (const auto& row : mcp_tool_or_throw(first_party_mcp::tool_browser(text::trim(server_id))))
    out.push_back(first_party_mcp::tool_row_json(row));
  return out;
}

}  // namespace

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

std::expected<Json, AppError> call_builtin_tool_from_command(
    std::string_view server, std::string_view tool, Json arguments,
    std::uint64_t expected_generation, account_boundary::AccountWrite write,
    std::unique_lock<std::mutex> lock) {
  const auto scope = first_party_mcp::tool_scope(server, tool);
  if (scope == first_party_mcp::ToolScope::LongRunning) {
    write.release();
    if (lock.owns_lock()) lock.unlock();
    return first_party_mcp::call_tool_at_with_design_context(server, tool, std::move(arguments),
                                                              expected_generation, std::nullopt);
  }
  std::expected<Json, AppError> result = std::unexpected(AppError::config(""));
  {
    account::SettingsLockHeldAcrossCalls held;
    result = first_party_mcp::call_tool_at_with_design_context(
        server, tool, std::move(arguments), expected_generation, std::nullopt);
  }
  if (lock.owns_lock()) lock.unlock();
  write.release();
  return result;
}

void set_probe_ca_file_for_testing(std::optional<std::string> ca_file) {
  g_probe_ca_file.replace(std::move(ca_file));
}

void set_between_stdio_attempts_hook_for_testing(std::function<void()> hook) {
  between_stdio_attempts_hook() = std::move(hook);
}

void register_mcp_tool_commands(Dispatcher& dispatcher) {
  dispatcher.register_handler("builtin_mcp_tool_browser_cmd", [](const Args& args) {
    return builtin_mcp_tool_browser_cmd(args.text(0));
  });
  dispatcher.register_handler("mcp_list_tools_cmd", [](const Args& args) {
    return mcp_list_tools_cmd(args.text(0), args.unsigned_int(1));
  });
  dispatcher.register_handler("mcp_call_tool_cmd", [](const Args& args) {
    return mcp_call_tool_cmd(args.text(0), args.text(1), args.json(2), args.unsigned_int(3));
  });
  dispatcher.register_handler("test_mcp_transport_cmd", [](const Args& args) {
    return test_mcp_transport_cmd(args.text(0), args.unsigned_int(1));
  });
  dispatcher.register_handler("test_mcp_server_cmd",
                              [](const Args& args) { return test_mcp_server_cmd(args.text(0)); });
}

}  // namespace zorv::app
