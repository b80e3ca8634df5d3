// render_cut over a Looks canvas with clips measured by a fake ffprobe and rendered by a fake
// ffmpeg: the tool's refusals with their statuses and texts, which blocks make the sequence, the
// result and its note, and a cancelled call that stops ffmpeg with everything it started.

#include "exports/cut_export.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "exports/install.hpp"
#include "looks_graph/looks_graph.hpp"
#include "platform/process.hpp"
#include "registry/projects.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "tools/dispatch.hpp"
#include "video/video.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Runs the real cut handler over small canvases while shell scripts stand in for ffprobe and
// ffmpeg. The fixture points the tool lookup at those scripts, and the ffmpeg one writes down its
// arguments, so `inputs` can tell which clips were joined and in what order. `render_cut` turns
// the handler's answer or error into an Outcome. Handlers, tool paths and TMPDIR are process-wide
// state, which the destructor puts back so that one test does not leak into the next.
OJson cut_block(const std::string& id, const std::string& kind, OJson data = OJson::object()) {
  return {{"id", id}, {"kind", kind}, {"data", std::move(data)}};
}

// Closes the refusal for missing blocks, after the list of ids; two tests compare against it in
// full.
constexpr const char* kCutMissingTail =
    ". A file with a clip missing still plays and still looks complete, so this stops rather than quietly "
    "shipping a shorter edit than the one that was asked for.";

