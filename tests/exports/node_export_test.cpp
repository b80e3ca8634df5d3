// export: the scale grammar, the refusals and the order they come in, the targets' file names
// (unsafe ids, collisions, several scales), rasters read back by real decoders (pngjs, jpeg-js)
// and SVG by rsvg-convert, output folders the check refuses or creates, a crash sweep over three
// targets; and reveal_export with its opener.

#include "exports/install.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "core/error.hpp"
#include "exports/board_exports.hpp"
#include "exports/node_export.hpp"
#include "exports/reveal_export.hpp"
#include "platform/process.hpp"
#include "platform/share.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/command_harness.hpp"
#include "support/crash_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/mcp_peer.hpp"
#include "tools/dispatch.hpp"

namespace zorv::app::node_export_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Opens with the closing quote of the refused string, so an expected message is "Export scale \""
// plus the raw text plus this tail.
constexpr std::string_view kScaleTail =
    "\" is not a number plus a unit: x (multiplier), w (width), h (height), p (shortest side).";

// Puts a 100 by 80 note at the origin unless told otherwise. Tests that care about size or
// position pass the numbers in the order x, y, w, h.
board::BoardItem item(std::string id, float x = 0, float y = 0, float w = 100, float h = 80) {
  return {.id = std::move(id), .kind = "note", .text = "hello", .x = x, .y = y, .w = w, .h = h};
}

// The handler's Client error as (status, text); nullopt when it succeeded.
template <class F>
std::optional<std::pair<int, std::string>> refusal(F&& f) {
  // Only AppError is caught here. Any other exception leaves the helper and fails the running
  // test, so it can't pass for a refusal.
  try {
    (void)f();
  } catch (const AppError& e) {
    const auto* c = e.get<app_error::Client>();
    // An AppError of another kind gets status -1, which can't equal an expected 400 or 404. The
    // mismatch then prints its message.
    if (!c) return std::pair<int, std::string>{-1, e.message()};
    return std::pair<int, std::string>{c->status, c->text};
  }
  return std::nullopt;
}

