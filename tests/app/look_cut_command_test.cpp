// render_look_cut through the dispatcher over a Looks canvas with clips measured by a fake
// ffprobe and rendered by a fake ffmpeg: its refusals as stream errors with their texts, ids over
// a Look, the reply's keys, and an organisation switch during the render saving nothing.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/account_transitions.hpp"
#include "app/looks_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "app/services.hpp"
#include "core/error.hpp"
#include "looks_graph/looks_graph.hpp"
#include "registry/projects.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "store/account_boundary.hpp"
#include "store/scratch.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "video/video.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The tests save a small graph of blocks and named selections, send render_look_cut through a
// harness and compare the answer with exact texts. The fixture puts shell scripts in place of
// ffprobe and ffmpeg: the first gives fixed facts, the second writes a few bytes to its last
// argument and records its arguments for inputs() to read back. TMPDIR points into the fixture's
// root, so tmp_empty() can show that a finished, refused or interrupted render left nothing
// behind. The two interruption tests use an ffmpeg that blocks, and a second thread waits for its
// marker file before acting, so that the event falls inside the render.
OJson cut_block(const std::string& id, const std::string& kind, OJson data = OJson::object()) {
  return {{"id", id}, {"kind", kind}, {"data", std::move(data)}};
}

// Comparing the whole JSON checks the kind of error as well as its text.
Json stream_refusal(const std::string& text) { return AppError(app_error::Stream{text}).to_json(); }

