// find_tool and probe_meta: real ffprobe on clips that ffmpeg makes in the test, and fake
// ffprobe scripts for the readings ffmpeg does not produce on demand (bad exits, odd rates,
// endless output, a probe that hangs until it is cancelled).

#include "video/video.hpp"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancel.hpp"
#include "platform/process.hpp"
#include "support/cancel_when_written.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/installed_fake_clock.hpp"

namespace zorv::video {
namespace {

namespace fs = std::filesystem;

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

class ProbeTest : public ::testing::Test {
 protected:
  ~ProbeTest() override { forget_found_tool_for_test("ffprobe"); }

  // A fake ffprobe that prints `json` (after `extra` shell lines) and records its arguments.
  void fake(const std::string& json, const std::string& extra = "", int code = 0) {
    const fs::path script = dir_ / "ffprobe";
    write_script(script, "printf '%s\\n' \"$@\" > '" + (dir_ / "args").string() + "'\n" + extra +
                             "cat <<'JSON'\n" + json + "\nJSON\nexit " + std::to_string(code) + "\n");
    set_found_tool_for_test("ffprobe", script);
  }
  std::vector<std::string> recorded_args() {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // A clip made by ffmpeg from its built-in sources.
  fs::path make(const std::string& name, const std::vector<std::string>& inputs) {
    process::Options o;
    o.args = {"-v", "error", "-y"};
    for (const auto& i : inputs) o.args.insert(o.args.end(), {"-f", "lavfi", "-i", i});
    const fs::path out = dir_ / name;
    o.args.push_back(out.string());
    auto r = process::run("ffmpeg", o);
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
    return out;
  }

  testing::TempDir dir_;
};

TEST_F(ProbeTest, RealClipsAreMeasured) {
  if (!find_tool("ffprobe") || !process::find_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup)";
  const fs::path a = make("a.mp4", {"testsrc=duration=2:size=64x48:rate=25"});
  const fs::path ntsc = make("ntsc.mov", {"testsrc=duration=1:size=32x32:rate=30000/1001"});
  const fs::path av = make("av.mkv", {"testsrc=duration=1:size=32x32:rate=24", "sine=frequency=440:duration=1"});
  const fs::path wav = make("tone.wav", {"sine=frequency=440:duration=1"});
  const fs::path text = dir_ / "notes.mov";
  std::ofstream(text) << "not a clip";

  VideoMeta m = probe_meta(a);
  ASSERT_TRUE(m.duration_s);
  EXPECT_NEAR(*m.duration_s, 2.0, 0.05);
  EXPECT_EQ(m.width, 64u);
  EXPECT_EQ(m.height, 48u);
  EXPECT_TRUE(m.codec && !m.codec->empty());
  EXPECT_EQ(m.fps, 25.0);
  EXPECT_EQ(m.has_audio, false);

  EXPECT_EQ(probe_meta(ntsc).fps, 29.97);
  m = probe_meta(av);
  EXPECT_EQ(m.fps, 24.0);
  EXPECT_EQ(m.has_audio, true);

  m = probe_meta(wav);  // the only stream is audio: its codec, no picture and no rate
  EXPECT_EQ(m.codec, "pcm_s16le");
  EXPECT_FALSE(m.width || m.height || m.fps);
  EXPECT_EQ(m.has_audio, true);

  EXPECT_EQ(probe_meta(text), VideoMeta{});
  EXPECT_EQ(probe_meta(dir_ / "missing.mp4"), VideoMeta{});
}

TEST_F(ProbeTest, ReadingsOfFfprobeOutput) {
  struct Case {
    const char* what;
    std::string json;
    int code;
    VideoMeta expected;
  };
  const std::vector<Case> cases = {
      {"rates 0/0 then 25/1",
       R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"avg_frame_rate":"0/0","r_frame_rate":"25/1"}],"format":{"duration":"4.000000"}})",
       0, {.duration_s = 4.0, .width = 1920, .height = 1080, .codec = "h264", .fps = 25.0, .has_audio = false}},
      {"1000/1 in both members and an N/A duration",
       R"({"streams":[{"codec_type":"video","avg_frame_rate":"1000/1","r_frame_rate":"1000/1"}],"format":{"duration":"N/A"}})",
       0, {.has_audio = false}},
      {"the first video stream is chosen, audio counted",
       R"({"streams":[{"codec_type":"audio","codec_name":"aac"},{"codec_type":"video","codec_name":"prores","width":-1,"avg_frame_rate":" 24000 / 1001 "}]})",
       0, {.codec = "prores", .fps = 23.976, .has_audio = true}},
      {"no streams array: only the duration", R"({"format":{"duration":"1.5"}})", 0, {.duration_s = 1.5}},
      {"not JSON", "this is not json", 0, {}},
      {"a failed run", R"({"format":{"duration":"1.5"}})", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake(c.json, "", c.code);
    EXPECT_EQ(probe_meta(dir_ / "x.mov"), c.expected);
  }
}

