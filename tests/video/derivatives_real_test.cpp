// Proxies, posters and model frames made by the real ffmpeg and ffprobe over clips the test
// makes from ffmpeg's built-in sources.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/file_bytes.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"
#include "video/derivatives.hpp"
#include "video/video.hpp"

namespace zorv::video {
namespace {

namespace fs = std::filesystem;

class RealDerivatives : public test::TempRootTest {
 protected:
  void SetUp() override {
    // Skipping here keeps the test bodies from running, so a machine without the tools reports a
    // skip and not a failure.
    if (!find_tool("ffmpeg") || !find_tool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup)";
  }

  // A clip made by ffmpeg: `inputs` are lavfi sources, `codec` the options before the output.
  fs::path make(const std::string& name, const std::vector<std::string>& inputs,
                const std::vector<std::string>& codec) {
    process::Options o;
    o.args = {"-v", "error", "-y"};
    // ffmpeg applies options to the next file named, so each source needs its own "-f lavfi", and
    // the codec options must come after the last input to apply to the output.
    for (const auto& i : inputs) o.args.insert(o.args.end(), {"-f", "lavfi", "-i", i});
    o.args.insert(o.args.end(), codec.begin(), codec.end());
    const fs::path out = dir_ / name;
    o.args.push_back(out.string());
    o.max_capture_bytes = 1 << 16;
    auto r = process::run("ffmpeg", o);
    // A failed run is reported with ffmpeg's own message, but the path is returned all the same;
    // the caller's checks then fail on the missing or broken file.
    EXPECT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
    return out;
  }
  // The top-level box types of an ISO media file, in file order.
  static std::vector<std::string> top_level_boxes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> types;
    const std::uint64_t total = fs::file_size(p);
    std::uint64_t at = 0;
    // Walks from header to header without reading the contents. A header takes 8 bytes, so fewer
    // than that at the end are not a box.
    while (at + 8 <= total) {
      unsigned char head[16];
      in.seekg(static_cast<std::streamoff>(at));
      in.read(reinterpret_cast<char*>(head), 8);
      // A 32-bit big-endian size followed by four type characters. The size includes the header,
      // so adding it to `at` lands on the next box.
      std::uint64_t size = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                           (std::uint64_t{head[2]} << 8) | head[3];
      types.emplace_back(reinterpret_cast<char*>(head + 4), 4);
      // A size of 1 means that the real size is in the following 8 bytes, as it is for boxes too
      // large for 32 bits.
      if (size == 1) {
        in.read(reinterpret_cast<char*>(head + 8), 8);
        size = 0;
        for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
      }
      // Size 0 means the box runs to the end of the file, and other values below 8 cannot be
      // valid. Stopping here also prevents a loop that never moves on.
      if (size < 8) break;
      at += size;
    }
    return types;
  }

