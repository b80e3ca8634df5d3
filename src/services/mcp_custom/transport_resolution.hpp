#pragma once
// How a user-configured MCP server's settings entry becomes what one request needs
// (`ResolvedTransport`, secret values filled in from the secret store), the naming of the
// server's secret accounts, the complete set of accounts that belong to one server or to all
// configured servers (which removal, sign-out and reset delete), the test whether a stdio
// command can be found, and the reading of a tools/list result.
//
// Accounts live in the secret store's namespace "workspace":
//   mcp_env_<server>_<KEY>, mcp_header_<server>_<KEY>  one environment variable or header value
//   mcp_token_<org>_<server>                           the shop-research server's token of an org
//   mcp_token_<server>                                 any other server's token
// The settings hold only the keys.
//
// Plain synchronous functions with no lock of their own; callers that need the configuration and
// the secrets to agree hold the settings command lock around them. A resolved transport carries
// secret values: keep it for one request, never log it.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "mcp_client/mcp_tool.hpp"
#include "mcp_client/transport.hpp"

namespace zorv::types {
struct McpServerConfig;
struct Settings;
}  // namespace zorv::types

namespace zorv::mcp_custom {

using mcp_client::ResolvedTransport;

// 1 to 64 characters, each an ASCII letter, an ASCII digit, "_" or "-". Server ids and the keys
// of environment variables and headers follow it.
bool valid_secret_key(std::string_view key);

// "mcp_header_<id>_<key>" for the kind "header", "mcp_env_<id>_<key>" for "env", with the id
// trimmed of white space. Config errors, checked in this order: "Invalid MCP server id {}",
// "Invalid {kind} name {} — letters, digits, '_' and '-' only", "Unknown MCP secret kind {}
// (expected env|header)" (quoted values in text::debug_quote form).
[[nodiscard]] std::expected<std::string, AppError> secret_account(std::string_view server_id,
                                                                  std::string_view kind,
                                                                  std::string_view key);

// The value of a secret account, or none (absent, or unreadable).
using SecretLookup = std::function<std::optional<std::string>(std::string_view account)>;

// The entry's transport with the secret values that `lookup` finds, in the order of its entries;
// an entry without a value, or whose key is not a valid secret key, is left out. None when the
// entry has no transport (callers then reach its `url` over HTTP without extra headers). An HTTP
// transport keeps its own url; the entry's name goes with it for error texts. Never fails.
std::optional<ResolvedTransport> resolve_transport_with(const types::McpServerConfig& server,
                                                        const SecretLookup& lookup);
// resolve_transport_with over the secret store of the data root.
std::optional<ResolvedTransport> resolve_transport(const types::McpServerConfig& server);

// Whether a stdio command names an existing regular file: a command with "/" or "\" as a path
// (relative to the working directory), a bare name through the folders of PATH (an empty
// element is the working directory; no PATH: false). The execute permission is not looked at.
bool command_resolvable(std::string_view command);

// The id among `server_ids` that owns an env or header account: the longest id for which the
// account begins with "mcp_env_<id>_" or "mcp_header_<id>_". Token accounts have no owner.
std::optional<std::string> secret_account_owner(std::string_view account,
                                                const std::vector<std::string>& server_ids);

// Every account of one server, sorted by bytes without repeats: its declared env or header
// accounts, the stored namespaced and flat ("<data root>/.secret_<account>") env and header
// accounts under its id, and its one token account; minus those that another configured server
// owns. An invalid id or stored key fails with the Config error of secret_account; folders that
// cannot be listed add nothing.
[[nodiscard]] std::expected<std::vector<std::string>, AppError> server_secret_accounts_in_settings(
    const types::McpServerConfig& server, const types::Settings& settings);
// The same against the current settings (whose read error is answered).
[[nodiscard]] std::expected<std::vector<std::string>, AppError> server_secret_accounts(
    const types::McpServerConfig& server);
// Deletes server_secret_accounts in order from every place the secret store keeps them; the first
// failure stops and is answered (the accounts after it stay).
[[nodiscard]] std::expected<void, AppError> delete_server_secrets(
    const types::McpServerConfig& server);
// The accounts of every configured server that is not built in, merged, sorted, without repeats;
// the first failure is answered and nothing is listed.
[[nodiscard]] std::expected<std::vector<std::string>, AppError> settings_secret_accounts(
    const types::Settings& settings);

// The tools of a tools/list result, by the rules of mcp_client::parse_tools (one reader for
// both). Never fails.
std::vector<mcp_client::McpTool> parse_tools_from(const nlohmann::json& result);

}  // namespace zorv::mcp_custom
