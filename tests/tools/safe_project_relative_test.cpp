// The output-path check of the built-in tools and the export command: paths of plain names stay
// inside the project folder; absolute paths and parent references are refused with the
// outside-path text; nothing is created.
#include "tools/resolve_project.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "registry/projects.hpp"
#include "support/temp_root.hpp"

namespace zorv::first_party_mcp {
namespace {

namespace fs = std::filesystem;

class SafeProjectRelativeTest : public test::TempRootTest {};

TEST_F(SafeProjectRelativeTest, PlainNamesJoinParentReferencesAndRootsFail) {
  const fs::path project = registry::project_dir_path("p1");
  struct Case {
    const char* relative;
    bool inside;
  };
  const Case cases[] = {
      {"exports", true},     {"exports/a.csv", true},    {"./exports/a.csv", true},
      {"~/notes.txt", true}, {"a..b/c", true},           {"/etc/passwd", false},
      {"../p2/x", false},    {"exports/../../x", false}, {"..", false},
      {"exports/..", false},
  };
  for (const Case& c : cases) {
    if (c.inside) {
      EXPECT_EQ(safe_project_relative("p1", c.relative), project / c.relative) << c.relative;
      continue;
    }
    try {
      (void)safe_project_relative("p1", c.relative);
      ADD_FAILURE() << c.relative << " was accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.message(), "request rejected (400): \"" + std::string(c.relative) +
                                 "\" must be a relative path inside the file's own directory.");
    }
  }
  EXPECT_FALSE(fs::exists(project));
  // The project id is checked as a folder name.
  EXPECT_THROW((void)safe_project_relative("../p1", "x"), AppError);
}

}  // namespace
}  // namespace zorv::first_party_mcp