class LookCutCommandTest : public test::OrgFixture {
 protected:
  LookCutCommandTest() {
    install_services();
    arrange("o1");
    register_looks_tool_commands(harness_.dispatcher());
    images_ = registry::project_dir_path("p1") / "images";
    fs::create_directories(images_);
    // The clips hold just their own names, which is enough because neither fake tool decodes them.
    for (const char* clip : {"a.mov", "b.mov"}) std::ofstream(images_ / clip) << clip;
    std::ofstream(images_ / "lines.srt") << "1\n00:00:00,500 --> 00:00:01,500\nHello\n";
    // One answer serves every file: 640 by 360, 25 frames a second, 10 seconds and no audio
    // stream. The reply test expects these numbers and "audio":"silence".
    const fs::path probe = root() / "ffprobe";
    std::ofstream(probe) << "#!/bin/sh\ncat <<'JSON'\n"
                         << R"({"streams":[{"codec_type":"video","width":640,"height":360,"avg_frame_rate":"25/1"}],)"
                         << R"("format":{"duration":"10.0"}})"
                         << "\nJSON\n";
    ::chmod(probe.c_str(), 0755);
    video::set_found_tool_for_test("ffprobe", probe);
    // The arguments are written one to a line, and the redirect truncates the file, so it
    // describes the latest render alone.
    ffmpeg("printf '%s\\n' \"$@\" > '" + (root() / "args").string() + "'\necho made > \"$out\"");
    tmp_ = root() / "tmp";
    fs::create_directories(tmp_);
    // The old value is copied before setenv replaces it. When the variable was unset the optional
    // stays empty, and the destructor unsets it again.
    if (const char* t = std::getenv("TMPDIR")) previous_tmpdir_ = t;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  ~LookCutCommandTest() override {
    if (previous_tmpdir_) ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    // The overrides are set outside the fixture object, so they must be forgotten here or a later
    // test would find scripts of this root.
    video::forget_found_tool_for_test("ffprobe");
    video::forget_found_tool_for_test("ffmpeg");
  }

  // Writes the fake ffmpeg and registers it; a test may call it again to replace the one from the
  // constructor. The empty loop over the positional parameters leaves the last one in $out, which
  // is the output path, so the body can write there.
  void ffmpeg(const std::string& body) {
    const fs::path script = root() / "ffmpeg";
    std::ofstream(script) << "#!/bin/sh\nfor out; do :; done\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    video::set_found_tool_for_test("ffmpeg", script);
  }
  // Teaser holds two videos with an image between them. v1 runs to 2 s and v2 from 1 to 2.5 s, so
  // the videos alone give 2 + 1.5 = 3.5 s. Captioned pairs v2 with a subtitle file.
  void standard_canvas() {
    looks_graph::save("p1", {{"nodes",
                              {cut_block("v1", "video", {{"asset", "a.mov"}, {"out_s", 2}}), cut_block("img", "image"),
                               cut_block("v2", "video", {{"asset", "b.mov"}, {"in_s", 1}, {"out_s", 2.5}}),
                               cut_block("cc", "text", {{"asset", "lines.srt"}})}},
                             {"selections", {{{"id", "look-1"}, {"name", "Teaser"}, {"node_ids", {"v1", "img", "v2"}}},
                                             {{"id", "look-2"}, {"name", "Captioned"}, {"node_ids", {"v2", "cc"}}}}}});
  }
  test::CommandAnswer cut(Json args) {
    args["workspaceId"] = "p1";
    return harness_.call("render_look_cut", std::move(args));
  }
  // Returns the file names that followed "-i", in command-line order. The loop updates previous
  // after its body, so each line is compared with the one before it.
  std::vector<std::string> inputs() {
    std::ifstream in(root() / "args");
    std::vector<std::string> out;
    std::string previous;
    for (std::string line; std::getline(in, line); previous = line)
      if (previous == "-i") out.push_back(fs::path(line).filename().string());
    return out;
  }
  // Nothing left in $TMPDIR nor in the data root's scratch area.
  bool tmp_empty() { return fs::is_empty(tmp_) && fs::is_empty(fsutil::scratch_root()); }

  test::CommandHarness harness_;
  fs::path images_, tmp_;
  std::optional<std::string> previous_tmpdir_;
};

TEST_F(LookCutCommandTest, Refusals) {
  const std::string kNoCanvas = "This file has no Looks canvas yet, so there is nothing to cut.";
  // No nodes member, then an empty one: refused before the Look is looked up.
  EXPECT_EQ(cut({{"lookId", "nope"}}).value, stream_refusal(kNoCanvas));
  looks_graph::save("p1", {{"nodes", OJson::array()}, {"selections", OJson::array()}});
  EXPECT_EQ(cut({{"lookId", "nope"}}).value, stream_refusal(kNoCanvas));

  standard_canvas();
  // Taken after the clips and the graph are in place, so a difference at the end can come only
  // from the refused calls.
  const auto before = test::file_tree(images_);
  struct Case {
    const char* what;
    Json args;
    std::string text;
  };
  // Null arguments get the same answer as absent ones. For missing blocks the whole list is
  // checked before refusing: v1 and v2 exist, and both unknown ids are named in the order given.
  const std::vector<Case> cases = {
      {"neither ids nor a Look", Json::object(),
       "Render a cut from a Look (lookId) or an ordered list of video blocks (nodeIds)."},
      {"null ids and Look", {{"lookId", nullptr}, {"nodeIds", nullptr}, {"preset", nullptr}},
       "Render a cut from a Look (lookId) or an ordered list of video blocks (nodeIds)."},
      {"an unknown Look", {{"lookId", "Finale"}},
       "No Look called \"Finale\" on this canvas. Looks here: Teaser, Captioned."},
      {"two missing items", {{"nodeIds", {"v1", "gone", "v2", "also gone"}}},
       "This cut is missing something it names: gone (no block with that id is on this canvas); also gone (no "
       "block with that id is on this canvas). A file with a clip missing still plays and still looks complete, "
       "so this stops rather than quietly shipping a shorter edit."},
      {"an unknown preset", {{"lookId", "Teaser"}, {"preset", "hevc"}},
       "\"hevc\" is not an encode preset. Use h264 (MP4) or prores (MOV)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::CommandAnswer a = cut(c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, stream_refusal(c.text));
  }
  // An unsafe project id is the safe-name error.
  const test::CommandAnswer unsafe = harness_.call("render_look_cut", {{"workspaceId", "../p1"}, {"lookId", "x"}});
  EXPECT_FALSE(unsafe.ok);
  EXPECT_EQ(test::file_tree(images_), before);
  EXPECT_TRUE(tmp_empty());
}

// The ids v2, v1 reverse the order of the videos in Teaser, so the order of the ffmpeg inputs
// shows which of the two arguments was followed. The preset is sent as H264 and reported as h264,
// so its case does not matter.
TEST_F(LookCutCommandTest, IdsWinOverALookAndTheReplyHasEveryKey) {
  standard_canvas();
  const test::CommandAnswer a = cut({{"lookId", "Teaser"}, {"nodeIds", {"v2", "v1"}}, {"preset", "H264"}});
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(inputs(), (std::vector<std::string>{"b.mov", "a.mov"}));
  // With ids in charge the file is called "sequence cut", although a Look was named too.
  const std::string path = (images_ / "sequence cut.mp4").string();
  // The reply is compared as text because the order of its keys is part of what is checked, and
  // parsed JSON would not show it.
  EXPECT_TRUE(a.text.starts_with("{\"file_name\":\"sequence cut.mp4\",\"path\":" + Json(path).dump() +
                                 ",\"width\":640,\"height\":360,\"fps\":25.0,\"length_s\":3.5,\"clip_count\":2,"
                                 "\"audio\":\"silence\",\"scratch\":null,\"audio_note\":"))
      << a.text;
  EXPECT_NE(a.text.find(",\"captions\":\"edl\",\"caption_file\":null,\"caption_note\":"), std::string::npos) << a.text;
  EXPECT_TRUE(a.text.ends_with(",\"encode\":\"h264\",\"encode_note\":\"h.264 in an MP4. Watchable delivery.\"}"))
      << a.text;

  // A Look with its caption file.
  const test::CommandAnswer captioned = cut({{"lookId", "captioned"}});
  // The Look was asked for as "captioned" and found as "Captioned"; the file takes its name from
  // the stored spelling.
  ASSERT_TRUE(captioned.ok) << captioned.text;
  EXPECT_EQ(captioned.value["file_name"], "Captioned cut.mp4");
  EXPECT_EQ(captioned.value["captions"], "file");
  EXPECT_EQ(captioned.value["caption_file"], "lines.srt");
  // The subtitle block is reported in the reply but is not among the "-i" inputs.
  EXPECT_EQ(inputs(), (std::vector<std::string>{"b.mov"}));
  EXPECT_TRUE(tmp_empty());
}

TEST_F(LookCutCommandTest, AnOrganisationSwitchDuringTheRenderSavesNothing) {
  standard_canvas();
  const fs::path started = root() / "started", release = root() / "release";
  // This ffmpeg reports that it started, then waits for the release file and ends normally. The
  // refusal below therefore comes from the account change and not from a failed render.
  ffmpeg("touch '" + started.string() + "'\nwhile [ ! -f '" + release.string() +
         "' ]; do sleep 0.02; done\necho made > \"$out\"");
  const auto before = test::file_tree(images_);
  // Written by the other thread and read after join(), so it needs no lock.
  std::optional<std::expected<std::uint64_t, AppError>> switched;
  std::thread switcher([&] {
    // At most 1000 waits of 10 ms, about 10 seconds, so a render that does not start cannot hang
    // the test.
    for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    switched = account::switch_active_org("o2", account_boundary::generation());
    // Releasing comes after the switch; the other way round, the render could finish and save
    // under the old organisation.
    std::ofstream(release) << "go";
  });
  const test::CommandAnswer a = cut({{"lookId", "Teaser"}});
  switcher.join();
  ASSERT_TRUE(switched && *switched) << (switched ? switched->error().message() : "no switch");
  EXPECT_FALSE(a.ok) << a.text;
  // The answer is a config error with the account boundary's text, unlike the stream errors of the
  // other refusals.
  EXPECT_EQ(a.value, AppError::config(account_boundary::kRefusal).to_json());
  EXPECT_EQ(test::file_tree(images_), before);
  EXPECT_TRUE(tmp_empty());
}

// The closing of the application during a render: ffmpeg is stopped, nothing is saved, and the
// caller reads that the application is closing rather than a closed connection.
TEST_F(LookCutCommandTest, AClosingDuringTheRenderTellsTheCallerSo) {
  standard_canvas();
  const fs::path started = root() / "started";
  // exec turns the shell itself into the sleep, so stopping the process that was started leaves no
  // sleeping child behind.
  ffmpeg("touch '" + started.string() + "'\nexec sleep 600");
  runtime::Runtime rt;
  shell::Application application(rt);
  Context context;
  context.app_handle = std::make_shared<shell::AppHandle>(application.handle());
  // The fixture's harness is not used here: this one has a context with the application's handle,
  // which ties the command to the runtime that is stopped below.
  test::CommandHarness closing(std::move(context));
  register_looks_tool_commands(closing.dispatcher());
  const auto before = test::file_tree(images_);
  std::thread closer([&] {
    for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Called once ffmpeg runs. Without a stop reaching it, the sleep would hold the call for 600
    // seconds.
    rt.stop_long_work();
  });
  const test::CommandAnswer a = closing.call("render_look_cut", {{"workspaceId", "p1"}, {"lookId", "Teaser"}});
  closer.join();
  EXPECT_FALSE(a.ok) << a.text;
  EXPECT_EQ(a.value, AppError::config("stopped: the application is closing").to_json());
  EXPECT_EQ(test::file_tree(images_), before);
  EXPECT_TRUE(tmp_empty());
}

}  // namespace
}  // namespace zorv::app
