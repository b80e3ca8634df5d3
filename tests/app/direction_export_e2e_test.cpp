// A look exported for ComfyUI through the running application: `export_direction` writes the
// document into the project's exports folder, `list_exports` lists it, and a direction with a
// problem answers invalid_direction with the list and writes nothing.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "support/file_bytes.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the built program, creates an organisation and a project through it, then exports a look
// and compares the answer, the written file and the export list. The second half sends a direction
// with a bad aspect ratio and checks the error and that no file appears. Ids from the first calls
// are needed by the later ones, so the order is fixed.
class DirectionExportEndToEnd : public test::ExecutableTest {};

TEST_F(DirectionExportEndToEnd, ExportsListsAndRefusesABrokenDirection) {
  // A fatal failure inside a helper only leaves the helper; this macro also ends the test when the
  // instance does not start.
  ASSERT_NO_FATAL_FAILURE(start_instance());
  const std::string org = invoke_ok("create_org", {{"name", "Studio"}}).at("id");
  const std::string project = invoke_ok("create_project", {{"title", "Spring"}, {"orgId", org}}).at("id");
  const Json exported = invoke_ok(
      "export_direction",
      {{"req", {{"workspace_id", project},
                {"direction_json", R"({"texture":{"grain":"fine"}})"},
                {"compiled_prompt", "warm dusk"},
                {"name", "Summer look"}}}});
  // The file takes its name from the look's name, space kept, plus .json.
  const fs::path file = root_ / project / "exports" / "Summer look.json";
  EXPECT_EQ(exported, Json({{"path", file.string()}, {"filename", "Summer look.json"}}));
  const Json doc = Json::parse(test::slurp(file));
  EXPECT_EQ(doc["direction"]["texture"]["grain"], "fine");
  EXPECT_EQ(doc["format"], "quillmora-direction");
  EXPECT_EQ(invoke_ok("list_exports", {{"workspaceId", project}}), Json::array({exported}));

  // Calls the program directly because a failure is expected here: exit code 1, with the error as
  // JSON on standard output.
  const auto refused = zorv({"invoke", "export_direction",
                             Json({{"req", {{"workspace_id", project},
                                            {"direction_json", R"({"composition":{"aspect_ratio":"wide"}})"},
                                            {"compiled_prompt", "x"},
                                            {"name", "Bad"}}}})
                                 .dump()});
  EXPECT_EQ(refused.exit_code, 1);
  const Json error = Json::parse(refused.out);
  EXPECT_EQ(error["kind"], "invalid_direction");
  EXPECT_EQ(error["detail"], Json::array({"composition.aspect_ratio 'wide' does not look like 'W:H' (e.g. '16:9')"}));
  EXPECT_FALSE(fs::exists(root_ / project / "exports" / "Bad.json"));
}

}  // namespace
}  // namespace zorv::app