// Every path below `root`, relative, for comparing a folder before and after.
std::set<std::string> listing(const fs::path& root) {
  // A set makes the comparison independent of the order in which the directory is walked. It holds
  // paths and not contents, so a file rewritten in place has to be checked by reading it.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// Expected pixel length of one raster side: 96 units are added to the item's own side before
// scaling, and the product is rounded up. A side of 1000 at 2.16 is 1096 * 2.16 = 2367.36, hence
// 2368.
std::uint32_t side(float board_side, float factor) {
  return static_cast<std::uint32_t>(std::ceil((board_side + 96.0f) * factor));
}

// Gives each test a project "p1" and the export handlers installed. Refusal tests call the
// handlers directly so that the AppError reaches refusal(), while successful calls go through the
// harness's tool dispatcher.
class NodeExportTest : public test::OrgFixture {
 protected:
  NodeExportTest() {
    arrange("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    first_party_mcp::install_export_handlers();
    project_ = registry::project_dir_path("p1");
    // Creates the project folder along with "images", so listing() has a root to walk and the
    // "images" output case meets a real folder.
    fs::create_directories(project_ / "images");
  }
  // The handlers and the opener are set through free functions and would outlast this object, so
  // both are reset here. Otherwise a later test could inherit a RecordingOpener.
  ~NodeExportTest() override {
    first_party_mcp::reset_handler_families();
    share::set_opener(nullptr);
  }

  // Builds a fresh board on each call, so a second put() replaces the items of the first. put({})
  // leaves a board with no items.
  void put(std::vector<board::BoardItem> items) {
    board::Board b;
    b.items = std::move(items);
    test::put_board("p1", b);
  }

  // Works on its own copy, so a test can reuse its arguments. The argument must be an object, or
  // null, which the assignment turns into an object.
  static Json with_project(Json args) {
    args["projectId"] = "p1";
    return args;
  }

  Json export_ok(Json args) {
    // The current account generation goes with the call, read at the moment of calling. A refusal
    // comes back as a false flag with the result and is printed by the expectation below.
    const auto [ok, result] =
        harness_.call_tool("zorv-design", "export", with_project(std::move(args)), account_boundary::generation());
    EXPECT_TRUE(ok) << result;
    return result;
  }

  // The file names of `exported`, relative to the project folder.
  std::vector<std::string> names(const Json& result) const {
    // Keeps the order of the "exported" array, so callers check the order of the targets as well
    // as their names. generic_string gives forward slashes.
    std::vector<std::string> out;
    for (const Json& e : result["exported"])
      out.push_back(fs::relative(fs::path(e["path"].get<std::string>()), project_).generic_string());
    return out;
  }

  // The decoders' view of each file.
  static std::vector<Json> decode(const std::vector<std::string>& files) {
    // Runs a Node script over all the files in one process and reads one JSON object per output
    // line. If the process can't be started the result is empty, which is why callers assert the
    // count before they index.
    const std::string node = test::node_path();
    const std::string script = test::peer_file("image_decode_peer.mjs");
    EXPECT_FALSE(node.empty() || script.empty()) << "node or the npm peers are not installed (scripts/setup)";
    process::Options opts;
    opts.args = {script};
    // The script must stay the first argument, since node takes what follows it as the script's
    // own arguments.
    opts.args.insert(opts.args.end(), files.begin(), files.end());
    auto r = process::run(node, opts);
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
    std::vector<Json> out;
    std::istringstream lines(r ? r->out : std::string());
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  }

  test::CommandHarness harness_;
  fs::path project_;
};

TEST(ExportScaleTest, AcceptsANumberAndAUnit) {
  struct Case {
    const char* text;
    float w, h, factor;
  };
  // w, h and p divide the wanted length by the item's own side: 512w on a width of 256 gives 2,
  // and 1080p gives 1080 / 500 = 2.16 in either orientation because the shorter side counts. 100x
  // comes back as 100, so the parser applies no upper limit.
  const Case cases[] = {
      {"1x", 100, 80, 1.0f},       {"1.5x", 100, 80, 1.5f},   {"1e1x", 100, 80, 10.0f},
      {"100x", 100, 80, 100.0f},   {"512w", 256, 80, 2.0f},   {"160h", 100, 80, 2.0f},
      {"1080p", 1000, 500, 2.16f}, {"1080p", 500, 1000, 2.16f}, {"+2x", 10, 10, 2.0f},
      {".5x", 10, 10, 0.5f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(first_party_mcp::parse_export_scale(c.text, c.w, c.h), c.factor) << c.text;
  }
}

TEST(ExportScaleTest, RefusesEverythingElseQuotingTheStringUntrimmed) {
  // Covers a unit in the wrong case, a missing number or unit, spaces on either side, zero and
  // negative values, doubled signs, hex, a decimal comma and a multiplication sign in UTF-8. 1e40
  // is a valid number but is too large for a float.
  for (const char* text : {"2X", "x", "2", " 2x", "2x ", "0x", "-1w", "2px", "", "nanx", "infx", "1e40x",
                           "+-2x", "++2x", "0x10x", "2\xC3\x97", "1,5x"}) {
    const auto r = refusal([&] { return first_party_mcp::parse_export_scale(text, 100, 80); });
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->first, 400) << text;
    EXPECT_EQ(r->second, "Export scale \"" + std::string(text) + std::string(kScaleTail)) << text;
  }
}

TEST_F(NodeExportTest, RefusalsComeInTheirOrder) {
  // A board that does not load: type and format are refused before it is read.
  fs::create_directories(project_);
  std::ofstream(project_ / board::kBoardFile) << "{not json";
  const std::string video =
      "Video export is not available in-process - no encoder runs outside the desktop exporter. Export image "
      "frames instead.";
  const std::string nodes = "export requires nodes: a record of nodeId \u2192 settings (or \"nodes-with-exports-only\").";
  struct Case {
    Json args;
    std::string text;
  };
  // The two settings are read differently. "Image" with a capital is refused like "video", so the
  // type is compared exactly, while " BMP " is quoted back as "bmp", so the format is trimmed and
  // lowercased first.
  const std::vector<Case> before_board = {
      {{{"type", "video"}, {"nodes", {{"A", Json::array()}}}}, video},
      {{{"type", "Image"}, {"nodes", {{"A", Json::array()}}}}, video},
      {{{"format", " BMP "}, {"nodes", {{"A", Json::array()}}}},
       "Export format \"bmp\" is not supported in-process (png | jpg | svg)."},
  };
  for (const Case& c : before_board) {
    const auto r = refusal([&] { return first_party_mcp::h_export(with_project(c.args)); });
    ASSERT_TRUE(r) << c.args;
    EXPECT_EQ(*r, std::make_pair(400, c.text)) << c.args;
  }

  put({item("A"), item("B")});
  // Two stages show here. A value that is neither a record nor the exact keyword is refused for
  // its shape, and a leading space is enough to spoil the keyword. An empty record or one with
  // only unknown ids has the right shape and fails later because nothing matched.
  const std::vector<Case> after_board = {
      {Json::object(), nodes},
      {{{"nodes", Json::array({"A"})}}, nodes},
      {{{"nodes", " nodes-with-exports-only"}}, nodes},
      {{{"nodes", "A"}}, nodes},
      {{{"nodes", 7}}, nodes},
      {{{"nodes", nullptr}}, nodes},
      {{{"nodes", Json::object()}}, "export matched no board items to export."},
      {{{"nodes", {{"gone", Json::array()}}}}, "export matched no board items to export."},
      {{{"nodes", {{"A", {{{"scale", "2X"}}}}}}}, "Export scale \"2X" + std::string(kScaleTail)},
  };
  for (const Case& c : after_board) {
    const auto r = refusal([&] { return first_party_mcp::h_export(with_project(c.args)); });
    ASSERT_TRUE(r) << c.args;
    EXPECT_EQ(*r, std::make_pair(400, c.text)) << c.args;
  }
  // A bad scale of a later node ends the call before anything is written.
  EXPECT_TRUE(refusal([&] {
    // A is valid and comes before B, so an export that parsed each scale just before writing would
    // already have written A.png. The scales of all nodes must therefore be parsed ahead of the
    // first write.
    return first_party_mcp::h_export(with_project({{"nodes", {{"A", Json::array()}, {"B", {{{"scale", "0x"}}}}}}}));
  }));
  // Also covers the refused calls above: none of them may leave even an empty output folder
  // behind.
  EXPECT_FALSE(fs::exists(project_ / "exports"));

  put({});
  // The keyword is accepted here, but an empty board gives it nothing to select, so the refusal is
  // the one for no matches.
  EXPECT_EQ(refusal([&] { return first_party_mcp::h_export(with_project({{"nodes", "nodes-with-exports-only"}})); }),
            std::make_pair(400, std::string("export matched no board items to export.")));
}

TEST_F(NodeExportTest, TargetsAndTheirFileNames) {
  // The items are deliberately not in byte order, "z" first and "hero" last. That lets the cases
  // tell the record form, which follows sorted keys, from the keyword form, which follows the
  // board.
  put({item("z"), item("my node/1"), item("\xC3\xA9"), item("a b"), item("a_b"), item("n"), item("n-2"), item("hero")});
  struct Case {
    Json nodes;
    std::vector<std::string> files;
    Json missing;
  };
  // An empty array or a non-object setting such as 3 or 5 still yields one target. "n" with three
  // settings takes n, n-2 and n-3, so the item whose id is really "n-2" finds its stem taken and
  // becomes n-2-2. In the keyword case "n" has one target, and "n-2" keeps its name.
  const std::vector<Case> cases = {
      {{{"hero", Json::array()}}, {"exports/hero.png"}, Json::array()},
      {{{"my node/1", Json::array()}, {"\xC3\xA9", Json::array()}}, {"exports/my_node_1.png", "exports/_.png"},
       Json::array()},
      // Keys in byte order, missing ones listed beside the found.
      {{{"z", Json::array()}, {"gone", Json::array()}, {"hero", 3}}, {"exports/hero.png", "exports/z.png"},
       {"gone"}},
      // Safe stems that coincide take the next free suffix.
      {{{"a b", Json::array()}, {"a_b", Json::array()}}, {"exports/a_b.png", "exports/a_b-2.png"}, Json::array()},
      {{{"n", {{{"scale", "1x"}}, {{"scale", "2x"}}, 5}}, {"n-2", Json::array()}},
       {"exports/n.png", "exports/n-2.png", "exports/n-3.png", "exports/n-2-2.png"},
       Json::array()},
      {"nodes-with-exports-only",
       {"exports/z.png", "exports/my_node_1.png", "exports/_.png", "exports/a_b.png", "exports/a_b-2.png",
        "exports/n.png", "exports/n-2.png", "exports/hero.png"},
       Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodes.dump());
    // The folder is emptied so that the directory check below sees only this call's files.
    fs::remove_all(project_ / "exports");
    const Json result = export_ok({{"nodes", c.nodes}});
    EXPECT_EQ(names(result), c.files);
    EXPECT_EQ(result["missing"], c.missing);
    EXPECT_EQ(result["fileId"], "p1");
    EXPECT_EQ(result["type"], "image");
    EXPECT_EQ(result["renderer"], "offline-svg");
    std::set<std::string> on_disk;
    for (const auto& e : fs::directory_iterator(project_ / "exports")) on_disk.insert("exports/" + e.path().filename().string());
    // Compares the whole folder with the expected names, so a leftover temporary file fails the
    // case just as a missing export does.
    EXPECT_EQ(on_disk, std::set<std::string>(c.files.begin(), c.files.end()));
    for (const Json& e : result["exported"]) {
      EXPECT_EQ(e["bytes"], test::slurp(e["path"].get<std::string>()).size());
      EXPECT_EQ(e["format"], "png");
    }
  }
}

TEST_F(NodeExportTest, RastersReadBackAtTheirScale) {
  put({item("hero", 0, 0, 800, 600), item("wide", 0, 700, 1000, 500)});
  struct Case {
    const char* node;
    const char* scale;
    const char* format;
    float w, h, factor;
  };
  // The factor comes from the item's own size, but the file includes the added 96. 400w on a width
  // of 800 is 0.5, which makes the image 448 by 348 and not 400 wide. 100x is cut to 8, giving
  // 7168 by 5568, which is still above 4096 and is reduced again.
  const std::vector<Case> cases = {
      {"hero", "1x", "png", 800, 600, 1.0f},      {"hero", "0.5x", "PNG", 800, 600, 0.5f},
      {"hero", "400w", "png", 800, 600, 0.5f},    {"wide", "1080p", "png", 1000, 500, 2.16f},
      {"hero", "1x", "jpeg", 800, 600, 1.0f},     {"wide", "250h", " JPG", 1000, 500, 0.5f},
      {"hero", "100x", "png", 800, 600, 8.0f},  // limited to 8, then to 4096 a side
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.scale + " " + c.format);
    // The settings are an array holding one object, hence the extra pair of braces around "scale"
    // in nlohmann's initializer lists.
    const Json result = export_ok({{"nodes", {{c.node, {{{"scale", c.scale}}}}}}, {"format", c.format}});
    ASSERT_EQ(result["exported"].size(), 1u);
    const Json& e = result["exported"][0];
    // Tells the formats apart by the letter j in either case, which the JPEG spellings contain and
    // "png" does not. The result is reported as "jpg" even when "jpeg" was asked for.
    const bool jpeg = std::string(c.format).find('J') != std::string::npos ||
                      std::string(c.format).find('j') != std::string::npos;
    EXPECT_EQ(e["format"], jpeg ? "jpg" : "png");
    const std::string path = e["path"].get<std::string>();
    EXPECT_TRUE(path.ends_with(jpeg ? ".jpg" : ".png")) << path;
    const std::vector<Json> read = decode({path});
    ASSERT_EQ(read.size(), 1u);
    ASSERT_FALSE(read[0].contains("error")) << read[0];
    EXPECT_EQ(read[0]["width"], e["width"]);
    EXPECT_EQ(read[0]["height"], e["height"]);
    std::uint32_t want_w = side(c.w, c.factor), want_h = side(c.h, c.factor);
    // Past the limit only the longer side is pinned, to exactly 4096. The shorter one is checked
    // just for agreement between the report and the decoded file.
    if (want_w > 4096 || want_h > 4096) {
      EXPECT_EQ(std::max(e["width"].get<std::uint32_t>(), e["height"].get<std::uint32_t>()), 4096u);
    } else {
      EXPECT_EQ(e["width"], want_w);
      EXPECT_EQ(e["height"], want_h);
    }
    const Json corner = read[0]["corner"];
    // PNG is lossless, so the background colour must match exactly. JPEG may shift each channel
    // slightly, so 3 steps are allowed. Alpha must be 255 in both, as the background is opaque.
    const int tolerance = jpeg ? 3 : 0;
    EXPECT_NEAR(corner[0].get<int>(), 0xF4, tolerance);
    EXPECT_NEAR(corner[1].get<int>(), 0xF4, tolerance);
    EXPECT_NEAR(corner[2].get<int>(), 0xF5, tolerance);
    EXPECT_EQ(corner[3], 255);
  }
}

TEST_F(NodeExportTest, SvgParsesAndReportsItsOwnSize) {
  put({item("hero", 0, 0, 800, 600)});
  // Two settings on one node make two files, hero.svg and hero-2.svg. Both must report 800 + 96 =
  // 896 by 600 + 96 = 696, whatever their scale.
  const Json one = export_ok({{"nodes", {{"hero", {{{"scale", "1x"}}, {{"scale", "2x"}}}}}}, {"format", "svg"}});
  ASSERT_EQ(one["exported"].size(), 2u);
  const std::string first = test::slurp(one["exported"][0]["path"].get<std::string>());
  for (const Json& e : one["exported"]) {
    EXPECT_EQ(e["format"], "svg");
    EXPECT_EQ(e["width"], 896);
    EXPECT_EQ(e["height"], 696);
    const std::string path = e["path"].get<std::string>();
    EXPECT_EQ(test::slurp(path), first) << "the factor does not change SVG output";
    // librsvg reads the file and draws it at the size it declares.
    const std::string drawn = (project_ / "drawn.png").string();
    process::Options opts;
    opts.args = {"--format=png", "--output=" + drawn, path};
    const auto r = process::run("rsvg-convert", opts);
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
    const std::vector<Json> read = decode({drawn});
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0]["width"], e["width"]);
    EXPECT_EQ(read[0]["height"], e["height"]);
  }
  EXPECT_EQ(names(one), (std::vector<std::string>{"exports/hero.svg", "exports/hero-2.svg"}));
}

