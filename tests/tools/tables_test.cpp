#include "first_party_mcp/tables.hpp"

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "types/mcp_config.hpp"
#include "workspace/settings_store.hpp"

namespace zorv::first_party_mcp {
namespace {

TEST(BuiltinTables, ToolScopesHoldEachPairOnceWithTheStatedTotals) {
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  std::size_t per_class[3] = {};
  std::size_t server_index = 0;
  for (const ToolScopeRow& row : TOOL_SCOPES) {
    EXPECT_TRUE(pairs.emplace(row.server, row.tool).second) << row.server << " " << row.tool;
    ++per_class[static_cast<int>(row.scope)];
    // Rows are grouped by server in BUILTIN_SERVERS order.
    while (server_index < BUILTIN_SERVERS.size() && BUILTIN_SERVERS[server_index].id != row.server)
      ++server_index;
    EXPECT_LT(server_index, BUILTIN_SERVERS.size()) << row.server << " out of order";
  }
  EXPECT_EQ(per_class[0], 62u);
  EXPECT_EQ(per_class[1], 80u);
  EXPECT_EQ(per_class[2], 14u);
}

TEST(BuiltinTables, IsBuiltinIsExact) {
  const std::pair<std::string_view, bool> cases[] = {
      {"zorv-design", true}, {"zorv-apps", true},   {"zorv-fs", true},
      {"Zorv-apps", false},  {" zorv-fs", false},   {"zorv-fs ", false},
      {"zorv-shop", false},  {"zorv-social", false}, {"", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(is_builtin(id), expected) << id;
}

TEST(BuiltinTables, IsNonmutatingToolByClass) {
  struct Case {
    std::string_view server, tool;
    bool expected;
  };
  const Case cases[] = {
      {"zorv-design", "list_files", true},          // read-only
      {"zorv-fs", "fs_read", true},                 // read-only
      {"zorv-design", "open_file", false},          // mutating
      {"zorv-media", "explore_get", true},          // long-running read
      {"zorv-media", "explore_deal", true},
      {"zorv-media", "explore_search", true},
      {"zorv-media", "explore_send_to_board", false},
      {"zorv-media", "generate", false},            // long-running write
      {"zorv-canvas", "run_local_shell", false},
      {"zorv-canvas", "explore_get", false},        // right tool, wrong server
      {"zorv-media", "cron_list", false},           // not in the table
      {"zorv-shop", "list_files", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_nonmutating_tool(c.server, c.tool), c.expected) << c.server << " " << c.tool;
}

TEST(BuiltinTables, ImplementedToolsPerServerInTableOrder) {
  const std::pair<std::string_view, std::size_t> sizes[] = {
      {"zorv-design", 78}, {"zorv-canvas", 23}, {"zorv-media", 37}, {"zorv-cron", 10},
      {"zorv-fs", 4},      {"zorv-apps", 4},    {"zorv-shop", 0},   {"", 0}};
  for (const auto& [server, size] : sizes) EXPECT_EQ(implemented_tools(server).size(), size);
  const auto canvas = implemented_tools("zorv-canvas");
  EXPECT_EQ(canvas.front(), "get_editor_state");
  EXPECT_EQ(canvas.back(), "run_local_shell");
}

TEST(BuiltinTables, EnsureBuiltinServersRepairsEachDifferenceAndKeepsTheRest) {
  std::vector<types::McpServerConfig> good;
  ASSERT_TRUE(workspace::ensure_builtin_servers(good));
  good[2].created_at = "2024-05-01";
  good[2].transport = types::McpTransport{types::McpTransport::Http{"x", {}}};

  using Edit = void (*)(types::McpServerConfig&);
  const std::pair<const char*, Edit> cases[] = {
      {"nothing", [](types::McpServerConfig&) {}},
      {"disabled", [](types::McpServerConfig& r) { r.enabled = false; }},
      {"not built-in", [](types::McpServerConfig& r) { r.builtin = false; }},
      {"url", [](types::McpServerConfig& r) { r.url = "builtin://zorv-other"; }},
      {"name", [](types::McpServerConfig& r) { r.name = "Media"; }},
  };
  for (const auto& [label, edit] : cases) {
    auto rows = good;
    edit(rows[2]);
    EXPECT_EQ(workspace::ensure_builtin_servers(rows), std::string_view(label) != "nothing")
        << label;
    EXPECT_EQ(rows, good) << label;
  }
}

}  // namespace
}  // namespace zorv::first_party_mcp