class RenderCutTest : public test::OrgFixture {
 protected:
  RenderCutTest() {
    arrange("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    first_party_mcp::install_export_handlers();
    images_ = registry::project_dir_path("p1") / "images";
    fs::create_directories(images_);
    // The clips hold just their own names as bytes. That is enough because the fake ffprobe
    // answers without opening them.
    for (const char* clip : {"a.mov", "b.mov"}) std::ofstream(images_ / clip) << clip;
    // Every clip: 640x360 at 25 fps, 10 s, with sound.
    const fs::path probe = root() / "ffprobe";
    // The quoted heredoc marker keeps the shell from expanding anything in the JSON.
    std::ofstream(probe) << "#!/bin/sh\ncat <<'JSON'\n"
                         << R"({"streams":[{"codec_type":"video","width":640,"height":360,"avg_frame_rate":"25/1"},)"
                         << R"({"codec_type":"audio"}],"format":{"duration":"10.0"}})"
                         << "\nJSON\n";
    ::chmod(probe.c_str(), 0755);
    video::set_found_tool_for_test("ffprobe", probe);
    // The empty loop leaves the last argument in `out`, which is where ffmpeg's output path
    // stands. The arguments go one per line into `args`, and the output receives "made".
    ffmpeg("for out; do :; done\nprintf '%s\\n' \"$@\" > '" + (root() / "args").string() + "'\necho made > \"$out\"");
    // A temp folder of the test's own lets it check that a render leaves no scratch files behind.
    tmp_ = root() / "tmp";
    fs::create_directories(tmp_);
    if (const char* t = std::getenv("TMPDIR")) previous_tmpdir_ = t;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  ~RenderCutTest() override {
    if (previous_tmpdir_) ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    video::forget_found_tool_for_test("ffprobe");
    video::forget_found_tool_for_test("ffmpeg");
    first_party_mcp::reset_handler_families();
  }

  // Writes over the same script path, so a test can swap in another behaviour after the
  // constructor has set the default one.
  void ffmpeg(const std::string& body) {
    const fs::path script = root() / "ffmpeg";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    video::set_found_tool_for_test("ffmpeg", script);
  }
  void canvas(OJson nodes, OJson looks = OJson::array()) {
    looks_graph::save("p1", {{"nodes", std::move(nodes)}, {"selections", std::move(looks)}});
  }
  void standard_canvas() {
    // v1 runs from 1 to 3 s and v2 from its start to 2 s, so the cut lasts 4 s. The image between
    // them is there to be skipped.
    canvas({cut_block("v1", "video", {{"asset", "a.mov"}, {"in_s", 1}, {"out_s", 3}}), cut_block("img", "image"),
            cut_block("v2", "video", {{"asset", "b.mov"}, {"out_s", 2}})},
           {{{"id", "look-1"}, {"name", "Teaser"}, {"node_ids", {"v1", "img", "v2"}}}});
  }
  // The handler's answer, or its error's status and text.
  struct Outcome {
    std::optional<Json> result;
    // Stays 0 when the handler succeeds, and is -1 for an error that is not a client error.
    int status = 0;
    std::string text;
  };
  Outcome render_cut(Json args) {
    args["projectId"] = "p1";
    try {
      return {first_party_mcp::h_render_cut(args, kGeneration, CancelToken::never())};
    } catch (const AppError& e) {
      const auto* c = e.get<app_error::Client>();
      return {std::nullopt, c ? c->status : -1, c ? c->text : e.message()};
    }
  }
  std::vector<std::string> inputs() {
    std::ifstream in(root() / "args");
    std::vector<std::string> out;
    std::string previous;
    // `previous` moves on after the body has run, so a line is kept exactly when the one before it
    // was "-i".
    for (std::string line; std::getline(in, line); previous = line)
      if (previous == "-i") out.push_back(fs::path(line).filename().string());
    return out;
  }
  std::vector<std::string> tmp_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
    return out;
  }

  test::CommandHarness harness_;
  fs::path images_, tmp_;
  std::optional<std::string> previous_tmpdir_;
};

TEST_F(RenderCutTest, NoCanvasComesBeforeAnyArgument) {
  // The last case has both an unknown Look and an unknown preset, yet the missing canvas is still
  // what gets reported.
  for (const Json& args : {Json::object(), Json{{"nodeIds", {"a"}}}, Json{{"lookId", "x"}, {"preset", "av1"}}}) {
    const Outcome o = render_cut(args);
    EXPECT_EQ(o.status, 404) << args;
    EXPECT_EQ(o.text, "This file has no Looks canvas yet, so there is nothing to cut.");
  }
  // A saved canvas without blocks is refused just like one that was never saved.
  canvas(OJson::array());
  EXPECT_EQ(render_cut({{"nodeIds", {"v1"}}}).status, 404);
}

TEST_F(RenderCutTest, RefusalsWithTheirStatuses) {
  standard_canvas();
  const std::string kNeither = "Render a cut from a Look (lookId) or an ordered list of video blocks (nodeIds).";
  struct Case {
    const char* what;
    Json args;
    int status;
    std::string text;
  };
  // Ids that aren't strings are dropped, so 1 and null amount to no ids. Block ids are matched
  // untrimmed: " v2" is missing although "v2" exists, which is why the text has two spaces after
  // the semicolon. An unknown Look is 400, an unknown block 404.
  const std::vector<Case> cases = {
      {"neither ids nor a Look", Json::object(), 400, kNeither},
      {"blank Look keys and no string ids", {{"lookId", "  "}, {"group_id", ""}, {"nodeIds", {1, nullptr}}}, 400,
       kNeither},
      {"an unknown Look answers 400 here", {{"lookId", "Finale"}}, 400,
       "No Look called \"Finale\" on this canvas. Looks here: Teaser."},
      {"two missing items", {{"nodeIds", {"v1", "gone", " v2", "v2"}}}, 404,
       "This cut is missing something it names: gone (no block with that id is on this canvas);  v2 (no block "
       "with that id is on this canvas)" +
           std::string(kCutMissingTail)},
      {"an unknown preset, trimmed", {{"lookId", "teaser"}, {"preset", " av1 "}}, 400,
       "\"av1\" is not an encode preset. Use h264 (MP4) or prores (MOV)."},
  };
  const auto before = test::file_tree(images_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = render_cut(c.args);
    EXPECT_FALSE(o.result);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.text, c.text);
  }
  // Missing ffmpeg is the renderer's refusal, as 400.
  video::set_found_tool_for_test("ffmpeg", std::nullopt);
  const Outcome none = render_cut({{"lookId", "look-1"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.text, "Install ffmpeg to render a cut. A poster can live without it; a render cannot.");
  // Compares the whole folder once after all the refusals, so a file left by one of them would
  // show here.
  EXPECT_EQ(test::file_tree(images_), before);
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(RenderCutTest, ALookRendersWithItsSkippedBlocksAndNote) {
  standard_canvas();
  // The first Look key with a non-blank text wins.
  const Outcome o = render_cut({{"lookId", " "}, {"look_id", " TEASER "}, {"groupId", "nope"}, {"preset", " ProRes "}});
  ASSERT_TRUE(o.result) << o.status << " " << o.text;
  const Json& r = *o.result;
  // The image block sits between the two clips in the Look but hands ffmpeg no input.
  EXPECT_EQ(inputs(), (std::vector<std::string>{"a.mov", "b.mov"}));
  EXPECT_EQ(r["fileId"], "p1");
  EXPECT_EQ(r["fileName"], "Teaser cut.mov");
  EXPECT_EQ(fs::path(r["path"].get<std::string>()), images_ / "Teaser cut.mov");
  EXPECT_EQ(test::slurp(images_ / "Teaser cut.mov"), "made\n");
  EXPECT_EQ(r["width"], 640);
  EXPECT_EQ(r["height"], 360);
  EXPECT_EQ(r["fps"], 25.0);
  // Two seconds of each clip: 3 - 1 from v1, and 2 from v2, which has no in point.
  EXPECT_EQ(r["lengthSeconds"], 4.0);
  EXPECT_EQ(r["clipCount"], 2);
  EXPECT_EQ(r["audio"], "clips");
  EXPECT_EQ(r["scratch"], nullptr);
  EXPECT_EQ(r["captions"], "edl");
  EXPECT_EQ(r["captionFile"], nullptr);
  EXPECT_EQ(r["encode"], "prores");
  EXPECT_EQ(r["encodeNote"], "ProRes 422 HQ in a MOV. Interchange, not a social file.");
  EXPECT_EQ(r["skipped"],
            (Json{{{"nodeId", "img"},
                   {"kind", "image"},
                   {"reason", "a \"image\" block is not footage, so it has no in or out point to cut with."}}}));
  const std::string caption_note = r["captionNote"];
  // The full stop is added only if the caption note lacks one, so the joined sentences have
  // neither a double stop nor a missing one.
  EXPECT_EQ(r["note"], "Local concat, one audio track, burned-in captions, ProRes 422 HQ in a MOV. Interchange, not a "
                       "social file. " + r["audioNote"].get<std::string>() + " " + caption_note +
                           (caption_note.ends_with('.') ? "" : ".") +
                           " The file is in Project Assets so teammates receive it.");
  EXPECT_TRUE(tmp_entries().empty());

  // Ids win over a Look, in their order; a second render gets the intake's unique name.
  const Outcome ids = render_cut({{"lookId", "Teaser"}, {"nodeIds", {"v2", "v1"}}});
  ASSERT_TRUE(ids.result) << ids.text;
  EXPECT_EQ(inputs(), (std::vector<std::string>{"b.mov", "a.mov"}));
  // No preset was given, so the file is an .mp4, and the Look's name is not used once ids decide
  // the cut.
  EXPECT_EQ((*ids.result)["fileName"], "sequence cut.mp4");
  const Outcome again = render_cut({{"nodeIds", {"v2", "v1"}}});
  ASSERT_TRUE(again.result) << again.text;
  // The second name is only required to differ; what matters is that the first file survives and
  // the answer names the file really written.
  EXPECT_NE((*again.result)["fileName"], "sequence cut.mp4");
  EXPECT_EQ(fs::path((*again.result)["path"].get<std::string>()).filename(), (*again.result)["fileName"]);
  EXPECT_TRUE(fs::exists(images_ / "sequence cut.mp4"));
  EXPECT_TRUE(fs::exists((*again.result)["path"].get<std::string>()));
}

TEST_F(RenderCutTest, TheToolIsWiredToTheDispatcher) {
  standard_canvas();
  const auto [ok, r] = harness_.call_tool("zorv-design", "render_cut", {{"projectId", "p1"}, {"lookId", "Teaser"}},
                                          account_boundary::generation());
  ASSERT_TRUE(ok) << r;
  EXPECT_EQ(r["fileName"], "Teaser cut.mp4");
  // The handler's 404 reaches the agent as the tool's error text.
  const auto [missing_ok, message] = harness_.call_tool("zorv-design", "render_cut",
                                                        {{"projectId", "p1"}, {"nodeIds", {"nope"}}},
                                                        account_boundary::generation());
  EXPECT_FALSE(missing_ok);
  // The agent sees the text alone; the status number is not part of it.
  EXPECT_EQ(message, "This cut is missing something it names: nope (no block with that id is on this canvas)" +
                         std::string(kCutMissingTail));
}

TEST_F(RenderCutTest, ACancelledCallStopsFfmpegAndItsChildren) {
  standard_canvas();
  const fs::path pid_file = root() / "pid";
  const fs::path started = root() / "started";
  // The pid is written before `started` is touched, so once the marker exists the pid can be read.
  // One sleep runs in the background and one in the foreground, giving the script children that
  // must die with it.
  ffmpeg("echo $$ > '" + pid_file.string() + "'\nsleep 60 &\ntouch '" + started.string() + "'\nsleep 60");
  const auto before = test::file_tree(images_);
  CancelSource source;
  std::thread stopper([&] {
    // Waits about 10 s at most (400 times 25 ms) and then cancels regardless, so a fake that fails
    // to start can't hang the test.
    for (int i = 0; i < 400 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    source.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto answer = first_party_mcp::call_tool_at_with_design_context(
      "zorv-design", "render_cut", {{"projectId", "p1"}, {"lookId", "Teaser"}}, account_boundary::generation(),
      std::nullopt, source.token());
  // Joined before the first ASSERT, since returning early with a joinable thread would end the
  // whole program.
  stopper.join();
  // The fake sleeps for 60 s, so an answer within 30 can't come from letting it finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << "the call waited for the fake";
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->value("isError", false)) << *answer;
  EXPECT_NE(answer->dump().find("stopped before it finished (cancelled)"), std::string::npos) << *answer;

  const std::string pid = test::slurp(pid_file);
  ASSERT_FALSE(pid.empty());
  // SIGKILL has gone to the whole group; its members finish dying on their own, and the orphans
  // stay zombies until the machine's first process reaps them: dead, so not counted.
  std::vector<std::string> living;
  for (int i = 0; i < 200; ++i) {
    process::Options o;
    // pgrep -g takes a process group id. The script's own pid serves as one because ffmpeg is
    // expected to lead its own group.
    o.args = {"-g", pid.substr(0, pid.find('\n'))};
    o.max_capture_bytes = 1 << 16;
    const auto group = process::run("pgrep", o);
    // Only a failure to run pgrep is fatal. Its exit code is not checked, because it is nonzero
    // when nothing matches, which is the outcome hoped for.
    ASSERT_TRUE(group) << group.error().message();
    living.clear();
    std::istringstream ids(group->out);
    for (std::string member; ids >> member;) {
      const std::string stat = test::slurp("/proc/" + member + "/stat");
      // The state letter comes two characters after the bracket that closes the process name. The
      // name may itself contain brackets or spaces, so the last ')' is the one to look for.
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') living.push_back(member);
    }
    // Tries up to 200 times with 10 ms between, since the kill and the disappearance of the
    // processes are not simultaneous.
    if (living.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(living.empty()) << "left running in the group: " << living.size();
  // A cancelled render must leave no partial file among the project's images.
  EXPECT_EQ(test::file_tree(images_), before);
  EXPECT_TRUE(tmp_entries().empty());
}

}  // namespace
}  // namespace zorv::app
