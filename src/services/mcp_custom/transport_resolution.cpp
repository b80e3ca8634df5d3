/*
 * Fills a server's transport with stored secret values, and works out which stored accounts belong
 * to a server so that they can be deleted. Both halves rest on account names made of a kind
 * prefix, the server id, an underscore and the key. Because ids and keys may themselves hold
 * underscores, one name can fit several ids, and the longest configured one owns it. The listing
 * gathers candidates from the declared entries, two folder scans and the token name, then drops
 * what another server owns; deletion and the all-servers listing build on it.
 */
#include "mcp_custom/transport_resolution.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "account/secret_store.hpp"
#include "core/text.hpp"
#include "mcp_client/mcp_client.hpp"
#include "research/fastmoss.hpp"
#include "store/fsutil.hpp"
#include "types/mcp_config.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::mcp_custom {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEnvPrefix = "mcp_env_";
constexpr std::string_view kHeaderPrefix = "mcp_header_";

bool is_key_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// True when `name` is an env or header account of `id` ("mcp_env_<id>_…", "mcp_header_<id>_…").
bool names_account_of(std::string_view name, std::string_view id) {
  for (const std::string_view prefix : {kEnvPrefix, kHeaderPrefix}) {
    // The strict size test keeps the index of the closing underscore in range: for the id "shop"
    // under the 8-byte env prefix that is index 12, so the name needs at least 13 bytes. The
    // underscore keeps "shop" from matching "mcp_env_shops_KEY", but "mcp_env_shop_eu_KEY" still
    // matches it, so a match alone does not settle ownership.
    if (name.size() > prefix.size() + id.size() && name.starts_with(prefix) &&
        name.substr(prefix.size(), id.size()) == id && name[prefix.size() + id.size()] == '_')
      return true;
  }
  return false;
}

// The file names of a folder, invalid UTF-8 replaced; a folder that cannot be listed, and
// entries that cannot be read, give nothing.
std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A scan that fails midway still returns the names read so far.
    if (ec) break;
    names.push_back(text::from_utf8_lossy(it->path().filename().native()));
  }
  return names;
}

// An id that breaks the key rule is passed over, not reported: secret_account builds no name for
// it, and one bad entry must not block the listing of another server.
std::vector<std::string> valid_server_ids(const types::Settings& settings) {
  std::vector<std::string> ids;
  for (const auto& server : settings.mcp_servers) {
    const std::string_view id = text::trim(server.id);
    if (valid_secret_key(id)) ids.emplace_back(id);
  }
  return ids;
}

// A failed read gives none, so the transport is resolved without that entry instead of failing.
std::optional<std::string> store_lookup(std::string_view account) {
  auto value =
      account::get_secret_ns_in(fsutil::data_root(), account::kWorkspaceNamespace, account);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

bool valid_secret_key(std::string_view key) {
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < key.size()) {
    // Decoding whole code points rejects a non-ASCII letter as one character. The count is raised
    // only after a character passes, so 64 letters are accepted and the 65th ends the loop with
    // false.
    if (!is_key_char(text::next_code_point(key, pos)) || ++chars > 64) return false;
  }
  return chars > 0;
}

std::expected<std::string, AppError> secret_account(std::string_view server_id,
                                                    std::string_view kind, std::string_view key) {
  const std::string_view id = text::trim(server_id);
  if (!valid_secret_key(id))
    return std::unexpected(
        AppError::config(fmt::format("Invalid MCP server id {}", text::debug_quote(server_id))));
  // The key is not trimmed, unlike the id: " KEY" fails here because of its space.
  if (!valid_secret_key(key))
    return std::unexpected(
        AppError::config(fmt::format("Invalid {} name {} \u2014 letters, digits, '_' and '-' only",
                                     kind, text::debug_quote(key))));
  if (kind == "header") return fmt::format("{}{}_{}", kHeaderPrefix, id, key);
  if (kind == "env") return fmt::format("{}{}_{}", kEnvPrefix, id, key);
  return std::unexpected(AppError::config(
      fmt::format("Unknown MCP secret kind {} (expected env|header)", text::debug_quote(kind))));
}

std::optional<ResolvedTransport> resolve_transport_with(const types::McpServerConfig& server,
                                                        const SecretLookup& lookup) {
  if (!server.transport) return std::nullopt;
  // A hand-edited settings file may name a key that no save accepts: such an entry is left out
  // like one without a stored value.
  auto pairs = [&](std::string_view prefix, const std::vector<types::McpSecretEntry>& entries) {
    std::vector<mcp_client::NameValue> out;
    for (const auto& entry : entries) {
      if (!valid_secret_key(entry.key)) continue;
      // Only an absent value drops the entry; a stored empty string is passed on.
      if (auto value = lookup(fmt::format("{}{}_{}", prefix, server.id, entry.key)))
        out.emplace_back(entry.key, std::move(*value));
    }
    return out;
  };
  if (const auto* http = server.transport->http())
    return ResolvedTransport{
        ResolvedTransport::Http{http->url, pairs(kHeaderPrefix, http->headers)}, server.name};
  // Reached only when http() is null; the dereference relies on a transport being either HTTP or
  // stdio.
  const auto& stdio = *server.transport->stdio();
  return ResolvedTransport{
      ResolvedTransport::Stdio{stdio.command, stdio.args, pairs(kEnvPrefix, stdio.env)},
      server.name};
}