TEST_F(NodeExportTest, OutputFoldersAreCheckedBeforeAnythingIsWritten) {
  put({item("hero")});
  fs::create_directories(project_ / "directions");
  std::ofstream(project_ / "directions" / "12345678.json") << "{}";
  // Taken after the "directions" file is in place, so that the snapshot describes exactly what
  // each refused call has to leave behind.
  const auto before = listing(project_);
  struct Case {
    const char* dir;
    const char* text_start;
  };
  // The first three cases leave the project or are absolute, and the message quotes the folder
  // itself. "renders/../../x" starts inside but resolves to "../x". The others hit protected
  // places and the message quotes the full target, file name included. "Directions" shows that
  // letter case doesn't get round the protection.
  const Case cases[] = {
      {"/tmp", "\"/tmp\" must be a relative path"},
      {"../x", "\"../x\" must be a relative path"},
      {"renders/../../x", "\"renders/../../x\" must be a relative path"},
      {"board.json", "\"board.json/hero.png\" would overwrite the project's own data"},
      {"images", "\"images/hero.png\" would overwrite the project's own data"},
      {"renders/.cache", "\"renders/.cache/hero.png\" would overwrite the project's own data"},
      {"directions", "\"directions/hero.png\" would overwrite the project's own data"},
      {"Directions", "\"Directions/hero.png\" would overwrite the project's own data"},
  };
  for (const Case& c : cases) {
    const auto r = refusal([&] { return first_party_mcp::h_export(with_project({{"nodes", {{"hero", Json::array()}}}, {"outputDir", c.dir}})); });
    ASSERT_TRUE(r) << c.dir;
    EXPECT_EQ(r->first, 400) << c.dir;
    EXPECT_TRUE(r->second.starts_with(c.text_start)) << r->second;
    // Folders are listed too, so a call that created "renders" before refusing "renders/.cache"
    // would fail here.
    EXPECT_EQ(listing(project_), before) << c.dir;
  }
  // The page exports are kept out of the looks folder too.
  EXPECT_TRUE(refusal([&] {
    return first_party_mcp::h_write_html(with_project({{"outputPath", "directions/12345678.json"}}));
  }));
  // Reads the content, because listing() would not notice the file being overwritten under the
  // same name.
  EXPECT_EQ(test::slurp(project_ / "directions" / "12345678.json"), "{}");

  // The folder name is trimmed and its missing parents are created. It also shows that only
  // ".cache" below "renders" is off limits, not "renders" itself.
  const Json nested = export_ok({{"nodes", {{"hero", Json::array()}}}, {"outputDir", " renders/today "}});
  EXPECT_EQ(names(nested), std::vector<std::string>{"renders/today/hero.png"});
}

