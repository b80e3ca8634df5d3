// export_combined_pdf through mcp_call_tool_cmd: reading order, repeated and missing ids, the
// argument refusals (a path onto the board among them), page sizes against their JPEGs, a linked exports folder, and a crash sweep
// over the file write (the old file or the new one).

#include "exports/install.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "core/hash.hpp"
#include "exports/board_exports.hpp"
#include "platform/process.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/command_harness.hpp"
#include "support/crash_harness.hpp"
#include "support/mixed_board.hpp"
#include "support/file_bytes.hpp"
#include "tools/dispatch.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Places small boards in a project, exports chosen items as one PDF and compares both the tool's
// answer and the file with what the layout implies. The fixture's helpers store a board and call
// the tool through the command harness; the recorded-bytes and crash tests call the handler
// directly. Page and image sizes are read back with external PDF programs. A board must be stored
// before an export, since the ids are looked up on it.
board::BoardItem note(std::string id, float x, float y, float w = 100, float h = 80) {
  return {.id = std::move(id), .kind = "note", .text = "hello", .x = x, .y = y, .w = w, .h = h};
}

std::string run(std::string_view program, std::vector<std::string> args) {
  process::Options opts;
  opts.args = std::move(args);
  auto r = process::run(program, opts);
  // A failed program is recorded without stopping the test, and the output it did give is still
  // returned, so later checks may fail as well.
  EXPECT_TRUE(r && r->ok()) << program << ": " << (r ? r->err : r.error().message());
  return r ? r->out : std::string();
}

// (width, height) of each image of the file, from pdfimages.
std::vector<std::pair<int, int>> image_sizes(const std::string& path) {
  std::istringstream lines(run("pdfimages", {"-list", path}));
  std::vector<std::pair<int, int>> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string page, num, type;
    int w = 0, h = 0;
    // Heading lines don't parse as numbers and entries such as masks have another type, so one
    // pair remains per real image.
    if (fields >> page >> num >> type >> w >> h && type == "image") out.emplace_back(w, h);
  }
  return out;
}

