// The video commands through the dispatcher over fake ffmpeg and ffprobe scripts: the answers'
// forms, their refusals, and a run that the runtime's shutdown stops.

#include "app/video_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services.hpp"
#include "platform/runtime.hpp"
#include "platform/shell.hpp"
#include "support/command_harness.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "video/derivatives.hpp"
#include "video/video.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

void write_tool(const fs::path& p, const std::string& body) {
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is made executable. Linux refuses to run a file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

class VideoCommands : public test::TempRootTest {
 protected:
  void SetUp() override {
    ffmpeg("");
    // Prints the same facts whatever its arguments. The quoted heredoc marker keeps the shell from
    // expanding the JSON. With a single video stream listed, has_audio comes out false, and the
    // rate "24/1" comes out as 24.0.
    write_tool(dir_ / "ffprobe", "cat <<'JSON'\n"
                                 R"({"streams":[{"codec_type":"video","codec_name":"h264","width":640,"height":360,"avg_frame_rate":"24/1"}],"format":{"duration":"10.5"}})"
                                 "\nJSON\n");
    video::set_found_tool_for_test("ffprobe", dir_ / "ffprobe");
    register_command_families(harness_.dispatcher());
  }
  // The registered paths point into dir_, which is deleted with the fixture, so they must not
  // remain for later tests.
  void TearDown() override {
    video::forget_found_tool_for_test("ffmpeg");
    video::forget_found_tool_for_test("ffprobe");
  }
  // Rewrites the stub with `before` placed between the run log and the output. An empty string
  // gives a successful run, while "exit 1" fails after logging but before writing anything.
  void ffmpeg(const std::string& before) {
    // The empty loop walks the script's arguments and leaves the last one in $last, which the stub
    // takes as the output path.
    write_tool(dir_ / "ffmpeg", "echo run >> '" + (dir_ / "runs").string() + "'\nfor last; do :; done\n" + before +
                                    "\nprintf 'jpeg' > \"$last\"\n");
    video::set_found_tool_for_test("ffmpeg", dir_ / "ffmpeg");
  }
  // Each start of the stub appends one line, so the newline count is the number of runs, failed
  // ones included.
  std::size_t runs() const {
    const std::string text = zorv::test::slurp(dir_ / "runs");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // A clip among the data root's own media, which the commands admit.
  fs::path clip(const std::string& name, std::uintmax_t size = 5) {
    const fs::path media = root() / "projects" / "p1" / "images";
    fs::create_directories(media);
    zorv::test::spit(media / name, "video");
    // Growing a file this way fills it with zeros, so a clip above the proxy threshold needs no
    // large buffer. The default of 5 is the length of "video" and changes nothing.
    fs::resize_file(media / name, size);
    return media / name;
  }

  zorv::testing::TempDir dir_;
  test::CommandHarness harness_;
};

TEST_F(VideoCommands, AnswerTheFactsThePosterAndTheProxy) {
  const fs::path small = clip("small.mov");
  const auto meta = harness_.call("video_meta_cmd", {{"path", small.string()}});
  ASSERT_TRUE(meta.ok) << meta.text;
  EXPECT_EQ(meta.text,
            R"({"duration_s":10.5,"width":640,"height":360,"codec":"h264","fps":24.0,"has_audio":false})");
  // With ffprobe marked as absent, the command still answers, with every fact null. has_audio is
  // null too, since false would claim that the clip is known to be silent.
  video::set_found_tool_for_test("ffprobe", std::nullopt);
  EXPECT_EQ(harness_.call("video_meta_cmd", {{"path", small.string()}}).text,
            R"({"duration_s":null,"width":null,"height":null,"codec":null,"fps":null,"has_audio":null})");

  const auto poster = harness_.call("video_poster_cmd", {{"path", small.string()}});
  ASSERT_TRUE(poster.ok) << poster.text;
  const fs::path poster_file = poster.value.get<std::string>();
  EXPECT_EQ(poster_file.parent_path(), root() / ".cache" / "video-posters");
  EXPECT_EQ(poster_file.extension(), ".jpg");
  EXPECT_EQ(harness_.call("video_poster_cmd", {{"path", small.string()}}).value, poster.value);
  EXPECT_EQ(runs(), 1u) << "the second call runs nothing";

  // Five bytes is far too small to need a proxy, and null is the successful answer for that.
  const auto none = harness_.call("video_proxy_cmd", {{"path", small.string()}});
  ASSERT_TRUE(none.ok) << none.text;
  EXPECT_TRUE(none.value.is_null());
  // One byte over the threshold is enough to get a proxy made.
  const fs::path big = clip("big.mov", video::kProxyMinSourceBytes + 1);
  const auto proxy = harness_.call("video_proxy_cmd", {{"path", big.string()}});
  ASSERT_TRUE(proxy.ok) << proxy.text;
  EXPECT_EQ(fs::path(proxy.value.get<std::string>()).parent_path(), root() / ".cache" / "video-proxies");
}

TEST_F(VideoCommands, Refusals) {
  ffmpeg("exit 1");
  const fs::path bad = clip("clip.xyz");
  struct Case {
    const char* command;
    std::string path;
    const char* kind;
    std::string message;
  };
  // The first clip exists but its encode fails, which is a client error naming the file. The other
  // two paths don't exist, which is an io error. An empty message means the text isn't compared.
  const std::vector<Case> cases = {
      {"video_poster_cmd", bad.string(), "client", "request rejected (422): No poster could be generated for \"clip.xyz\"."},
      {"video_poster_cmd", (bad.parent_path() / "missing.mov").string(), "io", ""},
      {"video_proxy_cmd", (bad.parent_path() / "missing.mov").string(), "io", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.path);
    const auto a = harness_.call(c.command, {{"path", c.path}});
    ASSERT_FALSE(a.ok) << a.text;
    EXPECT_EQ(a.value["kind"], c.kind) << a.text;
    if (!c.message.empty()) EXPECT_EQ(a.value["message"], c.message);
  }
  const auto missing_arg = harness_.call("video_meta_cmd", Json::object());
  EXPECT_FALSE(missing_arg.ok);
}

// The commands run with the runtime's shutdown token: a closing application stops ffmpeg.
TEST_F(VideoCommands, ShutdownStopsARunningEncode) {
  runtime::Runtime rt{runtime::RuntimeOptions{1, 2, 1000ms}};
  shell::Application app(rt);
  Context context;
  // The handle ties the commands to this runtime's shutdown, which is why the test needs its own
  // harness instead of the fixture's.
  context.app_handle = std::make_shared<shell::AppHandle>(app.handle());
  test::CommandHarness harness(context);
  register_command_families(harness.dispatcher());
  // The marker file shows that the encode is under way, and the sleep outlasts the 20 s limit
  // checked below.
  ffmpeg("touch '" + (dir_ / "started").string() + "'\nsleep 30");
  const fs::path big = clip("big.mov", video::kProxyMinSourceBytes + 1);
  // The command blocks the test's thread, so the shutdown has to come from another. It waits at
  // most 2000 times 5 ms, about 10 s, and then shuts down even without the marker, so a stub that
  // never starts can't hang the test.
  std::thread closer([&] {
    for (int i = 0; i < 2000 && !fs::exists(dir_ / "started"); ++i) std::this_thread::sleep_for(5ms);
    rt.shutdown();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto a = harness.call("video_proxy_cmd", {{"path", big.string()}});
  // Joined before any ASSERT can return, because destroying a joinable thread terminates the
  // process.
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(a.value.is_null()) << "a stopped encode is no proxy";
  // The folder must exist, or the iterator throws, and it must be empty: a stopped encode may
  // leave no partial file.
  for (const auto& e : fs::directory_iterator(root() / ".cache" / "video-proxies"))
    ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace
}  // namespace zorv::app