TEST_F(NodeExportTest, ACrashLeavesEachFileOldOrWhole) {
  put({item("A"), item("B", 0, 200), item("C", 0, 400)});
  const Json args = with_project({{"nodes", {{"A", Json::array()}, {"B", Json::array()}, {"C", Json::array()}}}});
  const std::vector<std::string> files = {"A.png", "B.png", "C.png"};
  (void)first_party_mcp::h_export(args);
  std::vector<std::string> fresh;
  // Reference bytes from an undisturbed run. Comparing against them relies on the export producing
  // identical bytes for the same board each time.
  for (const std::string& f : files) fresh.push_back(test::slurp(project_ / "exports" / f));
  test::CrashSweep sweep;
  // Restores the same start before each run: B.png exists with old content while A.png and C.png
  // are absent. One sweep thus covers both replacing a file and creating one.
  sweep.setup = [&] {
    fs::remove_all(project_ / "exports");
    fs::create_directories(project_ / "exports");
    std::ofstream(project_ / "exports" / "B.png", std::ios::binary) << "old B";
  };
  sweep.operation = [&] { (void)first_party_mcp::h_export(args); };
  sweep.check = [&](const test::CrashPoint& at) {
    SCOPED_TRACE("kill at " + std::to_string(at.step));
    for (std::size_t i = 0; i < files.size(); ++i) {
      const fs::path file = project_ / "exports" / files[i];
      // A file may be missing only if the run was cut short, and never B.png, which existed
      // beforehand. Deleting the old file before putting the new one in place would break this.
      if (!fs::exists(file)) {
        EXPECT_NE(files[i], "B.png");
        EXPECT_FALSE(at.completed);
        continue;
      }
      const std::string now = test::slurp(file);
      // Anything between the old and the new content, such as an empty or half-written file,
      // fails. The size is printed to help tell a truncated file from a different one.
      EXPECT_TRUE(now == fresh[i] || (files[i] == "B.png" && now == "old B")) << files[i] << " " << now.size();
      // After a run that finished, the old B is no longer acceptable, though the line above would
      // let it through.
      if (at.completed) EXPECT_EQ(now, fresh[i]);
    }
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 3u);
}

