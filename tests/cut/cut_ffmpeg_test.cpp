// Debian's ffmpeg as the oracle of the cut's texts: the ASS script read back as SRT, and the
// filter graphs of the three audio modes run over clips the test makes.

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cut/audio.hpp"
#include "cut/captions.hpp"
#include "cut/plan.hpp"
#include "platform/process.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "video/video.hpp"

namespace zorv::cut {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the installed ffmpeg and ffprobe over what the cut code produces, so the expected results
// come from the tools rather than from a copied string. The fixture synthesises small clips in a
// temporary folder, probes them into CutSource values, and hands these to build_cut, plan_audio
// and mix_filter. The resulting graph is rendered, and ffprobe then measures the output against
// the plan. The caption test is shorter: it writes format_ass output to disk and has ffmpeg
// convert it to SRT.
class CutFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also keeps the test body from running, so a machine without either tool
    // reports a skip, not a failure.
    if (!video::find_tool("ffmpeg") || !video::find_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // The shared options go in front, since ffmpeg reads options by position, and -y lets a run
  // replace an existing output without a prompt. A process that cannot be started is recorded as a
  // failure and yields a default Result. A non-zero exit is not checked here, so each caller has
  // to look at ok() and can print err.
  process::Result ffmpeg(std::vector<std::string> args) {
    process::Options o;
    o.args = {"-v", "error", "-y"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.max_capture_bytes = 1 << 20;
    auto r = process::run("ffmpeg", o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : process::Result{};
  }
  // Every input string is a lavfi source, so no media files need to be kept with the tests. An
  // empty codec list leaves the choice to ffmpeg, which goes by the extension, as for vo.wav. The
  // path is returned even after a failed run, because EXPECT does not stop the test.
  fs::path make(const std::string& name, const std::vector<std::string>& inputs,
                const std::vector<std::string>& codec) {
    std::vector<std::string> args;
    for (const auto& i : inputs) args.insert(args.end(), {"-f", "lavfi", "-i", i});
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back((dir_ / name).string());
    const auto r = ffmpeg(args);
    EXPECT_TRUE(r.ok()) << r.err;
    return dir_ / name;
  }
  // The in and out points stay unset, so build_cut takes the whole measured length of the clip.
  CutSource source(const fs::path& p) {
    const video::VideoMeta m = video::probe_meta(p);
    return CutSource{.node_id = p.stem().string(), .asset = p.filename().string(), .path = p,
                     .duration_s = m.duration_s, .fps = m.fps, .width = m.width, .height = m.height,
                     .has_audio = m.has_audio};
  }

  zorv::testing::TempDir dir_;
};

TEST_F(CutFfmpeg, TheAssScriptReadsBackAsTheCues) {
  const std::vector<CaptionCue> cues = {{"Hello\nworld", 1.5, 3.25}, {"Second cue", 4, 6.784}, {"Late", 3725.5, 3726}};
  zorv::test::spit(dir_ / "captions.ass", format_ass(cues, 1280, 720));
  const auto r = ffmpeg({"-i", (dir_ / "captions.ass").string(), "-f", "srt", "-"});
  ASSERT_TRUE(r.ok()) << r.err;
  // ffmpeg writes the style as SRT markup: the face, the size and bold of the script's style.
  EXPECT_NE(r.out.find("<font face=\"Inter\" size=\"36\"><b>Hello"), std::string::npos) << r.out;
  // Tags go first and then carriage returns, so the comparison below covers numbering, times and
  // text whatever line ending ffmpeg wrote.
  const std::string plain = std::regex_replace(std::regex_replace(r.out, std::regex("<[^>]*>"), ""), std::regex("\r"), "");
  // ASS times hold hundredths of a second, so 6.784 comes back as 06,780. The last cue checks the
  // hour field: 3725.5 is 3600 + 120 + 5.5, or 01:02:05,500.
  EXPECT_EQ(plain,
            "1\n00:00:01,500 --> 00:00:03,250\nHello\nworld\n\n"
            "2\n00:00:04,000 --> 00:00:06,780\nSecond cue\n\n"
            "3\n01:02:05,500 --> 01:02:06,000\nLate\n\n");
}

TEST_F(CutFfmpeg, TheGraphsOfTheThreeModesRender) {
  const fs::path a = make("a.mp4", {"testsrc=duration=2:size=320x240:rate=25", "sine=frequency=440:duration=2"},
                          {"-c:v", "mpeg4", "-c:a", "aac"});
  const fs::path b = make("b.mp4", {"testsrc=duration=1.5:size=160x100:rate=30"}, {"-c:v", "mpeg4"});
  const fs::path vo = make("vo.wav", {"sine=frequency=220:duration=5"}, {});
  // The order matters twice: it fixes the ffmpeg input numbers and it makes a.mp4 the source of
  // size and rate. The smaller, faster b.mp4 must therefore be conformed to 320x240 at 25.
  auto plan = build_cut({source(a), source(b)});
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->width, 320u);
  EXPECT_EQ(plan->height, 240u);
  EXPECT_EQ(plan->fps, 25.0);
  ASSERT_TRUE(plan->clips[0].has_audio);
  ASSERT_FALSE(plan->clips[1].has_audio);

  struct Case {
    const char* what;
    std::optional<ScratchSource> scratch;
    bool any_clip_audio;
    AudioMode mode;
  };
  const std::vector<Case> cases = {
      {"clips", std::nullopt, true, AudioMode::Clips},
      {"scratch", ScratchSource{video::probe_meta(vo).duration_s, "vo", "vo.wav", vo}, true, AudioMode::Scratch},
      {"silence", std::nullopt, false, AudioMode::Silence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto audio = plan_audio(c.scratch, {}, c.any_clip_audio, plan->length_s);
    ASSERT_TRUE(audio) << audio.error();
    ASSERT_EQ(audio->mode, c.mode);
    const fs::path out = dir_ / (std::string(c.what) + ".mkv");
    std::vector<std::string> args = {"-i", a.string(), "-i", b.string()};
    // The voice file has to follow both clips, because the scratch graph reads the input whose
    // number equals the clip count, here [2:a].
    if (c.scratch) args.insert(args.end(), {"-i", vo.string()});
    args.insert(args.end(), {"-filter_complex", mix_filter(*plan, *audio), "-map", "[outv]", "-map", "[outa]",
                             "-c:v", "mpeg4", "-c:a", "pcm_s16le", out.string()});
    const auto r = ffmpeg(args);
    ASSERT_TRUE(r.ok()) << r.err;

    process::Options probe;
    probe.args = {"-v", "error", "-show_entries",
                  "stream=codec_type,width,height,avg_frame_rate,sample_rate,channels:format=duration", "-of", "json",
                  out.string()};
    const auto p = process::run("ffprobe", probe);
    ASSERT_TRUE(p && p->ok());
    const Json doc = Json::parse(p->out);
    int video_streams = 0, audio_streams = 0;
    for (const Json& s : doc["streams"]) {
      if (s["codec_type"] == "video") {
        ++video_streams;
        EXPECT_EQ(s["width"], 320);
        EXPECT_EQ(s["height"], 240);
        EXPECT_EQ(s["avg_frame_rate"], "25/1");
      } else if (s["codec_type"] == "audio") {
        ++audio_streams;
        EXPECT_EQ(s["sample_rate"], "48000");
        EXPECT_EQ(s["channels"], 2);
      }
    }
    EXPECT_EQ(video_streams, 1);
    EXPECT_EQ(audio_streams, 1);
    const double length = std::stod(doc["format"]["duration"].get<std::string>());
    // The render may differ from the plan by one frame, 1/25 = 0.04 s, since a stream of whole
    // frames cannot end at an arbitrary time.
    EXPECT_NEAR(length, plan->length_s, 1.0 / plan->fps) << "plan " << plan->length_s;
  }
}

}  // namespace
}  // namespace zorv::cut
