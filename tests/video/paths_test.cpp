// The extension tests, the temporary names and the JSON form of a probe.

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "video/video.hpp"

namespace zorv::video {
namespace {

namespace fs = std::filesystem;

TEST(VideoPaths, ExtensionTests) {
  struct Case {
    std::string path;
    bool video, audio, caption;
  };
  // Case does not matter, and only the last extension of the last component counts. A single
  // leading dot opens no extension, so ".mov" is a name without one. The "\xff" entry is not valid
  // UTF-8 and must simply match nothing.
  std::vector<Case> cases = {
      {"/clips/CLIP.MOV", true, false, false},
      {"notes.SRT", false, false, true},
      {"Take.WebM", true, false, false},
      {"mix.FLAC", false, true, false},
      {"clip", false, false, false},
      {"/clips/mov", false, false, false},
      {".mov", false, false, false},
      {"/clips/.srt", false, false, false},
      {"..mov", true, false, false},  // two dots: the last one opens an extension
      {"take.mp4.part", false, false, false},
      {"take.part.mp4", true, false, false},
      {"song.wav.srt", false, false, true},
      {"clip.", false, false, false},
      {"clips.mov/", true, false, false},  // trailing separators end no component
      {"/", false, false, false},
      {"/a.mov/b", false, false, false},
      {"clip.m\xff", false, false, false},
      {"", false, false, false},
  };
  for (const char* ext : {"mp4", "mov", "m4v", "mkv", "avi", "webm"})
    cases.push_back({std::string("a.") + ext, true, false, false});
  for (const char* ext : {"wav", "mp3", "aac", "m4a", "ogg", "aif", "flac", "opus", "aiff"})
    cases.push_back({std::string("a.") + ext, false, true, false});
  for (const char* ext : {"srt", "vtt"}) cases.push_back({std::string("a.") + ext, false, false, true});
  // Near misses: "mp" is only the start of known extensions and "aifc" goes one letter past "aif",
  // so a comparison by prefix would fail here.
  for (const char* other : {"mpg", "jpg", "aifc", "ass", "txt", "mp"})
    cases.push_back({std::string("a.") + other, false, false, false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_video_path(c.path), c.video);
    EXPECT_EQ(is_audio_path(c.path), c.audio);
    EXPECT_EQ(is_caption_path(c.path), c.caption);
  }
}

// Both calls get the same arguments, so the eight hex digits between key and ".tmp" are all that
// keeps two writers of one derivative apart. The real extension stays last because ffmpeg chooses
// its output format by it.
TEST(VideoPaths, TemporaryNamesAreFreshAndKeepTheExtensionLast) {
  const fs::path a = tmp_in("/cache/video-posters", "0123456789abcdef", "jpg");
  const fs::path b = tmp_in("/cache/video-posters", "0123456789abcdef", "jpg");
  EXPECT_NE(a, b);
  // regex_match has to cover the whole name, so extra text at either end fails too.
  const std::regex form(R"(0123456789abcdef\.[0-9a-f]{8}\.tmp\.jpg)");
  for (const fs::path& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), fs::path("/cache/video-posters"));
    EXPECT_TRUE(std::regex_match(p.filename().string(), form)) << p;
    EXPECT_TRUE(p.string().ends_with(".tmp.jpg"));
    EXPECT_EQ(p.extension(), ".jpg");
  }
  EXPECT_TRUE(tmp_in("d", "k", "mp4").string().ends_with(".tmp.mp4"));
}

// The comparison is on the dumped text, so the order of the keys is part of the test. That order
// is not alphabetical, which a JSON object that sorts its keys could not give.
TEST(VideoPaths, MetaJsonHasTheSixKeysInOrderWithNulls) {
  EXPECT_EQ(to_json(VideoMeta{}).dump(),
            R"({"duration_s":null,"width":null,"height":null,"codec":null,"fps":null,"has_audio":null})");
  // A known `false` must stay false and not turn into null, which stands for "not known".
  EXPECT_EQ(to_json(VideoMeta{.duration_s = 2.5, .height = 360, .fps = 29.97, .has_audio = false}).dump(),
            R"({"duration_s":2.5,"width":null,"height":360,"codec":null,"fps":29.97,"has_audio":false})");
  // Whole numbers held as floating point keep their ".0" in the text, unlike the integer width and
  // height.
  EXPECT_EQ(to_json(VideoMeta{.duration_s = 10.0, .width = 640, .height = 360, .codec = "h264",
                              .fps = 24.0, .has_audio = true})
                .dump(),
            R"({"duration_s":10.0,"width":640,"height":360,"codec":"h264","fps":24.0,"has_audio":true})");
}

}  // namespace
}  // namespace zorv::video
