// The import_carousel_font tool through the built-in tool dispatcher: the source path is checked
// before the project, the project is resolved, and the answer lists the imported faces.
#include "looks/looks_planner_handlers.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel/carousel_fonts.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/doc_fixtures.hpp"
#include "support/file_bytes.hpp"
#include "support/project_font_fixtures.hpp"
#include "support/temp_root.hpp"
#include "tools/dispatch.hpp"
#include "tools/results.hpp"
#include "workspace/fs_mounts.hpp"

namespace zorv::looks {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class ImportFontToolTest : public test::TempRootTest {
 protected:
  ImportFontToolTest() { install_looks_planner_carousels_handlers(); }
  ~ImportFontToolTest() override { first_party_mcp::reset_handler_families(); }

  static Json call(Json args) {
    auto r = first_party_mcp::call_tool_at_with_design_context(
        "zorv-design", "import_carousel_font", std::move(args), account_boundary::generation(), std::nullopt);
    EXPECT_TRUE(r);
    return r.value_or(Json());
  }
  static Json error(std::string message) { return first_party_mcp::err_result("tool_error", std::move(message)); }
};

TEST_F(ImportFontToolTest, ThePathIsCheckedFirstAndTheAnswerListsTheFaces) {
  // A folder the user granted: the import admits its source as every outside file is admitted.
  const test::ScratchDir granted;
  const fs::path fixtures = granted.path();
  ASSERT_TRUE(workspace::save_fs_mounts({{"m1", fixtures.string(), "2026-01-01T00:00:00Z"}}));
  ASSERT_EQ(test::write_project_font_fixtures(fixtures, "basic"), "ok\n");
  const types::Project project = registry::create_project_inner("Type", std::nullopt, false);
  const std::string source = (fixtures / "regular.ttf").string();
  const std::string bytes = test::slurp(fixtures / "regular.ttf");
  const auto faces = carousel_fonts::parse({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  const Json fonts = {{"fonts", Json(carousel_fonts::to_json(faces))}};
  const std::string not_found =
      "Zorv project \"Nope\" not found (tried project ID and exact title). fileId and projectId identify the "
      "project, never a Board frame, item, or design session. Use the project ID from your task context or "
      "list_files; pass a frame or item ID as nodeId. This explicit target was not replaced with a default project.";
  struct Case {
    Json args;
    Json want;
  };
  const std::vector<Case> cases = {
      // No project at all: the missing path is what the call is refused for.
      {Json::object(), error("source_path required.")},
      {{{"source_path", "   "}, {"fileId", project.id}}, error("source_path required.")},
      {{{"source_path", 7}, {"fileId", project.id}}, error("source_path required.")},
      {{{"source_path", source}, {"fileId", "Nope"}}, error(not_found)},
      {{{"source_path", (fixtures / "web.woff2").string()}, {"fileId", project.id}},
       error("Choose a TrueType or OpenType font file.")},
      {{{"source_path", (fixtures / "missing.ttf").string()}, {"fileId", project.id}}, Json()},
      // Trimmed, and the same file twice gives the same answer.
      {{{"source_path", " " + source + "\n"}, {"projectId", project.id}}, first_party_mcp::ok_result(fonts)},
      {{{"source_path", source}, {"fileId", project.id}}, first_party_mcp::ok_result(fonts)},
      {{{"source_path", (fixtures / "regular-rev2.ttf").string()}, {"fileId", project.id}},
       error("This project already has different font bytes for that exact family, weight and style.")},
  };
  for (const Case& c : cases) {
    const Json got = call(c.args);
    if (c.want.is_null()) {
      EXPECT_NE(got, first_party_mcp::ok_result(fonts)) << c.args.dump();  // an I/O failure, not a success
      continue;
    }
    EXPECT_EQ(got, c.want) << c.args.dump();
  }
  EXPECT_EQ(carousel_fonts::list_at(carousel_fonts::project_path(project.id)), faces);
}

}  // namespace
}  // namespace zorv::looks
