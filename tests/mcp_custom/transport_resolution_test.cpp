/*
 * Pins how a server's settings become a transport to run and a set of secret account names.
 * Account names are built from a kind, a server id and a key, so the tests start with those rules
 * and then follow the same names through transport resolution, the per-server lists, deletion and
 * sign-out. Ids may be prefixes of one another ("gh" and "gh_ent"), and much of the data checks
 * that one server's secrets are not taken for the other's. The fixtures work on a temporary root,
 * and the command lookup also changes the working directory and PATH of the whole process. Command
 * lookup and tool-list parsing stand apart from the accounts.
 */
#include "mcp_custom/transport_resolution.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "account/secret_store.hpp"
#include "app/services.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "support/file_bytes.hpp"
#include "support/machine_root.hpp"
#include "support/temp_root.hpp"
#include "types/mcp_config.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::mcp_custom {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;

types::McpServerConfig http_server(std::string id, std::vector<std::string> headers,
                                   std::string url = "https://mcp.example/mcp") {
  types::McpTransport::Http http{url, {}};
  for (auto& key : headers) http.headers.push_back({std::move(key)});
  return types::McpServerConfig{std::move(id), "Server", "https://entry.example/mcp", true, false,
                                types::McpTransport{std::move(http)}, std::nullopt};
}

// The entry's URL is left empty, and each env entry carries only its key, as in http_server.
types::McpServerConfig stdio_server(std::string id, std::vector<std::string> env) {
  types::McpTransport::Stdio stdio{"npx", {"-y", "server"}, {}};
  for (auto& key : env) stdio.env.push_back({std::move(key)});
  return types::McpServerConfig{std::move(id), "Server", "", true, false,
                                types::McpTransport{std::move(stdio)}, std::nullopt};
}

// Has an entry URL but no transport of its own: it resolves to nothing, yet it still owns a token
// account.
types::McpServerConfig bare_server(std::string id) {
  return types::McpServerConfig{std::move(id), "Server", "https://entry.example/mcp", true, false,
                                std::nullopt, std::nullopt};
}

// Folds both outcomes into one string so that a table can hold either. The "ok " prefix keeps an
// account name from being mistaken for an error text, and each error is also checked to be of kind
// "config".
std::string config_text(const std::expected<std::string, AppError>& r) {
  if (r) return "ok " + *r;
  EXPECT_STREQ(r.error().kind(), "config");
  return r.error().message();
}

// ---------------------------------------------------------------------------------------------
// Keys and account names

TEST(McpSecretKeys, ValidKeysHaveOneTo64AsciiLettersDigitsUnderscoresOrHyphens) {
  // 64 and 65 letters sit on either side of the length limit. The accented letter is refused
  // although it is a letter, because only ASCII counts.
  const struct {
    std::string key;
    bool valid;
  } cases[] = {
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false}, {"", false},
      {"cl\u00e9", false},          {"a.b", false},                {"a b", false},
      {"Ab_9-z", true},             {"-", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_secret_key(c.key), c.valid) << c.key;
}