// Keeps the harness and the project folder for each test. The export handlers are installed
// globally in the constructor and reset in the destructor, so they don't leak into later tests.
class ExportCombinedPdfTest : public test::OrgFixture {
 protected:
  ExportCombinedPdfTest() {
    arrange("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    first_party_mcp::install_export_handlers();
    project_ = registry::project_dir_path("p1");
    fs::create_directories(project_);
  }
  ~ExportCombinedPdfTest() override { first_party_mcp::reset_handler_families(); }

  // Stores a board holding just these items under p1, the project that the requests name.
  void put(std::vector<board::BoardItem> items) {
    board::Board b;
    b.items = std::move(items);
    test::put_board("p1", b);
  }

  // The flag tells whether the tool accepted the call. On success the second value is the result
  // object; on refusal it is a string holding the message, which is why callers read it with
  // get<std::string>.
  std::pair<bool, Json> export_pdf(Json arguments) {
    return harness_.call_tool("zorv-design", "export_combined_pdf", std::move(arguments),
                              account_boundary::generation());
  }

  test::CommandHarness harness_;
  fs::path project_;
};

TEST_F(ExportCombinedPdfTest, PagesFollowTheReadingOrder) {
  // A above B above C; D and E share B's row, E left of D; F and G stand at one place.
  put({note("C", 0, 400), note("A", 0, 0), note("B", 300, 200), note("D", 500, 200), note("E", 100, 200),
       note("G", 0, 600), note("F", 0, 600)});
  struct Case {
    Json ids;
    Json nodes;
    Json missing;
  };
  // Within the row at y = 200 the order goes by x: E at 100, B at 300, D at 500. G and F share a
  // position, so they keep the order of the request, and both orders are tried to show it. In the
  // last row the repeated A gives two pages, the number 7 is dropped without being reported, and
  // the unknown ids are listed as missing in request order.
  const std::vector<Case> cases = {
      {{"C", "A", "B"}, {"A", "B", "C"}, Json::array()},
      {{"D", "B", "E"}, {"E", "B", "D"}, Json::array()},
      {{"G", "F"}, {"G", "F"}, Json::array()},
      {{"F", "G"}, {"F", "G"}, Json::array()},
      {{"A", "zz", 7, "A", "yy"}, {"A", "A"}, {"zz", "yy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.dump());
    const auto [ok, result] = export_pdf({{"projectId", "p1"}, {"nodeIds", c.ids}});
    ASSERT_TRUE(ok) << result;
    const fs::path path = result["path"].get<std::string>();
    // Every case writes to the same default path, so each later export also has to replace an
    // existing file.
    EXPECT_EQ(path, project_ / "exports" / "combined.pdf");
    EXPECT_EQ(result["fileId"], "p1");
    EXPECT_EQ(result["nodes"], c.nodes);
    EXPECT_EQ(result["missing"], c.missing);
    EXPECT_EQ(result["pages"], c.nodes.size());
    EXPECT_EQ(result["renderer"], "offline-svg");
    EXPECT_EQ(result["bytes"], test::slurp(path).size());
    run("qpdf", {"--check", path.string()});
    // One image per page, so a repeated id must add an image as well as a page count.
    EXPECT_EQ(image_sizes(path.string()).size(), c.nodes.size());
  }
}

TEST_F(ExportCombinedPdfTest, RefusalsWriteNothing) {
  put({note("A", 0, 0)});
  const std::string needs = "export_combined_pdf requires a non-empty nodeIds array.";
  const std::string outside = "\"/tmp/combined.pdf\" must be a relative path inside the file's own directory.";
  // An array holding nothing but numbers gets the same message as an empty one, while strings that
  // match no item get a different message. "Board.json" differs from the real board file in case
  // and must still be refused, since both names can mean one file on a file system that ignores
  // case.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"projectId", "p1"}}, needs},
      {{{"projectId", "p1"}, {"nodeIds", Json::array()}}, needs},
      {{{"projectId", "p1"}, {"nodeIds", {1, 2}}}, needs},
      {{{"projectId", "p1"}, {"nodeIds", "A"}}, needs},
      {{{"projectId", "p1"}, {"nodeIds", {"x", "y"}}},
       "None of the nodeIds exist on this board - call get_children for the ids."},
      {{{"projectId", "p1"}, {"nodeIds", {"A"}}, {"outputPath", "/tmp/combined.pdf"}}, outside},
      {{{"projectId", "p1"}, {"nodeIds", {"A"}}, {"outputPath", "../combined.pdf"}},
       "\"../combined.pdf\" must be a relative path inside the file's own directory."},
      {{{"projectId", "p1"}, {"nodeIds", {"A"}}, {"outputPath", "Board.json"}},
       "\"Board.json\" would overwrite the project's own data: write under exports/ or choose another name."},
  };
  const std::string board = test::slurp(project_ / "board.json");
  for (const auto& [arguments, message] : cases) {
    const auto [ok, result] = export_pdf(arguments);
    ASSERT_FALSE(ok) << arguments.dump();
    EXPECT_NE(result.get<std::string>().find(message), std::string::npos) << result;
  }
  // Not even the default folder may be created by a refused call. This has to be checked before
  // the accepted export below, which creates it.
  EXPECT_FALSE(fs::exists(project_ / "exports"));
  EXPECT_FALSE(fs::exists(project_.parent_path() / "combined.pdf"));
  EXPECT_EQ(test::slurp(project_ / "board.json"), board);

  // A blank outputPath is the default.
  const auto [ok, result] = export_pdf({{"projectId", "p1"}, {"nodeIds", {"A"}}, {"outputPath", " \t"}});
  ASSERT_TRUE(ok) << result;
  EXPECT_TRUE(fs::exists(project_ / "exports" / "combined.pdf"));
  // The comparison is exact: the file must be readable and writable by its owner, with no group or
  // other bits.
  EXPECT_EQ(fs::status(project_ / "exports" / "combined.pdf").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ExportCombinedPdfTest, PagesAreTheItemGrownBy48AndTheirJpegsTwiceThatUpTo4096) {
  put({note("small", 0, 0, 300, 200), note("wide", 0, 1000, 3000, 100)});
  // The folder "a" doesn't exist beforehand, so the export has to create the parents of the output
  // path.
  const auto [ok, result] = export_pdf({{"projectId", "p1"}, {"nodeIds", {"small", "wide"}}, {"outputPath", "a/b.pdf"}});
  ASSERT_TRUE(ok) << result;
  const std::string path = result["path"].get<std::string>();
  EXPECT_EQ(fs::path(path), project_ / "a" / "b.pdf");
  const std::string info = run("pdfinfo", {"-f", "1", "-l", "2", path});
  // The margin is added on both sides: 300 + 2 x 48 = 396 and 200 + 2 x 48 = 296. The wide item
  // gives 3000 + 96 = 3096 by 100 + 96 = 196.
  EXPECT_NE(info.find("Page    1 size:  396 x 296 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page    2 size:  3096 x 196 pts"), std::string::npos) << info;
  const auto sizes = image_sizes(path);
  ASSERT_EQ(sizes.size(), 2u);
  // Twice the page size, 396 x 2 = 792 by 296 x 2 = 592. Doubling the wide page would give 6192
  // pixels, so its width stops at 4096 while the page itself keeps its full size in points.
  EXPECT_EQ(sizes[0], std::make_pair(792, 592));
  EXPECT_EQ(sizes[1].first, 4096);
}

TEST_F(ExportCombinedPdfTest, ALinkedExportsFolderIsRefusedAndNothingLeavesTheProject) {
  put({note("A", 0, 0)});
  const fs::path outside = project_.parent_path() / "outside";
  fs::create_directories(outside);
  // The default path looks relative and inside the project, but the link leads out of it. A check
  // of the text alone would pass, so the refusal depends on resolving the folder.
  fs::create_directory_symlink(outside, project_ / "exports");
  const auto [ok, result] = export_pdf({{"projectId", "p1"}, {"nodeIds", {"A"}}});
  EXPECT_FALSE(ok);
  EXPECT_NE(result.get<std::string>().find("must be a relative path inside the file's own directory."),
            std::string::npos)
      << result;
  EXPECT_TRUE(fs::is_empty(outside));
}

// Pages of a large board of every kind the pages draw (frames, connectors, edges, groups,
// badges, repeated ids): the file's digest is the one recorded for this fixture, so a faster
// export must write the same bytes.
TEST_F(ExportCombinedPdfTest, ALargeMixedBoardExportsTheRecordedBytes) {
  const board::Board b = test::mixed_board(2000);
  test::put_board("p1", b);
  Json ids = Json::array();
  for (int i = 0; i < 2000; ++i) {
    // Special items are taken unless their index is a multiple of 13 from 300 on: a special item
    // 299 (13 x 23) is chosen, and a special item 312 (13 x 24) is not. Of the others, each
    // fiftieth is taken.
    const bool chosen = test::mixed_board_is_special(i) ? i % 13 != 0 || i < 300 : i % 50 == 0;
    if (chosen) ids.push_back(b.items[static_cast<std::size_t>(i)].id);
  }
  ids.push_back("not-there");
  const Json result = first_party_mcp::h_export_combined_pdf({{"projectId", "p1"}, {"nodeIds", ids}});
  EXPECT_EQ(result["pages"], ids.size() - 1);  // "dup" names four items; each mention finds the first
  EXPECT_EQ(result["missing"], Json::array({"not-there"}));
  const std::string file = test::slurp(project_ / "exports" / "combined.pdf");
  // The digest depends on the fixture, the choice of ids above and the drawing itself, so a change
  // to any of them can alter it. The size is printed on failure as a first hint of what differs.
  EXPECT_EQ(hash::sha256_hex(file), "26e07c779260c9be9b45cc4bf06746eefd5b6300c76d5ad82a4bb5058f65e2ed") << file.size();
  run("qpdf", {"--check", (project_ / "exports" / "combined.pdf").string()});
}

TEST_F(ExportCombinedPdfTest, ACrashLeavesTheOldFileOrTheNewOne) {
  put({note("A", 0, 0)});
  const fs::path file = project_ / "exports" / "combined.pdf";
  const std::string old_file = "%PDF-1.4 old";
  const Json args = {{"projectId", "p1"}, {"nodeIds", {"A"}}};
  (void)first_party_mcp::h_export_combined_pdf(args);
  // An uninterrupted export supplies the reference bytes. Comparing later runs with them requires
  // the same board and arguments to give identical output each time.
  const std::string new_file = test::slurp(file);
  ASSERT_TRUE(new_file.starts_with("%PDF-1.4\n"));
  test::CrashSweep sweep;
  // Puts the old file back in place, so that every crash point starts from the same state. Its
  // text lacks the line break after the version, which keeps it distinct from a real export.
  sweep.setup = [&] {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << old_file;
  };
  sweep.operation = [&] { (void)first_party_mcp::h_export_combined_pdf(args); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    const std::string now = test::slurp(file);
    // A mixture, a truncated file or a missing one matches neither version and fails here.
    EXPECT_TRUE(now == old_file || now == new_file) << now.size();
    // Once the operation has run to its end, the old file is no longer an acceptable outcome.
    if (at.completed) {
      EXPECT_EQ(now, new_file);
    }
  };
  // The lower bound stops a sweep that returns 2 or less from passing as a real test.
  EXPECT_GT(test::run_crash_sweep(sweep), 2u);
}

}  // namespace
}  // namespace zorv::app