std::optional<ResolvedTransport> resolve_transport(const types::McpServerConfig& server) {
  return resolve_transport_with(server, &store_lookup);
}

bool command_resolvable(std::string_view command) {
  const std::string_view trimmed = text::trim(command);
  if (trimmed.empty()) return false;
  std::error_code ec;
  // One separator is enough to make the command a path, and PATH is then not searched. The
  // error_code form turns a failed file query into false instead of an exception.
  if (trimmed.find_first_of("/\\") != std::string_view::npos)
    return fs::is_regular_file(fs::path(std::string(trimmed)), ec);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // Without a further colon the length is npos and the rest is taken whole, so the last element
    // needs no case of its own. "/usr/bin::/opt" gives "/usr/bin", then the working directory,
    // then "/opt".
    const std::string_view folder = rest.substr(0, colon);
    const fs::path dir = folder.empty() ? fs::path(".") : fs::path(std::string(folder));
    if (fs::is_regular_file(dir / std::string(trimmed), ec)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> secret_account_owner(std::string_view account,
                                                const std::vector<std::string>& server_ids) {
  const std::string* owner = nullptr;
  for (const auto& id : server_ids) {
    // With the ids "shop" and "shop_eu", "mcp_env_shop_eu_KEY" fits both and goes to "shop_eu".
    // Two matches of equal length can only be the same id repeated, so the order of the list does
    // not matter.
    if (names_account_of(account, id) && (owner == nullptr || id.size() > owner->size()))
      owner = &id;
  }
  if (owner == nullptr) return std::nullopt;
  return *owner;
}

std::expected<std::vector<std::string>, AppError> server_secret_accounts_in_settings(
    const types::McpServerConfig& server, const types::Settings& settings) {
  const std::string id(text::trim(server.id));
  if (!valid_secret_key(id))
    return std::unexpected(
        AppError::config(fmt::format("Invalid MCP server id {}", text::debug_quote(id))));

  std::set<std::string> accounts;
  if (server.transport) {
    const bool http = server.transport->http() != nullptr;
    const auto& entries = http ? server.transport->http()->headers : server.transport->stdio()->env;
    for (const auto& entry : entries) {
      auto name = secret_account(id, http ? "header" : "env", entry.key);
      // Unlike resolve_transport_with, which skips a bad key, the listing fails, so a deletion
      // does not start from an incomplete list.
      if (!name) return std::unexpected(std::move(name.error()));
      accounts.insert(std::move(*name));
    }
  }

  const fs::path root = fsutil::data_root();
  // The folder scans find accounts whose keys the settings no longer declare.
  for (auto& name : file_names(root / account::kSecretsDir / account::kWorkspaceNamespace)) {
    if (names_account_of(name, id)) accounts.insert(std::move(name));
  }
  for (const auto& name : file_names(root)) {
    if (!name.starts_with(account::kFlatSecretPrefix)) continue;
    // Without its flat prefix the name equals the namespaced one, so an account stored in both
    // forms is listed once.
    std::string bare = name.substr(account::kFlatSecretPrefix.size());
    if (names_account_of(bare, id)) accounts.insert(std::move(bare));
  }

  // The account the token commands write, by the connectors' one naming rule.
  accounts.insert(research::fastmoss::token_secret_name(id));

  std::vector<std::string> ids = valid_server_ids(settings);
  // The server may already be gone from the settings. Without its own id here,
  // "mcp_env_shop_eu_KEY" of a removed "shop_eu" would count as owned by a remaining "shop" and be
  // left out.
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  std::vector<std::string> out;
  for (const auto& name : accounts) {
    const auto owner = secret_account_owner(name, ids);
    // A name without an owner is kept, which lets the token account through. Declared names are
    // filtered too.
    if (!owner || *owner == id) out.push_back(name);
  }
  return out;
}

std::expected<std::vector<std::string>, AppError> server_secret_accounts(
    const types::McpServerConfig& server) {
  auto settings = workspace::get_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  return server_secret_accounts_in_settings(server, *settings);
}

std::expected<void, AppError> delete_server_secrets(const types::McpServerConfig& server) {
  // The whole list is made before the first deletion, so unreadable settings or an invalid key
  // delete nothing.
  auto accounts = server_secret_accounts(server);
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  for (const auto& name : *accounts) {
    if (auto deleted = account::delete_secret(name); !deleted)
      return std::unexpected(std::move(deleted.error()));
  }
  return {};
}

std::expected<std::vector<std::string>, AppError> settings_secret_accounts(
    const types::Settings& settings) {
  std::set<std::string> merged;
  for (const auto& server : settings.mcp_servers) {
    // A built-in server is not listed, but its id still takes part in the ownership test through
    // the settings passed below, so its env and header accounts are not claimed by a shorter
    // configured id.
    if (server.builtin) continue;
    auto accounts = server_secret_accounts_in_settings(server, settings);
    if (!accounts) return std::unexpected(std::move(accounts.error()));
    merged.insert(accounts->begin(), accounts->end());
  }
  return std::vector<std::string>(merged.begin(), merged.end());
}

std::vector<mcp_client::McpTool> parse_tools_from(const nlohmann::json& result) {
  return mcp_client::parse_tools_value(result);
}

}  // namespace zorv::mcp_custom
