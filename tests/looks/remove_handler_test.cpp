// The remove_image_background tool through the built-in tool dispatcher: the availability report,
// the file-name argument, project resolution, and the removal's answer on this platform.
#include "looks/looks_planner_handlers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "looks/background_remove.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/results.hpp"

namespace zorv::looks {
namespace {

using Json = nlohmann::json;

class RemoveHandlerTest : public test::TempRootTest {
 protected:
  RemoveHandlerTest() { install_looks_planner_carousels_handlers(); }
  ~RemoveHandlerTest() override { first_party_mcp::reset_handler_families(); }

  static Json call(Json args) {
    auto r = first_party_mcp::call_tool_at_with_design_context(
        "zorv-design", "remove_image_background", std::move(args), account_boundary::generation(), std::nullopt);
    EXPECT_TRUE(r);
    return r.value_or(Json());
  }
  static Json error(std::string message) { return first_party_mcp::err_result("tool_error", std::move(message)); }
};

TEST_F(RemoveHandlerTest, ArgumentsAreReadInOrderAndTheRemovalAnswersForThisPlatform) {
  const types::Project project = registry::create_project_inner("Poster", std::nullopt, false);
  testing::write_file(registry::project_dir_path(project.id) / "images" / "photo.png",
                      *testing::make_image(testing::FixtureFormat::Png, {}));
  const Json report = first_party_mcp::ok_result(background_remove::availability());
  const std::string not_found =
      "Zorv project \"Nope\" not found (tried project ID and exact title). fileId and projectId identify the "
      "project, never a Board frame, item, or design session. Use the project ID from your task context or "
      "list_files; pass a frame or item ID as nodeId. This explicit target was not replaced with a default project.";
  struct Case {
    Json args;
    Json want;
  };
  const std::vector<Case> cases = {
      {{{"availability", true}}, report},
      // The report reads nothing else, not even a project that does not exist.
      {{{"availability", true}, {"asset_filename", "photo.png"}, {"fileId", "Nope"}}, report},
      {{{"availability", "true"}}, error("asset_filename required.")},
      {{{"availability", false}, {"asset_filename", "  "}, {"fileId", project.id}}, error("asset_filename required.")},
      {{{"asset_filename", 7}, {"fileId", project.id}}, error("asset_filename required.")},
      // The file name is checked before the project is resolved.
      {{{"fileId", "Nope"}}, error("asset_filename required.")},
      {{{"asset_filename", "photo.png"}, {"fileId", "Nope"}}, error(not_found)},
      {{{"asset_filename", "gone.png"}, {"fileId", project.id}}, error("Project image not found.")},
      // The trimmed name reaches the removal, which this platform refuses.
      {{{"asset_filename", " photo.png\n"}, {"projectId", project.id}},
       error("Local background removal requires macOS 14 or newer.")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.args), c.want) << c.args.dump();
}

}  // namespace
}  // namespace zorv::looks
