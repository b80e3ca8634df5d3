#include "tools/catalogs.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "first_party_mcp/tables.hpp"
#include "support/temp_root.hpp"
#include "tools/registry.hpp"
#include "usage/tool_counters.hpp"

namespace zorv::first_party_mcp {
namespace {

using Json = nlohmann::json;

std::vector<std::string> catalog_names(std::string_view server) {
  auto tools = list_tools(server);
  EXPECT_TRUE(tools) << server;
  std::vector<std::string> names;
  if (tools)
    for (const auto& t : *tools) names.push_back(t.name);
  return names;
}

TEST(BuiltinCatalogs, SizesAndTheCanvasTail) {
  const std::pair<std::string_view, std::size_t> sizes[] = {
      {"zorv-design", 78}, {"zorv-canvas", 23}, {"zorv-media", 37},
      {"zorv-cron", 10},   {"zorv-fs", 4},      {"zorv-apps", 4}};
  for (const auto& [server, size] : sizes) {
    EXPECT_EQ(catalog_names(server).size(), size) << server;
    auto implemented = list_implemented_tools(server);
    ASSERT_TRUE(implemented);
    EXPECT_EQ(implemented->size(), size) << server;
  }
  const auto canvas = catalog_names("zorv-canvas");
  EXPECT_EQ(canvas[canvas.size() - 2], "dispatch_coding_agent");
  EXPECT_EQ(canvas.back(), "run_local_shell");
  EXPECT_EQ(catalog_names("zorv-fs"), (std::vector<std::string>{"fs_list", "fs_read", "fs_search", "fs_write"}));
  EXPECT_EQ(catalog_names("zorv-apps"), (std::vector<std::string>{"apps_list", "apps_reveal_in_finder",
                                                                  "apps_open_in", "apps_run_shortcut"}));

  auto unknown = list_tools("zorv-shop");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "\"zorv-shop\" is not a built-in MCP server");
}

TEST(BuiltinCatalogs, StripExtensionsAtTheTopLevelOnly) {
  const Json schema = {{"type", "object"},
                       {"x-scope", "file"},
                       {"x-annotations", {{"readOnlyHint", true}}},
                       {"annotations", {{"title", "t"}}},
                       {"properties", {{"q", {{"type", "string"}, {"x-pattern-message", "m"}}}}}};
  EXPECT_EQ(strip_extensions(schema),
            (Json{{"type", "object"},
                  {"annotations", {{"title", "t"}}},
                  {"properties", {{"q", {{"type", "string"}, {"x-pattern-message", "m"}}}}}}));
  const Json fallback = {{"properties", Json::object()}, {"type", "object"}};
  for (const Json& odd : {Json(), Json::array(), Json("s"), Json(1)}) EXPECT_EQ(strip_extensions(odd), fallback);
}

class CatalogFixtureTest : public test::TempRootTest {
 protected:
  ~CatalogFixtureTest() override { replace_snapshot_for_testing(std::nullopt); }
};

TEST_F(CatalogFixtureTest, RegistryOrderStrippingAndEntriesWithoutServer) {
  replace_snapshot_for_testing(R"({"artifacts":[
    {"id":"c2","kind":"mcp-tool","title":"cron_list","server":"zorv-cron","schema":{"type":"object","x-note":"n"}},
    {"id":"c0","kind":"mcp-tool","title":"cron_orphan"},
    {"id":"c1","kind":"mcp-tool","title":"cron_create","server":"zorv-cron","description":"make","schema":[1]},
    {"id":"c3","kind":"tool","title":"cron_get","server":"zorv-cron"},
    {"id":"c4","kind":"mcp-tool","title":"cron_extra","server":"zorv-cron"}]})");
  auto tools = list_tools("zorv-cron");
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 3u);
  EXPECT_EQ((*tools)[0].name, "cron_list");
  EXPECT_EQ((*tools)[0].input_schema.value(), (Json{{"type", "object"}}));
  EXPECT_EQ((*tools)[1].description, "make");
  EXPECT_EQ((*tools)[1].input_schema.value(), (Json{{"properties", Json::object()}, {"type", "object"}}));
  EXPECT_EQ((*tools)[2].description, "");

  auto implemented = list_implemented_tools("zorv-cron");
  ASSERT_TRUE(implemented);
  ASSERT_EQ(implemented->size(), 2u);  // cron_extra has no tool-class row
  EXPECT_EQ((*implemented)[1].name, "cron_create");

  auto rows = tool_browser("zorv-cron");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_TRUE((*rows)[0].implemented);
  EXPECT_FALSE((*rows)[2].implemented);
  EXPECT_EQ(tool_row_json((*rows)[1]).dump(),
            R"({"name":"cron_create","description":"make","input_schema":{"properties":{},"type":"object"},"implemented":true,"call_count":0})");
}

TEST_F(CatalogFixtureTest, BrowserCountsAndAMissingOrUnreadableCounterFile) {
  auto browse_counts = [] {
    std::vector<std::uint64_t> counts;
    auto rows = tool_browser("zorv-fs");
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& row : *rows) counts.push_back(row.call_count);
    return counts;
  };
  EXPECT_EQ(browse_counts(), (std::vector<std::uint64_t>{0, 0, 0, 0}));
  ASSERT_TRUE(usage::record_mcp_call("zorv-fs", "fs_read"));
  ASSERT_TRUE(usage::record_mcp_call("zorv-fs", "fs_read"));
  ASSERT_TRUE(usage::record_mcp_call("zorv-apps", "fs_write"));
  EXPECT_EQ(browse_counts(), (std::vector<std::uint64_t>{0, 2, 0, 0}));

  // A counter file that cannot be read (a folder in its place) counts as no calls.
  const auto file = root() / usage::kMcpToolCallsFile;
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  ASSERT_FALSE(usage::mcp_call_counts());
  EXPECT_EQ(browse_counts(), (std::vector<std::uint64_t>{0, 0, 0, 0}));

  auto unknown = tool_browser("Zorv-fs");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "\"Zorv-fs\" is not a built-in MCP server");
}

}  // namespace
}  // namespace zorv::first_party_mcp