  zorv::testing::TempDir dir_;
};

TEST_F(RealDerivatives, FactsPostersAndFramesOfRealClips) {
  // Wider than the poster limit, so its poster must shrink; the clip below is narrower and must
  // keep its size.
  const fs::path wide = make("wide.mp4", {"testsrc=duration=2:size=2000x1000:rate=30000/1001"},
                             {"-c:v", "mpeg4", "-q:v", "10"});
  const fs::path small = make("small.mov", {"testsrc=duration=10:size=640x360:rate=24", "sine=frequency=440:duration=10"},
                              {"-c:v", "mpeg4", "-q:v", "10", "-c:a", "aac"});
  const fs::path tone = make("tone.wav", {"sine=frequency=440:duration=1"}, {});
  // Has the extension of a clip but plain text inside, while the tone is real media without a
  // picture. Neither can give a poster.
  const fs::path text = dir_ / "notes.mp4";
  zorv::test::spit(text, "not a clip");

  const VideoMeta w = probe_meta(wide);
  EXPECT_EQ(w.width, 2000u);
  EXPECT_EQ(w.height, 1000u);
  // 30000/1001 is 29.97002..., so the exact comparison holds only because the rate is rounded to
  // two decimals.
  EXPECT_EQ(w.fps, 29.97);
  EXPECT_EQ(w.codec, "mpeg4");
  EXPECT_EQ(w.has_audio, false);
  ASSERT_TRUE(w.duration_s);
  EXPECT_NEAR(*w.duration_s, 2.0, 0.1);
  const VideoMeta s = probe_meta(small);
  EXPECT_EQ(s.width, 640u);
  EXPECT_EQ(s.height, 360u);
  EXPECT_EQ(s.fps, 24.0);
  EXPECT_EQ(s.has_audio, true);

  // Posters: at most 1024 wide, never enlarged.
  struct Poster {
    fs::path clip;
    std::uint32_t width, height;
  };
  // 2000x1000 scaled to a width of 1024 gives a height of 1000 * 1024 / 2000 = 512.
  for (const Poster& p : {Poster{wide, 1024, 512}, Poster{small, 640, 360}}) {
    SCOPED_TRACE(p.clip.filename().string());
    auto poster = poster_path(p.clip);
    ASSERT_TRUE(poster) << poster.error().message();
    EXPECT_EQ(poster->extension(), ".jpg");
    EXPECT_EQ(poster->parent_path(), root() / ".cache" / "video-posters");
    // The poster is probed like a clip; ffprobe reports a JPEG as one mjpeg picture.
    const VideoMeta image = probe_meta(*poster);
    EXPECT_EQ(image.width, p.width);
    EXPECT_EQ(image.height, p.height);
    EXPECT_EQ(image.codec, "mjpeg");
  }
  for (const fs::path& clip : {tone, text}) {
    SCOPED_TRACE(clip.filename().string());
    auto poster = poster_path(clip);
    ASSERT_FALSE(poster);
    EXPECT_EQ(poster.error().message(), "request rejected (422): No poster could be generated for \"" +
                                            clip.filename().string() + "\".");
  }

  auto frames = llm_frame_paths(small, 4);
  ASSERT_TRUE(frames) << frames.error().message();
  ASSERT_EQ(frames->size(), 4u);
  // The first frame is the poster itself, the same path and not a second copy.
  EXPECT_EQ(frames->front(), poster_path(small).value());
  for (const fs::path& f : *frames) {
    EXPECT_EQ(f.extension(), ".jpg");
    EXPECT_EQ(probe_meta(f).width, 640u);
  }
  // Needing no proxy is a success that holds nullopt, distinct from an error.
  EXPECT_EQ(proxy_path(small).value(), std::nullopt) << "a small clip plays as it is";
  // Runs after the failed posters as well, so it also shows that those attempts left no temporary
  // files behind.
  for (const auto& e : fs::directory_iterator(root() / ".cache" / "video-posters"))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

TEST_F(RealDerivatives, AProxyIsH264AndAacAtMost720HighWithItsIndexFirst) {
  // About 73 MB of uncompressed pictures and sound: above the proxy threshold.
  const fs::path big = make("big.avi", {"testsrc=duration=3.5:size=1280x1082:rate=10", "sine=frequency=440:duration=3.5"},
                            {"-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le"});
  ASSERT_GT(fs::file_size(big), kProxyMinSourceBytes);
  auto proxy = proxy_path(big);
  ASSERT_TRUE(proxy) << proxy.error().message();
  // The result has two layers: the assertion above rules out an error, this one rules out "no
  // proxy needed".
  ASSERT_TRUE(*proxy);
  EXPECT_EQ((*proxy)->parent_path(), root() / ".cache" / "video-proxies");
  // The lookup alone must find the file that proxy_path has just made.
  EXPECT_EQ(existing_proxy_path(big), **proxy);

  const VideoMeta m = probe_meta(**proxy);
  EXPECT_EQ(m.codec, "h264");
  EXPECT_EQ(m.height, 720u);
  ASSERT_TRUE(m.width);
  // H.264 with 4:2:0 colour needs even dimensions. The exact width would be 1280 * 720 / 1082 =
  // 851.8, so it has to be rounded to an even number near that, which the tolerance of 2 below
  // allows.
  EXPECT_EQ(*m.width % 2, 0u);
  EXPECT_NEAR(*m.width, 1280.0 * 720 / 1082, 2.0);
  EXPECT_EQ(m.has_audio, true);
  // probe_meta gives one codec and only a flag for sound, so ffprobe is asked directly to show
  // that the audio is AAC.
  auto codecs = process::run("ffprobe", process::Options{.args = {"-v", "error", "-show_entries", "stream=codec_name",
                                                                  "-of", "csv=p=0", (*proxy)->string()}});
  ASSERT_TRUE(codecs && codecs->ok());
  EXPECT_EQ(codecs->out, "h264\naac\n");

  const auto boxes = top_level_boxes(**proxy);
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  // "moov" holds the index and "mdat" the media data. With the index first, a player can start
  // before it has the whole file. The iterators point into one vector, so comparing them compares
  // file order.
  EXPECT_LT(moov, mdat) << ::testing::PrintToString(boxes);
}

}  // namespace
}  // namespace zorv::video