// Records what it is asked to reveal.
class RecordingOpener final : public shell::Opener {
 public:
  void open_url(const std::string&) override {}
  void reveal_item(const fs::path& path) override { revealed.push_back(path); }
  // Grows by one path per reveal and is never cleared by the class, so a test must clear it
  // between cases.
  std::vector<fs::path> revealed;
};

TEST_F(NodeExportTest, RevealShowsAFileOfTheProject) {
  // Kept as the concrete type so the test can read what was recorded while share uses the same
  // object as its opener.
  auto opener = std::make_shared<RecordingOpener>();
  share::set_opener(opener);
  fs::create_directories(project_ / "exports");
  std::ofstream(project_ / "exports" / "hero.png") << "png";
  const std::string note_text =
      "The file browser is open with this file selected. Nothing was copied or moved - say where it is, and let the "
      "person take it from there.";

  struct Case {
    Json args;
    fs::path shown;
  };
  // "path" is trimmed, and when it is blank or not a string "file" is used in its place. A folder
  // can be revealed as well as a file.
  const std::vector<Case> shown = {
      {{{"path", "exports/hero.png"}}, project_ / "exports" / "hero.png"},
      {{{"path", "  exports/hero.png "}}, project_ / "exports" / "hero.png"},
      {{{"path", "  "}, {"file", "exports/hero.png"}}, project_ / "exports" / "hero.png"},
      {{{"path", 3}, {"file", "exports/hero.png"}}, project_ / "exports" / "hero.png"},
      {{{"path", "exports"}}, project_ / "exports"},
  };
  for (const Case& c : shown) {
    opener->revealed.clear();
    const auto [ok, result] =
        harness_.call_tool("zorv-design", "reveal_export", with_project(c.args), account_boundary::generation());
    ASSERT_TRUE(ok) << c.args << result;
    // Compares the whole object, so an additional field fails too. The reported path is the
    // absolute one, although the request was relative to the project.
    EXPECT_EQ(result, (Json{{"fileId", "p1"}, {"note", note_text}, {"path", c.shown.string()}, {"revealed", true}}));
    EXPECT_EQ(opener->revealed, std::vector<fs::path>{c.shown});
  }

  opener->revealed.clear();
  fs::remove(project_ / "exports" / "hero.png");
  // The file really exists next to the project folder, so the refusal of "../outside.png" is about
  // where it lies and not about a missing file.
  std::ofstream(project_.parent_path() / "outside.png") << "png";
  // Only a well-formed path with nothing behind it gives 404, and it is quoted after trimming.
  // Blank arguments, a climb out of the project and an absolute path give 400, the last even
  // though it points into the project.
  const std::vector<std::pair<Json, std::pair<int, std::string>>> refused = {
      {{{"path", " exports/hero.png "}},
       {404, "\"exports/hero.png\" is not in this project - nothing was revealed. Export it first, and pass the path "
             "that tool reported."}},
      {{{"path", ""}, {"file", " "}},
       {400, "reveal_export needs \"path\" - the project-relative file to show, exactly as the export tool that "
             "wrote it reported."}},
      {{{"path", "../outside.png"}},
       {400, "\"../outside.png\" must be a relative path inside the file's own directory."}},
      {{{"path", (project_ / "exports").string()}},
       {400, "\"" + (project_ / "exports").string() + "\" must be a relative path inside the file's own directory."}},
  };
  for (const auto& [args, want] : refused) {
    EXPECT_EQ(refusal([&] { return first_party_mcp::h_reveal_export(with_project(args)); }), want) << args;
  }
  // Checked once after the loop, since nothing clears the list in between: a single reveal by one
  // of the refused calls would show.
  EXPECT_TRUE(opener->revealed.empty());
}

