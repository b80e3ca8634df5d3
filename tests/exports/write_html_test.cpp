// write_html through mcp_call_tool_cmd: the argument quirks (blank html, embedImages and
// returnText only as booleans, nodeIds lists, outputPath forms, the page's mode), the 404 of an
// empty selection, paths onto the project's own data, a linked exports folder, and a crash sweep
// over the page write (the old page or the new one).

#include "exports/install.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "core/hash.hpp"
#include "exports/board_exports.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/command_harness.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "tools/dispatch.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Every test starts from project p1 with a photo node, a note node and one image file on disk.
// Calls made through write_html go via the command harness, so arguments are tested as the JSON a
// client would send and errors as the text it would get back.
class WriteHtmlTest : public test::OrgFixture {
 protected:
  WriteHtmlTest() {
    arrange("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    first_party_mcp::install_export_handlers();
    project_ = registry::project_dir_path("p1");
    fs::create_directories(project_ / "images");
    // The decoded bytes are written under the same name that the photo node's src gives, so the
    // embedding cases have a real file to inline. Without it the data: and images/a.png needles
    // would have nothing to match.
    auto png = hash::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
    std::ofstream(project_ / "images" / "a.png", std::ios::binary) << std::string(png->begin(), png->end());
    board::Board b;
    // The ids matter to the tests: "ph" is the needle that shows a whole-board page, and the count
    // of two items is checked again after refused writes.
    b.items = {{.id = "ph", .kind = "photo", .src = "a.png", .x = 0, .w = 100, .h = 100},
               {.id = "n1", .kind = "note", .text = "hello", .x = 200, .w = 100, .h = 100}};
    test::put_board("p1", b);
  }
  // The handlers installed in the constructor outlive the fixture unless they are reset here, and
  // would then leak into later tests of the same process.
  ~WriteHtmlTest() override { first_party_mcp::reset_handler_families(); }

  // Gives the success flag and the JSON answer. On success the answer is an object, on failure a
  // plain string, so callers must look at the flag before they index it. The generation is read
  // anew for each call.
  std::pair<bool, Json> write_html(Json arguments, const char* name = "write_html") {
    return harness_.call_tool("zorv-design", name, std::move(arguments), account_boundary::generation());
  }

  test::CommandHarness harness_;
  fs::path project_;
};

TEST_F(WriteHtmlTest, ArgumentsCountOnlyInTheirOwnTypes) {
  struct Case {
    const char* name;
    Json arguments;
    // Split at the first colon only, so "text:src=\"data:image/png;base64," gives the kind "text"
    // and a needle that keeps its own colon.
    std::string expect;  // "text:<needle>" (page returned), "file:<needle>" (page written), "error:<needle>"
  };
  const std::string refusal =
      "write_html serializes the current board to a standalone HTML document; it does not parse HTML onto the "
      "canvas. Use create_board_node / set_text_content to add content.";
  // Some rows pin an order of checks: html is refused although project "nope" is no project, and a
  // bad outputPath is not looked at when returnText is true. For nodeIds, [1, 2] holds no string
  // and counts as absent, while ["zz", 3] holds one and is a real selection that matches nothing.
  const std::vector<Case> cases = {
      {"blank html is no refusal", {{"projectId", "p1"}, {"html", " \n"}, {"returnText", true}},
       "text:<title>Title p1</title>"},
      {"html refused before the project", {{"projectId", "nope"}, {"html", "<p>x</p>"}}, "error:" + refusal},
      {"embedImages \"false\" still embeds", {{"projectId", "p1"}, {"embedImages", "false"}, {"returnText", true}},
       "text:src=\"data:image/png;base64,"},
      {"embedImages 0 still embeds", {{"projectId", "p1"}, {"embedImages", 0}, {"returnText", true}},
       "text:src=\"data:image/png;base64,"},
      {"embedImages false links", {{"projectId", "p1"}, {"embedImages", false}, {"returnText", true}},
       "text:src=\"images/a.png\""},
      {"returnText \"true\" writes", {{"projectId", "p1"}, {"returnText", "true"}}, "file:exports/board.html"},
      {"nodeIds [] is the whole board", {{"projectId", "p1"}, {"nodeIds", Json::array()}, {"returnText", true}},
       "text:data-node-id=\"ph\""},
      {"nodeIds of numbers is the whole board", {{"projectId", "p1"}, {"nodeIds", {1, 2}}, {"returnText", true}},
       "text:data-node-id=\"ph\""},
      {"unknown ids", {{"projectId", "p1"}, {"nodeIds", {"zz", 3}}}, "error:Nothing to serialize: the selection is empty."},
      {"blank outputPath", {{"projectId", "p1"}, {"outputPath", "  "}}, "file:exports/board.html"},
      {"parent outputPath", {{"projectId", "p1"}, {"outputPath", "../x.html"}},
       "error:\"../x.html\" must be a relative path inside the file's own directory."},
      {"absolute outputPath", {{"projectId", "p1"}, {"outputPath", "/tmp/x.html"}},
       "error:\"/tmp/x.html\" must be a relative path inside the file's own directory."},
      {"a new folder", {{"projectId", "p1"}, {"outputPath", " pages/new/board one.html "}},
       "file:pages/new/board one.html"},
      {"returnText with a bad path", {{"projectId", "p1"}, {"outputPath", "../x.html"}, {"returnText", true}},
       "text:<!doctype html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [ok, result] = write_html(c.arguments);
    const std::string kind = c.expect.substr(0, c.expect.find(':'));
    const std::string needle = c.expect.substr(c.expect.find(':') + 1);
    if (kind == "error") {
      // The error text is a string, not an object, so the loop moves on before the field checks
      // below.
      ASSERT_FALSE(ok) << result.dump().substr(0, 300);
      EXPECT_NE(result.get<std::string>().find(needle), std::string::npos) << result;
      continue;
    }
    ASSERT_TRUE(ok) << result.dump();
    EXPECT_EQ(result["fileId"], "p1");
    if (kind == "text") {
      EXPECT_FALSE(result.contains("path"));
      const std::string html = result["html"].get<std::string>();
      // The count is in bytes of the UTF-8 text, not in characters.
      EXPECT_EQ(result["bytes"], html.size());
      EXPECT_NE(html.find(needle), std::string::npos) << html.substr(0, 300);
    } else {
      const std::string path = result["path"].get<std::string>();
      // The answered path is absolute and the needle relative, hence the suffix match. For "
      // pages/new/board one.html " it shows that the outer blanks are dropped and the inner one
      // stays.
      EXPECT_TRUE(path.ends_with(needle)) << path;
      EXPECT_EQ(result["bytes"], test::slurp(path).size());
      // No row that writes a file passes embedImages, so this pins the default.
      EXPECT_EQ(result["embeddedImages"], true);
      EXPECT_TRUE(fs::path(path).native().starts_with(project_.native()));
      // An exact comparison: the page must have mode 0600, and a single extra bit for group or
      // others fails.
      EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  // "../x.html" would land beside the project folder. Looking after the loop covers both rows that
  // use this path, the refused one and the one that returned text.
  EXPECT_FALSE(fs::exists(project_.parent_path() / "x.html"));
  EXPECT_FALSE(fs::exists("/tmp/x.html"));
  // The second name runs the same handler.
  const auto [ok, result] = write_html({{"projectId", "p1"}, {"returnText", true}}, "mcp__write_html");
  // The && matters: a failed call answers with a string, and indexing that by key would throw
  // instead of failing the expectation.
  EXPECT_TRUE(ok && result["html"].get<std::string>().starts_with("<!doctype html>"));
}

TEST_F(WriteHtmlTest, AnEmptyBoardHasNothingToSerialize) {
  test::put_board("p1", board::Board{});
  const auto [ok, result] = write_html({{"projectId", "p1"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(result, "Nothing to serialize: the selection is empty.");
  // The refusal has to come before any folder is made, not just before the page is written.
  EXPECT_FALSE(fs::exists(project_ / "exports"));
}

TEST_F(WriteHtmlTest, APathOnTheProjectsOwnDataIsRefusedAndTheBoardStillLoads) {
  const std::string board = test::slurp(project_ / "board.json");
  // "./BOARD.json" shows that the comparison sees through a leading "./" and a change of case. The
  // others stand for a board backup, a hidden data folder that does not exist yet, and the image
  // folder.
  for (const char* path : {"board.json", "./BOARD.json", "board.json.bak.99999999T999999999", ".telemetry/x.html",
                           "images/page.html"}) {
    const auto [ok, result] = write_html({{"projectId", "p1"}, {"outputPath", path}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(result, std::string("\"") + path +
                          "\" would overwrite the project's own data: write under exports/ or choose another name.");
  }
  EXPECT_EQ(test::slurp(project_ / "board.json"), board);
  EXPECT_EQ(board::load_board("p1").items.size(), 2u);
  EXPECT_FALSE(fs::exists(project_ / "exports"));
  EXPECT_FALSE(fs::exists(project_ / ".telemetry"));
}

TEST_F(WriteHtmlTest, ALinkedExportsFolderIsRefusedAndNothingLeavesTheProject) {
  const fs::path outside = project_.parent_path() / "outside";
  fs::create_directories(outside);
  // The fixture makes only images/, so the name exports is still free for the link; creating it
  // over an existing folder would throw.
  fs::create_directory_symlink(outside, project_ / "exports");
  for (const char* path : {"exports/board.html", " exports/deep/page.html"}) {
    const auto [ok, result] = write_html({{"projectId", "p1"}, {"outputPath", path}});
    EXPECT_FALSE(ok);
    EXPECT_NE(result.get<std::string>().find("must be a relative path inside the file's own directory."),
              std::string::npos)
        << result;
  }
  // Also catches an empty "deep" folder made through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(WriteHtmlTest, ACrashLeavesTheOldPageOrTheNewOne) {
  const fs::path page = project_ / "exports" / "board.html";
  const std::string old_page = "<html>old page</html>";
  const Json args = {{"projectId", "p1"}};
  // Taken as returned text before the sweep, from the same board. The comparison below therefore
  // also requires that the written file equals the returned text byte for byte.
  const std::string new_page =
      first_party_mcp::h_write_html({{"projectId", "p1"}, {"returnText", true}})["html"].get<std::string>();
  test::CrashSweep sweep;
  // Truncates and rewrites the old page, so a new page left by an earlier run cannot hide a lost
  // write.
  sweep.setup = [&] {
    fs::create_directories(page.parent_path());
    std::ofstream(page, std::ios::binary | std::ios::trunc) << old_page;
  };
  sweep.operation = [&] { (void)first_party_mcp::h_write_html(args); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const std::string now = test::slurp(page);
    // A truncated, empty or mixed page equals neither text. Only the size is printed, since the
    // pages can be long.
    EXPECT_TRUE(now == old_page || now == new_page) << now.size();
    // Once the operation ran to its end, the old page is no longer an acceptable outcome.
    if (at.completed) {
      EXPECT_EQ(now, new_page);
    }
  };
  // Keeps the test from passing on a sweep that hardly interrupted anything.
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::app
