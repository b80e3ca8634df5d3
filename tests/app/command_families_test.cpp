// Which table commands the installed command families serve.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/services.hpp"
#include "support/command_harness.hpp"

namespace zorv::app {
namespace {

// The project store's commands (projects, organisations, clients, talent, assets, comments, tags,
// trash) and the planner's each have a handler registered: none is refused for want of one.
TEST(CommandFamilies, ProjectOrganisationClientAndTalentCommandsAllHaveHandlers) {
  test::CommandHarness harness;
  register_command_families(harness.dispatcher());
  std::vector<std::string> missing;
  for (const CommandSpec& spec : command_table()) {
    const bool served_here = spec.area == "registry" || spec.area == "planner";
    if (served_here && !harness.dispatcher().has_handler(spec.name))
      missing.emplace_back(spec.name);
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  EXPECT_FALSE(harness.dispatcher().has_handler("no_such_command"));
}

TEST(CommandFamilies, AssetPanelCommandsHaveHandlers) {
  test::CommandHarness harness;
  register_command_families(harness.dispatcher());
  for (const char* name : {"list_project_assets_cmd", "set_asset_meta_cmd", "auto_tag_asset_cmd",
                           "set_asset_rating_cmd", "rename_asset_cmd", "delete_project_asset_cmd"})
    EXPECT_TRUE(harness.dispatcher().has_handler(name)) << name;
}

TEST(CommandFamilies, BrandScreenCommandsHaveHandlers) {
  test::CommandHarness harness;
  register_command_families(harness.dispatcher());
  for (const char* name : {"analyze_brand_cmd", "rerun_brand_cmd", "get_brand_input_cmd",
                           "set_brand_input_cmd", "get_brand_last_error_cmd",
                           "generate_brand_guidelines_cmd"})
    EXPECT_TRUE(harness.dispatcher().has_handler(name)) << name;
}

}  // namespace
}  // namespace zorv::app