TEST(McpSecretKeys, AccountNamesAndTheirRefusalsInCheckOrder) {
  // The rows with two faults fix the order of the checks: id, then key, then kind. "g\"h" with
  // "a.b" reports the id, and "other" with "a.b" reports the key, with the unknown kind quoted
  // inside that message. The id is trimmed (" gh " gives mcp_env_gh_TOKEN) but the key is not, so
  // " TOKEN" is refused.
  const struct {
    std::string id, kind, key, expected;
  } cases[] = {
      {" gh ", "env", "TOKEN", "ok mcp_env_gh_TOKEN"},
      {"gh", "header", "X-Api-Key", "ok mcp_header_gh_X-Api-Key"},
      {"gh", "ENV", "TOKEN", "Unknown MCP secret kind \"ENV\" (expected env|header)"},
      {"gh", "env", " TOKEN",
       "Invalid env name \" TOKEN\" \u2014 letters, digits, '_' and '-' only"},
      {"gh", "other", "a.b", "Invalid other name \"a.b\" \u2014 letters, digits, '_' and '-' only"},
      {"g\"h", "env", "a.b", "Invalid MCP server id \"g\\\"h\""},
      {"  ", "env", "TOKEN", "Invalid MCP server id \"  \""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config_text(secret_account(c.id, c.kind, c.key)), c.expected) << c.id << c.key;
}

TEST(McpSecretKeys, TheLongestConfiguredIdOwnsAnAccount) {
  const std::vector<std::string> ids = {"gh", "gh_ent"};
  // An id owns an account only when an underscore follows it. "mcp_env_gh_ent_X" fits both ids and
  // goes to the longer one; "mcp_header_gh_entX" has no underscore after "gh_ent", so it falls
  // back to "gh" with the key "entX". An empty key still has an owner, while token accounts have
  // none here because only the env and header prefixes count.
  const struct {
    std::string account;
    std::optional<std::string> owner;
  } cases[] = {
      {"mcp_env_gh_ent_X", "gh_ent"}, {"mcp_header_gh_ent_X", "gh_ent"},
      {"mcp_env_gh_X", "gh"},         {"mcp_header_gh_entX", "gh"},
      {"mcp_token_gh", std::nullopt}, {"mcp_env_ghX", std::nullopt},
      {"mcp_env_gh_", "gh"},          {"openai_api_key", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_account_owner(c.account, ids), c.owner) << c.account;
}

// ---------------------------------------------------------------------------------------------
// Resolution

TEST(McpTransportResolution, PairsFollowTheEntriesAndLeaveOutWhatHasNoValidKeyOrValue) {
  // The two "never" values are stored under invalid keys on purpose: if the key check were
  // dropped, they would turn up in the resolved pairs.
  const std::map<std::string, std::string> stored = {
      {"mcp_header_gh_B", "b-value"},   {"mcp_header_gh_Bad Key", "never"},
      {"mcp_env_local_A", "a-value"},   {"mcp_env_local_C", "c-value"},
      {"mcp_env_local_a.b", "never"},
  };
  // Collects every account asked for, across all the cases, in order. The server without a
  // transport adds nothing, and the valid but unstored header A is asked for and then left out of
  // the pairs.
  std::vector<std::string> asked;
  const SecretLookup lookup = [&](std::string_view account) -> std::optional<std::string> {
    asked.emplace_back(account);
    const auto it = stored.find(std::string(account));
    if (it == stored.end()) return std::nullopt;
    return it->second;
  };
  using Http = ResolvedTransport::Http;
  using Stdio = ResolvedTransport::Stdio;
  // The env entries are declared as C, a.b, A, so the expected C before A shows that declaration
  // order is kept and not sorted.
  const struct {
    types::McpServerConfig server;
    std::optional<ResolvedTransport> expected;
  } cases[] = {
      {bare_server("gh"), std::nullopt},
      {http_server("gh", {"A", "B", "Bad Key"}, "https://own.example/mcp"),
       ResolvedTransport{Http{"https://own.example/mcp", {{"B", "b-value"}}}, "Server"}},
      {stdio_server("local", {"C", "a.b", "A"}),
       ResolvedTransport{Stdio{"npx", {"-y", "server"}, {{"C", "c-value"}, {"A", "a-value"}}},
                         "Server"}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_transport_with(c.server, lookup), c.expected);
  // Stored keys that no save accepts are not even looked up.
  EXPECT_THAT(asked, ElementsAre("mcp_header_gh_A", "mcp_header_gh_B", "mcp_env_local_C",
                                 "mcp_env_local_A"));
}

class McpSecretStore : public test::TempRootTest {};

TEST_F(McpSecretStore, ResolutionReadsNamespacedAndFlatSecrets) {
  ASSERT_TRUE(account::set_secret("mcp_header_gh_Authorization", "Bearer ns"));
  // Written straight to disk, past the secret store, with a final newline that must not reach the
  // header value. X-None is stored in neither place and is simply left out.
  test::spit(root() / ".secret_mcp_header_gh_X-Flat", "flat\n");
  const auto resolved = resolve_transport(http_server("gh", {"Authorization", "X-Flat", "X-None"}));
  ASSERT_TRUE(resolved && resolved->http());
  const std::vector<mcp_client::NameValue> expected = {{"Authorization", "Bearer ns"},
                                                       {"X-Flat", "flat"}};
  EXPECT_EQ(resolved->http()->headers, expected);
}

// ---------------------------------------------------------------------------------------------
// Command lookup

class CommandLookup : public test::TempRootTest {
 protected:
  // The working directory is read in the initialiser list, before the body moves into the root.
  // The tree holds a file, a folder and a link to the file, one for each kind of match in the
  // table.
  CommandLookup() : cwd_(fs::current_path()) {
    if (const char* path = std::getenv("PATH")) path_ = path;
    test::spit(root() / "bin/tool", "#!/bin/sh\n");
    fs::create_directories(root() / "bin/folder");
    fs::create_symlink(root() / "bin/tool", root() / "bin/link");
    fs::current_path(root());
  }
  // Both settings belong to the process, so a later test would inherit them. This body runs before
  // the base class destructor, so the process has already left the temporary root by then.
  ~CommandLookup() override {
    fs::current_path(cwd_);
    if (path_) setenv("PATH", path_->c_str(), 1);
    else unsetenv("PATH");
  }

 private:
  fs::path cwd_;
  // A copy, since the pointer from getenv may not outlive a later setenv. Empty optional means
  // PATH was unset, which is restored as unset and not as an empty string.
  std::optional<std::string> path_;
};

TEST_F(CommandLookup, PathsAndBareNamesThroughPath) {
  const std::string bin = (root() / "bin").string();
  // Commands are trimmed first, and a blank one never resolves. A name with a separator skips
  // PATH: "bin/tool" is found from the root even with PATH at "/nowhere". "/nowhere::" does search
  // the working directory, but the root holds bin/tool and no plain "tool", so that row fails.
  const struct {
    std::optional<std::string> path_variable;
    std::string command;
    bool resolvable;
  } cases[] = {
      {bin, "  \t ", false},
      {bin, " tool ", true},
      {bin, "link", true},  // links are followed
      {bin, "folder", false},
      {bin, "missing", false},
      {"/nowhere:" + bin, "tool", true},
      {"/nowhere", "bin/tool", true},  // a path, relative to the working directory
      {"/nowhere", "./bin/folder", false},
      {"/nowhere", "bin\\tool", false},  // a path that names nothing
      {"/nowhere::", "tool", false},
      {std::nullopt, "tool", false},
  };
  for (const auto& c : cases) {
    if (c.path_variable) setenv("PATH", c.path_variable->c_str(), 1);
    else unsetenv("PATH");
    EXPECT_EQ(command_resolvable(c.command), c.resolvable)
        << c.command << " with PATH " << c.path_variable.value_or("(unset)");
  }
  // An empty element of PATH is the working directory.
  fs::current_path(root() / "bin");
  // The same bare name that failed from the root with "/nowhere::" is found now, since the empty
  // middle element stands for the bin folder.
  setenv("PATH", "/nowhere::/elsewhere", 1);
  EXPECT_TRUE(command_resolvable("tool"));
}

// ---------------------------------------------------------------------------------------------
// Accounts of servers

class ServerAccounts : public test::TempRootTest {
 protected:
  // Stores accounts for two ids that share a prefix, for the unconfigured "zeta" and for something
  // that is no server's, both through the store and as flat files. EXPECT is used because gtest's
  // ASSERT macros cannot return from a constructor. The spaces in " gh_ent " must be trimmed
  // before names are built.
  ServerAccounts() {
    for (const char* account : {"mcp_env_gh_ent_X", "mcp_header_gh_Stored", "mcp_token_gh",
                                "mcp_env_zeta_X", "openai_api_key"})
      EXPECT_TRUE(account::set_secret(account, "value"));
    test::spit(root() / ".secret_mcp_header_gh_Flat", "value");
    test::spit(root() / ".secret_mcp_env_gh_ent_Flat", "value");
    settings.mcp_servers = {http_server("gh", {"Authorization"}), stdio_server(" gh_ent ", {"Y"}),
                            bare_server("shop")};
    types::McpServerConfig builtin = bare_server("zorv-design");
    builtin.builtin = true;
    settings.mcp_servers.push_back(builtin);
  }

  // Tests pick servers by position: 0 is gh, 1 is gh_ent, 2 is shop and the last is the built-in
  // one, so new entries must not shift these.
  types::Settings settings;
};

TEST_F(ServerAccounts, EachServerGetsItsDeclaredStoredAndTokenAccountsAndNoOtherServers) {
  // Lists are sorted and join three sources: declared keys, stored or not (Authorization, Y),
  // stored keys that are not declared (Stored, Flat), and the token account. The organisation is
  // trimmed, so " o1 " gives mcp_token_o1_shop and a blank one counts as none. The unconfigured
  // zeta gets a token name without the organisation even while o1 is active.
  const struct {
    types::McpServerConfig server;
    std::optional<std::string> active_org;
    std::vector<std::string> expected;
  } cases[] = {
      {settings.mcp_servers[0], std::nullopt,
       {"mcp_header_gh_Authorization", "mcp_header_gh_Flat", "mcp_header_gh_Stored",
        "mcp_token_gh"}},
      {settings.mcp_servers[1], std::nullopt,
       {"mcp_env_gh_ent_Flat", "mcp_env_gh_ent_X", "mcp_env_gh_ent_Y", "mcp_token_gh_ent"}},
      {bare_server("shop"), " o1 ", {"mcp_token_o1_shop"}},
      {bare_server("shop"), "  ", {"mcp_token_shop"}},
      {bare_server("shop"), std::nullopt, {"mcp_token_shop"}},
      // Not configured: its stored accounts still belong to it.
      {bare_server("zeta"), " o1 ", {"mcp_env_zeta_X", "mcp_token_zeta"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so one row's organisation does not carry over to the next.
    types::Settings s = settings;
    s.active_org_id = c.active_org;
    // The token account follows the active organisation of the data root.
    ASSERT_TRUE(workspace::save_settings(s));
    auto accounts = server_secret_accounts_in_settings(c.server, s);
    ASSERT_TRUE(accounts) << accounts.error().message();
    EXPECT_EQ(*accounts, c.expected) << c.server.id;
  }
}

TEST_F(ServerAccounts, InvalidIdsAndStoredKeysFailTheWholeList) {
  types::Settings s = settings;
  // "Good" is valid, but one bad key beside it fails the list instead of being skipped, unlike
  // transport resolution, which leaves such a key out.
  s.mcp_servers.push_back(http_server("bad", {"Good", "Bad Key"}));
  const struct {
    types::McpServerConfig server;
    std::string message;
  } cases[] = {
      {bare_server(" g h "), "Invalid MCP server id \"g h\""},
      {s.mcp_servers.back(),
       "Invalid header name \"Bad Key\" \u2014 letters, digits, '_' and '-' only"},
  };
  for (const auto& c : cases) {
    auto accounts = server_secret_accounts_in_settings(c.server, s);
    ASSERT_FALSE(accounts);
    EXPECT_EQ(accounts.error().message(), c.message);
  }
  // One bad server also fails the list for all settings, with the same message, although the
  // others are valid.
  auto all = settings_secret_accounts(s);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), cases[1].message);
}

TEST_F(ServerAccounts, SettingsAccountsMergeTheServersThatAreNotBuiltIn) {
  auto all = settings_secret_accounts(settings);
  ASSERT_TRUE(all) << all.error().message();
  // zeta's stored account is absent because no configured server owns it, and the built-in server
  // adds no token account although it is otherwise shaped like shop.
  EXPECT_THAT(*all, ElementsAre("mcp_env_gh_ent_Flat", "mcp_env_gh_ent_X", "mcp_env_gh_ent_Y",
                                "mcp_header_gh_Authorization", "mcp_header_gh_Flat",
                                "mcp_header_gh_Stored", "mcp_token_gh", "mcp_token_gh_ent",
                                "mcp_token_shop"));
  types::Settings builtin_only;
  // With nothing but a built-in server the result is a success holding an empty list, not an
  // error.
  builtin_only.mcp_servers = {settings.mcp_servers.back()};
  EXPECT_THAT(settings_secret_accounts(builtin_only).value(), IsEmpty());
}

TEST_F(ServerAccounts, DeletingAServersSecretsLeavesTheOtherServers) {
  // The settings are saved first because the deletion is handed only the one server; the other
  // ids, which protect gh_ent's accounts from gh's shorter prefix, have to be found in the data
  // root.
  ASSERT_TRUE(workspace::save_settings(settings));
  ASSERT_TRUE(delete_server_secrets(settings.mcp_servers[0]));
  EXPECT_FALSE(fs::exists(root() / ".secret_mcp_header_gh_Flat"));
  for (const char* gone : {"mcp_header_gh_Stored", "mcp_token_gh"})
    EXPECT_EQ(account::get_secret(gone).value(), std::nullopt) << gone;
  for (const char* kept : {"mcp_env_gh_ent_X", "mcp_env_gh_ent_Flat", "mcp_env_zeta_X"})
    EXPECT_EQ(account::get_secret(kept).value(), "value") << kept;
}

// The purge takes every secret file; the keychain items go only for the accounts that the
// built-in list and the configured servers' accounts name.
TEST(McpSecretPurge, SignOutDeletesTheConfiguredServersAccountsAndNoOtherServers) {
  test::MachineRoot machine;
  app::install_services();
  types::Settings settings;
  // The active organisation shows up only in shop's token account. The expected token name for gh,
  // which has a transport of its own, stays mcp_token_gh.
  settings.active_org_id = "o1";
  settings.mcp_servers = {http_server("gh", {"Authorization"}), stdio_server("gh_ent", {"TOKEN"}),
                          bare_server("shop")};
  ASSERT_TRUE(workspace::save_settings(settings));
  const std::string service(fsutil::kBundleIdentifier);
  // Written directly to the keychain, so no secret file hints at these accounts. The two zeta
  // items match no configured server and are the ones that must survive.
  for (const char* account : {"mcp_header_gh_Authorization", "mcp_env_gh_ent_TOKEN", "mcp_token_gh",
                              "mcp_token_o1_shop", "mcp_env_zeta_TOKEN", "mcp_token_zeta"})
    ASSERT_TRUE(machine.keychain().write_password(service, account, "value"));

  auto out = account::sign_out_local();
  ASSERT_TRUE(out) << out.error().message();
  for (const char* gone : {"mcp_header_gh_Authorization", "mcp_env_gh_ent_TOKEN", "mcp_token_gh",
                           "mcp_token_o1_shop"})
    EXPECT_FALSE(machine.keychain().contains(service, gone)) << gone;
  for (const char* kept : {"mcp_env_zeta_TOKEN", "mcp_token_zeta"})
    EXPECT_TRUE(machine.keychain().contains(service, kept)) << kept;
}

// ---------------------------------------------------------------------------------------------
// Tool lists

TEST(McpToolRows, ParseToolsFromKeepsUsableRowsInOrder) {
  const Json default_schema = {{"type", "object"}, {"properties", Json::object()}};
  // Rows without a usable name (blank, absent, a number, not an object) are dropped, and a "tools"
  // that is not an array gives no rows. A kept name is not trimmed, and a description of the wrong
  // type becomes empty. An absent schema gets the default, while an explicit null stays null.
  const struct {
    Json result;
    std::vector<std::tuple<std::string, std::string, Json>> expected;
  } cases[] = {
      {Json{{"tools", Json::object()}}, {}},
      {Json::array(), {}},
      {nullptr, {}},
      {Json{{"tools",
             {{{"name", "echo"}, {"description", "Echoes"}, {"inputSchema", {{"type", "object"}}}},
              {{"name", "   "}},
              {{"description", "nameless"}},
              "not an object",
              {{"name", 7}},
              {{"name", " spaced "}, {"description", 3}},
              {{"name", "nulled"}, {"inputSchema", nullptr}}}}},
       {{"echo", "Echoes", Json{{"type", "object"}}},
        {" spaced ", "", default_schema},
        {"nulled", "", nullptr}}},
  };
  for (const auto& c : cases) {
    std::vector<std::tuple<std::string, std::string, Json>> got;
    // value() throws on an empty optional, so each kept row must carry a schema, even if that
    // schema is JSON null.
    for (const auto& tool : parse_tools_from(c.result))
      got.emplace_back(tool.name, tool.description, tool.input_schema.value());
    EXPECT_EQ(got, c.expected) << c.result.dump();
  }
}

}  // namespace
}  // namespace zorv::mcp_custom