TEST_F(NodeExportTest, RevealInFinderRefusesNothingAndPassesTheOpenersError) {
  EXPECT_EQ(refusal([] {
              share::reveal_in_finder({});
              return 0;
            }),
            std::make_pair(400, std::string("Nothing to share yet.")));

  // The xdg opener without xdg-open on the PATH: its Io error, unchanged.
  share::set_opener(nullptr);
  const char* old = std::getenv("PATH");
  // Copied into a string at once, because the pointer from getenv may no longer be valid after
  // setenv changes the variable.
  const std::string saved = old ? old : "";
  const fs::path empty = project_ / "no-programs";
  fs::create_directories(empty);
  ::setenv("PATH", empty.c_str(), 1);
  // The error is stored and judged only after PATH is restored. An ASSERT inside the catch block
  // would return from the test early and leave later tests without node or rsvg-convert.
  std::optional<AppError> error;
  try {
    const std::vector<std::string> paths = {(project_ / "exports").string()};
    share::reveal_in_finder(paths);
  } catch (const AppError& e) {
    error = e;
  }
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(error);
  // The failure must stay an Io error with its kind. Turned into a Client error, it would look
  // like a mistake in the caller's arguments.
  const auto* io = error->get<app_error::Io>();
  ASSERT_TRUE(io) << error->message();
  EXPECT_EQ(io->kind, IoKind::NotFound);
  EXPECT_NE(error->message().find("xdg-open is not installed"), std::string::npos) << error->message();
}

}  // namespace
}  // namespace zorv::app::node_export_test
