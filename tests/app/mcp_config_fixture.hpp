#pragma once
// A data root with the application's services and the MCP configuration commands on a hand-driven
// dispatcher, and the small vocabulary of the MCP configuration tests: servers, their secret
// accounts, the stored custom servers and the journal.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/secret_store.hpp"
#include "app/mcp_config_commands.hpp"
#include "app/mcp_config_transaction.hpp"
#include "app/services.hpp"
#include "json/json.hpp"
#include "store/account_boundary.hpp"
#include "store/failpoint.hpp"
#include "store/fsutil.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_root.hpp"
#include "types/settings.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::app::mcp_config_test {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A stdio server whose env entries are `keys`.
inline types::McpServerConfig stdio_server(std::string id, std::vector<std::string> keys,
                                           std::string command = "srv-bin") {
  types::McpTransport::Stdio stdio{std::move(command), {}, {}};
  for (auto& k : keys) stdio.env.push_back({std::move(k)});
  return {std::move(id), "Server", "", true, false, types::McpTransport{std::move(stdio)}, {}};
}

inline std::string env_account(std::string_view id, std::string_view key) {
  return "mcp_env_" + std::string(id) + "_" + std::string(key);
}

inline std::optional<std::string> secret(const std::string& account) {
  auto value = account::get_secret(account);
  EXPECT_TRUE(value) << account;
  return value ? *value : std::nullopt;
}

inline void put_secret(const std::string& account, std::optional<std::string> value) {
  if (value) ASSERT_TRUE(account::set_secret(account, *value)) << account;
  else ASSERT_TRUE(account::delete_secret(account)) << account;
}

// The stored servers that are not built in, in order.
inline std::vector<types::McpServerConfig> custom_servers() {
  auto settings = workspace::get_settings();
  EXPECT_TRUE(settings);
  std::vector<types::McpServerConfig> out;
  if (!settings) return out;
  for (const auto& s : settings->mcp_servers)
    if (!s.builtin) out.push_back(s);
  return out;
}

inline void store_servers(std::vector<types::McpServerConfig> servers,
                          std::optional<std::string> org = std::nullopt) {
  types::Settings settings;
  settings.active_org_id = std::move(org);
  settings.mcp_servers = std::move(servers);
  ASSERT_TRUE(workspace::save_settings(settings));
}

inline bool journal_present() {
  struct stat st {};
  return ::lstat(mcp_config_journal_path().c_str(), &st) == 0;
}

// The step that puts the new settings file in place (the backup copy before it is best effort).
inline bool replaces_settings_file(const failpoint::StepRecord& r) {
  return r.step == failpoint::Step::Rename && r.path == workspace::settings_file_path().native();
}

// The files below the data root whose bytes hold `needle` (a secret value), by relative path.
inline std::vector<std::string> files_holding(std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& [name, bytes] : test::file_tree(fsutil::data_root()))
    if (bytes.find(needle) != std::string::npos) out.push_back(name);
  return out;
}

inline Json mutation(std::string kind, std::string key, std::string value) {
  return {{"kind", std::move(kind)}, {"key", std::move(key)}, {"value", std::move(value)}};
}

class McpConfigTest : public test::TempRootTest {
 protected:
  McpConfigTest() {
    install_services();
    register_mcp_config_commands(harness_.dispatcher());
  }

  static std::uint64_t gen() { return account_boundary::generation(); }

  test::CommandAnswer call(const std::string& name, Json args) {
    return harness_.call(name, std::move(args));
  }
  test::CommandAnswer save(const types::McpServerConfig& server, Json mutations = Json::array(),
                           std::optional<std::uint64_t> generation = std::nullopt) {
    return call("save_mcp_server_cmd", {{"server", json::to_value(server)},
                                        {"secretMutations", std::move(mutations)},
                                        {"expectedAccountGeneration", generation.value_or(gen())}});
  }
  test::CommandAnswer remove(const std::string& id) {
    return call("remove_mcp_server_cmd", {{"serverId", id}, {"expectedAccountGeneration", gen()}});
  }
  static std::string message(const test::CommandAnswer& a) {
    if (a.ok) return "(ok)";
    return a.value.is_object() ? a.value.value("message", "") : a.value.dump();
  }

  test::CommandHarness harness_;
};

}  // namespace zorv::app::mcp_config_test
