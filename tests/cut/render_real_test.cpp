// Real renders with Debian's ffmpeg over clips the test makes (two sizes and rates, one without
// sound), a WAV scratch track and an SRT file: the MP4 and the MOV as ffprobe reads them, the
// burned-in caption seen in the picture, and a second render's unique name.

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/org_fixture.hpp"
#include "cut/look_cut.hpp"
#include "looks_graph/looks_graph.hpp"
#include "platform/process.hpp"
#include "store/scratch.hpp"
#include "support/file_bytes.hpp"
#include "video/video.hpp"
#include "workspace/paths.hpp"

namespace zorv::cut {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Renders a saved Look with the installed ffmpeg and judges the result by reading the written
// files back. SetUp generates the sources with make, saves them as the nodes of Look l1 in project
// p1 and points TMPDIR at a folder of its own; without ffmpeg and ffprobe the test is skipped. The
// test renders the Look once per preset, then asks probe for the streams and bright_at_bottom for
// the caption's pixels. Both go through run, which records a failing program as a test failure and
// still returns a result.
class CutRenderReal : public test::OrgFixture {
 protected:
  void SetUp() override {
    if (!video::find_tool("ffmpeg") || !video::find_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
    arrange("o1");
    images_ = *workspace::chat_images_dir("p1");
    fs::create_directories(images_);
    tmp_ = root() / "tmp";
    fs::create_directories(tmp_);
    // Copied into a string because a later setenv may change the storage getenv points to. If
    // TMPDIR was unset the optional stays empty, and TearDown removes the variable.
    if (const char* t = std::getenv("TMPDIR")) previous_tmpdir_ = t;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    // The picture is black, so a bright pixel counted during this clip has to come from the
    // caption.
    make("open.mp4", {"color=c=black:size=640x360:rate=25:duration=2", "sine=frequency=440:duration=2"},
         {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    // Differs from open.mp4 in size, rate and codec, and has no sound. Its grey of 0x20 is 32 of
    // 255, well below the 200 that bright_at_bottom counts. The two clips add up to 2 + 1.5 = 3.5
    // s.
    make("close.mov", {"color=c=0x202020:size=320x240:rate=30:duration=1.5"}, {"-c:v", "mpeg4"});
    // At 5 s the track outlasts the 3.5 s of picture, so the length check also shows that sound
    // does not stretch the cut.
    make("vo.wav", {"sine=frequency=220:duration=5"}, {});
    test::spit(images_ / "lines.srt", "1\n00:00:00,200 --> 00:00:01,400\nHELLO WORLD\n");
    looks_graph::save("p1", OJson{{"nodes",
                                   {{{"id", "b1"}, {"kind", "video"}, {"data", {{"asset", "open.mp4"}}}},
                                    {{"id", "b2"}, {"kind", "video"}, {"data", {{"asset", "close.mov"}}}},
                                    {{"id", "vo"}, {"kind", "audio"}, {"data", {{"asset", "vo.wav"}}}},
                                    {{"id", "cc"}, {"kind", "text"}, {"data", {{"asset", "lines.srt"}}}}}},
                                  {"selections", {{{"id", "l1"}, {"name", "Spring / Hero"},
                                                   {"node_ids", {"b1", "b2", "vo", "cc"}}}}}});
  }
  void TearDown() override {
    if (previous_tmpdir_) ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  process::Result run(const std::string& program, std::vector<std::string> args) {
    process::Options o;
    o.args = std::move(args);
    auto r = process::run(program, o);
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
    return r ? *r : process::Result{};
  }
  void make(const std::string& name, const std::vector<std::string>& inputs, const std::vector<std::string>& codec) {
    std::vector<std::string> args = {"-v", "error", "-y"};
    // ffmpeg applies options to the next file on its command line: each input needs its own "-f
    // lavfi", and the codec options must stand between the last input and the output.
    for (const auto& i : inputs) args.insert(args.end(), {"-f", "lavfi", "-i", i});
    args.insert(args.end(), codec.begin(), codec.end());
    args.push_back((images_ / name).string());
    run("ffmpeg", args);
  }
  Json probe(const fs::path& file) {
    const auto r = run("ffprobe", {"-v", "error", "-show_entries",
                                   "stream=codec_type,codec_name,profile,pix_fmt,width,height,sample_rate,channels:"
                                   "format=duration",
                                   "-of", "json", file.string()});
    // With exceptions off, broken or empty output gives a discarded value, which the caller's
    // is_object check catches.
    return Json::parse(r.out, nullptr, false);
  }
  // The bright pixels (above 200 of 255) in a box at the bottom centre of the frame at `t`.
  std::size_t bright_at_bottom(const fs::path& file, double t) {
    // The crop is 320 wide and 60 high from (160, 290): centred, as (640 - 320) / 2 = 160, and
    // ending at row 350 of 360. Gray raw video is one byte a pixel.
    const auto r = run("ffmpeg", {"-v", "error", "-ss", std::to_string(t), "-i", file.string(), "-frames:v", "1",
                                  "-vf", "crop=320:60:160:290,format=gray", "-f", "rawvideo", "-"});
    std::size_t n = 0;
    // Plain char may be signed, and a white 255 would then read as -1 and not be counted.
    for (unsigned char c : r.out) n += c > 200;
    // 320 x 60 = 19,200 bytes. Without this check a render that gave no frame would count 0 and
    // pass as dark.
    EXPECT_EQ(r.out.size(), 320u * 60u);
    return n;
  }

  fs::path images_, tmp_;
  std::optional<std::string> previous_tmpdir_;
};

TEST_F(CutRenderReal, Mp4AndMovWithBurnedCaptions) {
  struct Case {
    const char* preset;
    const char* codec;
    const char* pix_fmt;
    const char* file_name;
  };
  const std::vector<Case> cases = {
      {"h264", "h264", "yuv420p", "Spring _ Hero cut.mp4"},
      {"prores", "prores", "yuv422p10le", "Spring _ Hero cut.mov"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    // The lower-case name has to find the Look saved as "Spring / Hero".
    auto r = render_look_cut("p1", "spring / hero", {}, c.preset);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->file_name, c.file_name);
    const fs::path file = r->path;
    EXPECT_EQ(file, images_ / c.file_name);
    EXPECT_EQ(r->width, 640u);
    EXPECT_EQ(r->height, 360u);
    EXPECT_EQ(r->fps, 25.0);
    EXPECT_NEAR(r->length_s, 3.5, 1e-6);
    EXPECT_EQ(r->audio, "scratch");
    EXPECT_EQ(r->scratch, "vo.wav");
    EXPECT_EQ(r->captions, "file");
    EXPECT_EQ(r->caption_file, "lines.srt");

    const Json doc = probe(file);
    ASSERT_TRUE(doc.is_object());
    int video_streams = 0, audio_streams = 0;
    for (const Json& s : doc["streams"]) {
      if (s["codec_type"] == "video") {
        ++video_streams;
        EXPECT_EQ(s["codec_name"], c.codec);
        EXPECT_EQ(s["pix_fmt"], c.pix_fmt);
        EXPECT_EQ(s["width"], 640);
        EXPECT_EQ(s["height"], 360);
        if (std::string(c.codec) == "prores") EXPECT_EQ(s["profile"], "HQ");
      } else if (s["codec_type"] == "audio") {
        ++audio_streams;
        EXPECT_EQ(s["sample_rate"], "48000");
        EXPECT_EQ(s["channels"], 2);
      }
    }
    EXPECT_EQ(video_streams, 1);
    EXPECT_EQ(audio_streams, 1);
    // ffprobe writes the duration as a JSON string, hence the conversion. The tolerance below is
    // one frame at 25 fps, 0.04 s.
    const double length = std::stod(doc["format"]["duration"].get<std::string>());
    EXPECT_NEAR(length, r->length_s, 1.0 / 25) << "plan " << r->length_s;

    // Inside the cue the caption's white letters are there; outside every cue the same place is dark.
    EXPECT_GT(bright_at_bottom(file, 0.8), 100u);
    // The cue runs from 0.2 to 1.4 s. 2.6 s lies 0.6 s into the second clip, and 1.8 s is still in
    // the first clip but after the cue.
    EXPECT_EQ(bright_at_bottom(file, 2.6), 0u);
    EXPECT_EQ(bright_at_bottom(file, 1.8), 0u);
  }
  EXPECT_TRUE(fs::is_empty(tmp_) && fs::is_empty(fsutil::scratch_root()));

  // The same Look again: the intake's unique name, reported as saved.
  auto again = render_look_cut("p1", "l1", {}, std::nullopt);
  // Asked for by id and without a preset this time; the default is again an MP4, so its plain name
  // is already taken.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->file_name, "Spring _ Hero cut.mp4");
  EXPECT_EQ(fs::path(again->path).filename(), again->file_name);
  EXPECT_EQ(fs::path(again->path).parent_path(), images_);
  EXPECT_TRUE(fs::is_regular_file(again->path));
  EXPECT_TRUE(fs::is_regular_file(images_ / "Spring _ Hero cut.mp4"));
  EXPECT_TRUE(fs::is_empty(tmp_) && fs::is_empty(fsutil::scratch_root()));
}

}  // namespace
}  // namespace zorv::cut
