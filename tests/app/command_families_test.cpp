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

// The project store's commands and the project, organisation, client, talent, planner and trash
// commands are served in full: none answers "not available yet".
TEST(CommandFamilies, ProjectOrganisationClientAndTalentCommandsAllHaveHandlers) {
  test::CommandHarness harness;
  register_command_families(harness.dispatcher());
  std::vector<std::string> missing;
  for (const CommandSpec& spec : command_table()) {
    const bool served_here = spec.subsystem == 6 || spec.subsystem == 7 ||
                             spec.name == "list_clients" || spec.name == "rename_board_photo_cmd" ||
                             spec.name == "import_asset_version_cmd";
    if (served_here && !harness.dispatcher().has_handler(spec.name))
      missing.emplace_back(spec.name);
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  EXPECT_FALSE(harness.dispatcher().has_handler("no_such_command"));
}

}  // namespace
}  // namespace zorv::app