TEST_F(ProbeTest, PathsReachFfprobeAbsolute) {
  fake("{}");
  const fs::path cwd = fs::current_path();
  for (const std::string path : {"-x.mov", "https://h/x.mov", "concat:a|b"}) {
    SCOPED_TRACE(path);
    probe_meta(path);
    const auto args = recorded_args();
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[0], "-v");
    EXPECT_EQ(args[3], "stream=codec_type,codec_name,width,height,avg_frame_rate,r_frame_rate:format=duration");
    EXPECT_EQ(args[6], (cwd / path).string());
    EXPECT_EQ(args[6].front(), '/');
  }
}

TEST_F(ProbeTest, AHangingProbeEndsWithItsTokenAndEndlessOutputIsNoAnswer) {
  fake("{}", "echo $$ > '" + (dir_ / "pid").string() + "'\nsleep 30\n");
  CancelSource source;
  test::CancelWhenWritten stopper(source, dir_ / "pid");
  EXPECT_EQ(probe_meta(dir_ / "x.mov", source.token()), VideoMeta{});
  const auto ended = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_LT(ended - stopper.cancelled_at(), std::chrono::seconds(10));
  const std::string pid = test::slurp(dir_ / "pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(fs::exists("/proc/" + std::string(pid.substr(0, pid.find('\n')))));

  // 9 MiB of valid JSON white space before the value: cut at 8 MiB, so no answer.
  fake(R"({"format":{"duration":"1.5"}})", "head -c 9437184 /dev/zero | tr '\\0' ' '\n");
  EXPECT_EQ(probe_meta(dir_ / "x.mov"), VideoMeta{});
}

// A probe that never ends (a file that never yields its end) is stopped with everything it
// started once kProbeTimeout has passed on the clock, and answers nothing; before that it runs.
TEST_F(ProbeTest, AProbePastItsTimeLimitIsStoppedWithItsGroup) {
  fake("{}", "sleep 300 &\necho $! > '" + (dir_ / "sleeper").string() + "'\necho $$ > '" +
                 (dir_ / "pid").string() + "'\nwait\n");
  test::InstalledFakeClock clock;
  // Running: a process that has exited (a zombie waiting for its reaper included) is not.
  const auto alive = [](const std::string& pid) {
    std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
    return line.size() > line.rfind(')') + 2 && line[line.rfind(')') + 2] != 'Z';
  };
  // The clock moves a second at a time once the probe runs (its time limit counts from a moment
  // this thread cannot see), until the probe has ended or well past the limit.
  std::chrono::seconds moved{0};
  bool stopped = false;
  std::thread mover([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!test::slurp(dir_ / "pid").ends_with('\n') && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string leader = test::slurp(dir_ / "pid");
    while (alive(leader) && moved < 4 * kProbeTimeout) {
      clock.fake->advance(std::chrono::seconds(1));
      ++moved;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stopped = test::eventually([&] { return !alive(leader); }, std::chrono::seconds(20));
    // Without a limit nothing would end the probe: end it here so the failure is reported.
    if (!stopped) {
      ::kill(std::stoi(test::slurp(dir_ / "sleeper")), SIGKILL);
      ::kill(std::stoi(leader), SIGKILL);
    }
  });
  EXPECT_EQ(probe_meta(dir_ / "x.mov"), VideoMeta{});
  mover.join();
  EXPECT_TRUE(stopped) << "the probe outlived its limit";
  EXPECT_GE(moved, kProbeTimeout) << "the probe was stopped before its limit";
  const std::string sleeper = test::slurp(dir_ / "sleeper");
  ASSERT_FALSE(sleeper.empty());
  EXPECT_TRUE(test::eventually([&] { return !alive(sleeper); })) << "what the probe started outlived it";
  if (alive(sleeper)) ::kill(std::stoi(sleeper), SIGKILL);
}

TEST_F(ProbeTest, ToolLookupsAreKept) {
  // Not on PATH, then installed: still not found until the answer is forgotten.
  const std::string name = "zorv-probe-tool-" + std::to_string(::getpid());
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir_.path().string() + ":" + saved).c_str(), 1);
  EXPECT_FALSE(find_tool(name));
  write_script(dir_ / name, "exit 0\n");
  EXPECT_FALSE(find_tool(name));
  forget_found_tool_for_test(name);
  EXPECT_EQ(find_tool(name), dir_ / name);
  fs::remove(dir_ / name);
  EXPECT_EQ(find_tool(name), dir_ / name);  // a removed tool keeps its path
  ::setenv("PATH", saved.c_str(), 1);
  forget_found_tool_for_test(name);
  if (fs::exists("/usr/bin/ffprobe") && !fs::exists("/usr/local/bin/ffprobe") && !fs::exists("/opt/homebrew/bin/ffprobe")) {
    forget_found_tool_for_test("ffprobe");
    EXPECT_EQ(find_tool("ffprobe"), fs::path("/usr/bin/ffprobe"));
  }
}

}  // namespace
}  // namespace zorv::video
