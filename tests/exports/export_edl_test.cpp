// export_edl through mcp_call_tool_cmd over a Looks canvas with clips measured by a fake ffprobe:
// which blocks make the sequence (ids or a Look, matched as the tool documents), what is skipped
// and what stops the export, the default and chosen files, one probe per distinct clip, and a
// cancelled probe.

#include "exports/install.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "exports/edl_export.hpp"
#include "looks_graph/looks_graph.hpp"
#include "registry/projects.hpp"
#include "store/account_boundary.hpp"
#include "support/cancel_when_written.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "tools/dispatch.hpp"
#include "video/video.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Builds one canvas node as a JSON object with an id, a kind and a data object; leaving data out
// gives an empty object, which is how a video block without a source file is made. Tests hand
// these nodes to canvas(), which stores them for p1, and then call export_edl(), which goes
// through the tool command. Measurements come from the script the fixture writes, and probes()
// reads back which clips it was asked about.
OJson block(const std::string& id, const std::string& kind, OJson data = OJson::object()) {
  // Each inner pair starts with a string, so the JSON library builds an object here and not an
  // array of arrays.
  return {{"id", id}, {"kind", kind}, {"data", std::move(data)}};
}

// gtest builds this fixture anew for each test, so the handlers and the ffprobe override set in
// the constructor are undone in the destructor before the next test starts.
class ExportEdlTest : public test::OrgFixture {
 protected:
  ExportEdlTest() {
    arrange("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    first_party_mcp::install_export_handlers();
    project_ = registry::project_dir_path("p1");
    fs::create_directories(project_ / "images");
    // Each clip's content is just its own name. That is enough because the fake ffprobe prints
    // fixed figures and does not open the file.
    for (const char* clip : {"a.mov", "b.mov", "c.mov"}) std::ofstream(project_ / "images" / clip) << clip;
    // Every clip: 25 fps, 10 s. Each run appends a line to "probes".
    const fs::path script = fs::path(root()) / "ffprobe";
    // The script logs its seventh argument, which has to be the clip's path. If the ffprobe
    // command line gains or loses an argument before it, probes() returns wrong names. The quoted
    // heredoc marker keeps the shell from expanding the JSON.
    std::ofstream(script) << "#!/bin/sh\necho \"$7\" >> '" << (fs::path(root()) / "probes").string()
                          << "'\ncat <<'JSON'\n"
                          << R"({"streams":[{"codec_type":"video","avg_frame_rate":"25/1"}],"format":{"duration":"10.0"}})"
                          << "\nJSON\n";
    ::chmod(script.c_str(), 0755);
    video::set_found_tool_for_test("ffprobe", script);
  }
  ~ExportEdlTest() override {
    video::forget_found_tool_for_test("ffprobe");
    first_party_mcp::reset_handler_families();
  }

  // A second call in the same test replaces the canvas, which the "no Looks yet" check depends on.
  void canvas(OJson nodes, OJson looks = OJson::array()) {
    looks_graph::save("p1", {{"nodes", std::move(nodes)}, {"selections", std::move(looks)}});
  }
  // Adds the project id, so a test passes just the arguments it is about. The second value is the
  // tool's result when the flag is true and the error message when it is false.
  std::pair<bool, Json> export_edl(Json arguments) {
    arguments["projectId"] = "p1";
    return harness_.call_tool("zorv-design", "export_edl", std::move(arguments),
                              account_boundary::generation());
  }
  // Returns clip names in the order they were probed, repeats included, so a second probe of one
  // clip would show. With no log file the stream fails to open and the list is empty.
  std::vector<std::string> probes() {
    std::ifstream in(fs::path(root()) / "probes");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(fs::path(line).filename().string());
    return out;
  }

  test::CommandHarness harness_;
  fs::path project_;
};

TEST_F(ExportEdlTest, NoCanvasComesFirst) {
  // No selection, an unknown block and an unknown Look all get the same answer, so the canvas is
  // checked before the arguments.
  for (const Json& args : {Json::object(), Json{{"nodeIds", {"a"}}}, Json{{"lookId", "x"}}}) {
    const auto [ok, message] = export_edl(args);
    ASSERT_FALSE(ok);
    EXPECT_EQ(message, "This file has no Looks canvas yet, so there is nothing to cut.");
  }
  // A saved canvas without nodes counts as no canvas.
  canvas(OJson::array());
  EXPECT_EQ(export_edl({{"nodeIds", {"a"}}}).second,
            "This file has no Looks canvas yet, so there is nothing to cut.");
}

TEST_F(ExportEdlTest, ExplicitIdsRepeatAndProbeEachClipOnce) {
  // v1's asset is padded and its in point is negative: the name comes back trimmed and the cut
  // starts at 0, so 2 s at 25 fps gives 50 frames.
  canvas({block("v1", "video", {{"asset", " a.mov "}, {"in_s", -1}, {"out_s", 2}}),
          block("v2", "video", {{"asset", "b.mov"}, {"in_s", 1}}), block("img", "image"),
          block("empty", "video")});
  // Six entries give three events: v1 twice and v2 once. The number 1 is passed over without a
  // skip entry, while img and empty are reported as skipped.
  const auto [ok, r] = export_edl({{"nodeIds", {1, "v1", "img", "v1", "empty", "v2"}}});
  ASSERT_TRUE(ok) << r;
  EXPECT_EQ(r["title"], "Title p1");
  EXPECT_EQ(fs::path(r["path"].get<std::string>()), project_ / "exports" / "Title_p1.edl");
  EXPECT_EQ(r["format"], "cmx3600");
  EXPECT_EQ(r["dropFrame"], false);
  EXPECT_EQ(r["fps"], 25);
  EXPECT_EQ(r["timebase"], 25);
  ASSERT_EQ(r["events"].size(), 3u);
  // Whole objects are compared, so an added or missing key in an event fails too.
  EXPECT_EQ(r["events"][0], (Json{{"event", 1}, {"nodeId", "v1"}, {"clipName", "a.mov"},
                                  {"sourceIn", "00:00:00:00"}, {"sourceOut", "00:00:02:00"},
                                  {"recordIn", "00:00:00:00"}, {"recordOut", "00:00:02:00"},
                                  {"frames", 50}}));
  // Record time runs on through the sequence: the second v1 starts where the first ended, at 2 s.
  EXPECT_EQ(r["events"][1]["recordIn"], "00:00:02:00");
  EXPECT_EQ(r["events"][2]["sourceIn"], "00:00:01:00");
  // v2 has no out point, so its cut runs to the measured end of the clip, 10 s.
  EXPECT_EQ(r["events"][2]["sourceOut"], "00:00:10:00");
  EXPECT_EQ(r["skipped"],
            (Json{{{"nodeId", "img"}, {"kind", "image"},
                   {"reason", "a \"image\" block is not footage, so it has no in or out point to cut with."}},
                  {{"nodeId", "empty"}, {"kind", "video"}, {"reason", "this video block has no source file yet."}}}));
  const std::string text = test::slurp(project_ / "exports" / "Title_p1.edl");
  EXPECT_EQ(r["bytes"], text.size());
  // rfind with position 0 can match at the very start alone, so this is a prefix test.
  EXPECT_EQ(text.rfind("TITLE: Title p1\nFCM: NON-DROP FRAME\n", 0), 0u);
  EXPECT_EQ(probes(), (std::vector<std::string>{"a.mov", "b.mov"}));
}

TEST_F(ExportEdlTest, LooksAreFoundByIdDirectionOrName) {
  canvas({block("v1", "video", {{"asset", "a.mov"}}), block("v2", "video", {{"asset", "b.mov"}}),
          block("i1", "image")},
         {{{"id", "l1"}, {"name", " Teaser "}, {"node_ids", {"gone", "v2", 7, "v1"}}},
          {{"id", "teaser"}, {"name", "Other"}, {"node_ids", {"v1"}}},
          {{"id", "l3"}, {"direction_id", "d9"}, {"name", "été"}, {"node_ids", {"v1"}}},
          {{"id", "l4"}, {"node_ids", {"v2"}}},
          {{"id", "l5"}, {"name", "Stills"}, {"node_ids", {"i1"}}}});
  struct Case {
    Json args;
    std::string title;
    std::vector<std::string> nodes;
  };
  // The first case matches a trimmed name in any letter case, and the Look's unknown id "gone" and
  // its number 7 drop out, leaving v2 and v1 in the Look's order. In the second an empty nodeIds
  // gives way to look_id, which matches a direction id. In the third a blank lookId gives way to
  // groupId.
  const std::vector<Case> cases = {
      {{{"lookId", " teaser "}}, "Teaser", {"v2", "v1"}},  // by name, before the later id match
      {{{"nodeIds", Json::array()}, {"look_id", "d9"}}, "été", {"v1"}},
      {{{"lookId", "  "}, {"groupId", "l4"}}, "", {"v2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto [ok, r] = export_edl(c.args);
    ASSERT_TRUE(ok) << r;
    EXPECT_EQ(r["title"], c.title);
    std::vector<std::string> nodes;
    for (const Json& e : r["events"]) nodes.push_back(e["nodeId"]);
    EXPECT_EQ(nodes, c.nodes);
  }
  EXPECT_TRUE(fs::exists(project_ / "exports" / "node.edl"));  // the untitled Look

  // "ÉTÉ" does not find "été", so ignoring case does not reach accented letters. The list in the
  // message shows names as stored, spaces included, and leaves out l4, which has no name.
  auto [ok, message] = export_edl({{"lookId", "ÉTÉ"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "No Look called \"ÉTÉ\" on this canvas. Looks here:  Teaser , Other, été, Stills.");
  std::tie(ok, message) = export_edl({{"group_id", "Stills"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "An EDL needs at least one video block; this selection has none.");
  // The id "gone" was dropped quietly inside a Look, but named directly in nodeIds it stops the
  // export.
  std::tie(ok, message) = export_edl({{"nodeIds", {"gone"}}});
  EXPECT_EQ(message.get<std::string>().rfind("This cut is missing something it names: gone (no block with that id is on this canvas). An EDL", 0), 0u) << message;
  std::tie(ok, message) = export_edl({{"outputPath", "x.edl"}});
  EXPECT_EQ(message, "export_edl needs nodeIds (an ordered list of video blocks) or lookId (a Look \u2014 on the Looks canvas that is also what a group is).");

  // OJson::array is spelled out because braces around a single JSON value can be taken as a copy
  // of that value and not as a list of one.
  canvas(OJson::array({block("v1", "video", {{"asset", "a.mov"}})}), OJson::array());
  EXPECT_EQ(export_edl({{"lookId", "x"}}).second, "No Look called \"x\" on this canvas. This file has no Looks yet.");
}

TEST_F(ExportEdlTest, MissingThingsStopTheExportAndChosenPathsAreWritten) {
  canvas({block("v1", "video", {{"asset", "a.mov"}}), block("p", "video", {{"asset", "clips/a.mov"}}),
          block("m", "video", {{"asset", "nope.mov"}})});
  // All three problems are gathered into one message in the order requested, each with its own
  // reason.
  auto [ok, message] = export_edl({{"nodeIds", {"p", "v1", "ghost", "m"}}});
  ASSERT_FALSE(ok);
  EXPECT_EQ(message,
            "This cut is missing something it names: p (\"clips/a.mov\" is path-shaped, not an asset name); "
            "ghost (no block with that id is on this canvas); m (\"nope.mov\" is not in this file's Assets). "
            "An EDL with an event missing still opens and still looks complete, so this stops rather than "
            "quietly shipping a shorter edit than the one that was asked for.");
  EXPECT_FALSE(fs::exists(project_ / "exports"));
  EXPECT_EQ(probes(), std::vector<std::string>{"a.mov"});  // a found clip is probed all the same

  // The padded path is trimmed, taken from the project folder, and its missing "cuts" folder is
  // created.
  const auto [written, r] = export_edl({{"nodeIds", {"v1"}}, {"outputPath", " cuts/final.edl "}});
  ASSERT_TRUE(written) << r;
  EXPECT_EQ(fs::path(r["path"].get<std::string>()), project_ / "cuts" / "final.edl");
  EXPECT_TRUE(fs::is_regular_file(project_ / "cuts" / "final.edl"));

  std::tie(ok, message) = export_edl({{"nodeIds", {"v1"}}, {"outputPath", "../out.edl"}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "\"../out.edl\" must be a relative path inside the file's own directory.");

  // Without ffprobe nothing is measured and the writer refuses.
  video::set_found_tool_for_test("ffprobe", std::nullopt);
  // v1 was exported a moment ago, yet the same block now fails, so a measurement is not carried
  // over from one call to the next.
  std::tie(ok, message) = export_edl({{"nodeIds", {"v1"}}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(message.get<std::string>().rfind("No frame rate was measured for a.mov.", 0), 0u) << message;
}

TEST_F(ExportEdlTest, ACancelledCallEndsAHangingProbe) {
  canvas(OJson::array({block("v1", "video", {{"asset", "a.mov"}})}));
  const fs::path script = fs::path(root()) / "slow-ffprobe";
  // exec keeps the shell's process id for sleep, so the id in the file belongs to the hanging
  // process itself.
  std::ofstream(script) << "#!/bin/sh\necho $$ > '" << (fs::path(root()) / "pid").string() << "'\nexec sleep 30\n";
  ::chmod(script.c_str(), 0755);
  video::set_found_tool_for_test("ffprobe", script);
  CancelSource source;
  // Has to be set up before the export, which blocks this thread. Waiting for the pid file means
  // the cancel reaches a probe that is already running.
  test::CancelWhenWritten stopper(source, fs::path(root()) / "pid");
  try {
    // The handler is called directly so that the test can pass its own cancel token.
    first_party_mcp::h_export_edl({{"projectId", "p1"}, {"nodeIds", {"v1"}}}, source.token());
    ADD_FAILURE() << "an unmeasured clip was exported";
  } catch (const AppError& e) {
    EXPECT_NE(std::string(e.what()).find("(400): No frame rate was measured for a.mov."), std::string::npos) << e.what();
  }
  // Taken before join(), so that waiting for the helper is not counted as time the export needed.
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  // The limit lies well below the script's 30 s sleep, so a call that waited the probe out would
  // fail.
  EXPECT_LT(ended - stopper.cancelled_at(), std::chrono::seconds(10));
  const std::string pid = test::slurp(fs::path(root()) / "pid");
  ASSERT_FALSE(pid.empty());
  // On Linux an ended process keeps its /proc entry until its parent collects it, so this shows
  // the probe was both stopped and reaped. The newline that echo wrote is cut off first.
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
}

}  // namespace
}  // namespace zorv::app
