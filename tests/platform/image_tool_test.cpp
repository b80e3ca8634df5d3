/*
 * Checks how photos are turned into PNG, JPEG and other outputs through libvips, and how a RAW
 * file's embedded preview is fetched by running an exiftool program. Tests built on the shared
 * fixture write generated images or shell scripts into a temporary directory, call the tool on
 * them, and then decode the output or list its metadata instead of relying on the return value
 * alone. Two metadata tests share one table of write paths, so a newly added way to write an image
 * is covered by both once it is entered there. The last test needs no libvips output: it pins down
 * the behaviour of the fake tool itself, including a call that blocks until it is released.
 */
#include "platform/image_tool.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_image_tool.hpp"
#include "support/image_fixtures.hpp"

namespace zorv::image_tool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorv::testing::Decoded;
using zorv::testing::FakeImageTool;
using zorv::testing::FixtureFormat;
using zorv::testing::FixtureSpec;
using zorv::testing::TempDir;

class ImageToolTest : public ::testing::Test {
 protected:
  // Writes a generated image; false when this libvips cannot make the format.
  bool put(const fs::path& p, FixtureFormat f, FixtureSpec spec) {
    auto bytes = zorv::testing::make_image(f, spec);
    if (!bytes) return false;
    zorv::testing::write_file(p, *bytes);
    return true;
  }
  // The shebang and the 0755 mode set after writing let the tool start the file directly as a
  // program, in the place of exiftool.
  void script(const fs::path& p, const std::string& body) {
    zorv::testing::write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }

  TempDir dir_;
  // Members are destroyed in reverse order, so the tool goes before the directory whose files it
  // worked on.
  std::unique_ptr<ImageTool> tool_ = make_vips_image_tool();
};

TEST_F(ImageToolTest, TranscodesEveryReadableFormatToPng) {
  struct Case {
    FixtureFormat format;
    FixtureSpec spec;
    const char* name;
    int bands;
  } cases[] = {
      {FixtureFormat::Png, {120, 80, true}, "a.png", 4},
      {FixtureFormat::Jpeg, {120, 80}, "b.jpg", 3},
      {FixtureFormat::Webp, {120, 80, true}, "c.webp", 4},
      {FixtureFormat::Gif, {120, 80, false, 3}, "d.gif", 4},  // first frame; GIF always loads as RGBA
      {FixtureFormat::Tiff, {120, 80}, "e.tiff", 3},
      {FixtureFormat::Heic, {120, 80}, "f.heic", 3},
      {FixtureFormat::Avif, {120, 80}, "g", 3},  // no extension: the content decides
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!put(dir_ / c.name, c.format, c.spec)) {
      // Only HEIC and AVIF may be missing from a libvips build, and then the case is skipped.
      // Failing to make any other format fails the test, so lost support can't pass as a skip.
      ASSERT_TRUE(c.format == FixtureFormat::Heic || c.format == FixtureFormat::Avif);
      continue;
    }
    auto out = dir_ / (std::string(c.name) + ".out");  // the extension never picks the format
    auto r = tool_->to_png(dir_ / c.name, out);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto d = zorv::testing::decode(out);
    ASSERT_TRUE(d);
    // The loader that decode reports shows the format actually written, which the .out name says
    // nothing about.
    EXPECT_EQ(d->loader, "pngload");
    EXPECT_EQ(d->width, c.spec.width);
    EXPECT_EQ(d->height, c.spec.height);
    EXPECT_EQ(d->bands, c.bands);
  }
}

TEST_F(ImageToolTest, ResizeFitsWithinTheMaximumAndNeverEnlarges) {
  ASSERT_TRUE(put(dir_ / "big.jpg", FixtureFormat::Jpeg, {3000, 2000}));
  ASSERT_TRUE(put(dir_ / "tall.webp", FixtureFormat::Webp, {200, 300}));
  ASSERT_TRUE(put(dir_ / "small.png", FixtureFormat::Png, {300, 200}));
  // Two frames of 400x100. libvips stacks loaded frames vertically, so taking both would give
  // 400x200 and a 200x100 result; the expected 200x50 proves that a single frame was resized.
  ASSERT_TRUE(put(dir_ / "anim.gif", FixtureFormat::Gif, {400, 100, false, 2}));
  // Thinner than the JPEG decode scale: decoded unscaled, or it would have no rows left.
  ASSERT_TRUE(put(dir_ / "strip.jpg", FixtureFormat::Jpeg, {4000, 3}));
  // The longer side becomes max_side and the other is rounded to the nearest pixel: 2000 * 1792 /
  // 3000 = 1194.7 gives 1195, and 2000 * 320 / 3000 = 213.3 gives 213. For strip.jpg, 3 * 320 /
  // 4000 = 0.24 would round to 0, so the result is held at 1. A source already within the limit,
  // such as 300x200 against 512, keeps its size.
  struct Case {
    const char* src;
    ResizeOptions opts;
    int width, height;
    const char* loader;
  } cases[] = {
      {"big.jpg", {1792, OutputFormat::Jpeg, 85}, 1792, 1195, "jpegload"},
      {"big.jpg", {320, OutputFormat::Jpeg, 82}, 320, 213, "jpegload"},
      {"big.jpg", {512, OutputFormat::Png, 0}, 512, 341, "pngload"},
      {"tall.webp", {100, OutputFormat::Jpeg, 85}, 67, 100, "jpegload"},
      {"small.png", {512, OutputFormat::Jpeg, 85}, 300, 200, "jpegload"},
      {"small.png", {300, OutputFormat::Jpeg, 85}, 300, 200, "jpegload"},
      {"anim.gif", {200, OutputFormat::Png, 0}, 200, 50, "pngload"},
      {"strip.jpg", {320, OutputFormat::Jpeg, 82}, 320, 1, "jpegload"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " -> " + std::to_string(c.opts.max_side));
    // Several cases share big.jpg, so outputs are numbered; with one shared name, a call that
    // wrote nothing could pass on the previous case's file.
    auto out = dir_ / ("out" + std::to_string(i++));
    auto r = tool_->resize(dir_ / c.src, out, c.opts);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto d = zorv::testing::decode(out);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->loader, c.loader);
    EXPECT_EQ(d->width, c.width);
    EXPECT_EQ(d->height, c.height);
  }
}

TEST_F(ImageToolTest, JpegQualityIsHonoured) {
  ASSERT_TRUE(put(dir_ / "src.png", FixtureFormat::Png, {400, 300}));
  // The limit of 400 equals the source width, so neither output is scaled and the quality is the
  // one difference between the two files.
  ASSERT_TRUE(tool_->resize(dir_ / "src.png", dir_ / "q10", {400, OutputFormat::Jpeg, 10}));
  ASSERT_TRUE(tool_->resize(dir_ / "src.png", dir_ / "q95", {400, OutputFormat::Jpeg, 95}));
  // A ratio is compared, not byte counts, because exact JPEG sizes depend on the encoder; the file
  // at 95 must be more than three times the size of the one at 10.
  EXPECT_LT(fs::file_size(dir_ / "q10") * 3, fs::file_size(dir_ / "q95"));
}

TEST_F(ImageToolTest, JpegOutputIsUprightAndFlattenedOnWhite) {
  // Orientation 6: stored landscape, shown portrait.
  ASSERT_TRUE(put(dir_ / "rotated.jpg", FixtureFormat::Jpeg, {300, 200, false, 1, 6}));
  // The limit of 1000 is above both sides, so no scaling takes place and the change from 300x200
  // to 200x300 can come from the orientation alone.
  ASSERT_TRUE(tool_->resize(dir_ / "rotated.jpg", dir_ / "r.jpg", {1000, OutputFormat::Jpeg, 85}));
  auto d = zorv::testing::decode(dir_ / "r.jpg");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 200);
  EXPECT_EQ(d->height, 300);
  // Large enough for a scaled JPEG decode (1/8 here): the rotation must survive it.
  ASSERT_TRUE(put(dir_ / "rotated-big.jpg", FixtureFormat::Jpeg, {1600, 1200, false, 1, 6}));
  // Orientation 6 turns 1600x1200 into 1200x1600, and fitting that within 200 gives 150x200.
  // Applying the limit without the turn would give 200x150.
  ASSERT_TRUE(tool_->resize(dir_ / "rotated-big.jpg", dir_ / "rb.jpg", {200, OutputFormat::Jpeg, 85}));
  auto big = zorv::testing::decode(dir_ / "rb.jpg");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width, 150);
  EXPECT_EQ(big->height, 200);
  ASSERT_TRUE(tool_->to_png(dir_ / "rotated.jpg", dir_ / "r.png"));
  auto p = zorv::testing::decode(dir_ / "r.png");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 200);
  EXPECT_EQ(p->height, 300);

  // Left half fully transparent.
  ASSERT_TRUE(put(dir_ / "alpha.png", FixtureFormat::Png, {100, 100, true}));
  ASSERT_TRUE(tool_->resize(dir_ / "alpha.png", dir_ / "a.jpg", {100, OutputFormat::Jpeg, 95}));
  // Column 10 of 100 lies well inside the transparent left half, away from the edge in the middle
  // where JPEG blocks could mix both halves.
  auto px = zorv::testing::pixel_at(dir_ / "a.jpg", 10, 50);
  ASSERT_TRUE(px);
  ASSERT_EQ(px->size(), 3u);
  // White is 255; the margin down to 245 allows for JPEG loss, while transparency flattened on
  // black would come out near 0.
  for (double v : *px) EXPECT_GT(v, 245.0);
}

// Every way an image is written from a photo: the file operations and the in-memory encoders
// (looks exports, board rasters). `out` gets the result; false when the path failed.
struct WritePath {
  // Serves both as the trace label and, with .out added, as the output file name, so names must be
  // unique and must not contain a slash.
  const char* name;
  std::function<bool(ImageTool&, const fs::path& src, const fs::path& out)> write;
  // Pictures are encoded as decoded, in their stored orientation; the file operations turn them.
  bool upright = true;
  // The TIFF and WebP savers of this libvips write an EXIF block of their own (the TIFF
  // structure, resolution and orientation tags); nothing in it comes from the source.
  bool own_exif_block = false;
};

// What of the source may be left: nothing, or for a saver with its own EXIF block, the EXIF
// tags it makes up (never the camera's make, which only the source has).
std::vector<std::string> left_of_the_source(std::vector<std::string> tags, const WritePath& path) {
  if (!path.own_exif_block) return tags;
  // For example, IFD0:XResolution is dropped, but IFD0:Make and any GPS, XMP or IPTC tag stay in
  // the list, and a list that isn't empty fails the caller's comparison.
  std::erase_if(tags, [](const std::string& t) {
    return (t.starts_with("IFD0:") || t.starts_with("ExifIFD:")) && t != "IFD0:Make";
  });
  return tags;
}

// The span only points into the string, so the string must outlive every use of it; the callers
// keep the bytes in a named local until decoding is done.
std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Decodes and encodes in memory, without the ImageTool. The loader is fixed to JPEG, so src must
// be a JPEG whatever its name, and a failure at either step returns false before out is written.
bool encode_to(const fs::path& src, const fs::path& out, EncodeFormat format) {
  const std::string bytes = zorv::testing::read_file(src);
  auto picture = decode_picture(as_span(bytes), Loader::Jpeg, {kMaxDecodeSide, kMaxDecodePixels, kMaxDecodeBytes});
  if (!picture) return false;
  auto encoded = encode_picture(*picture, format, 90);
  if (!encoded) return false;
  zorv::testing::write_file(out, *encoded);
  return true;
}

// The directory is where the RAW preview entry puts its exiftool script and expects shot.nef. That
// lambda captures it by value, so the returned table doesn't depend on the caller's path staying
// alive.
std::vector<WritePath> write_paths(const fs::path& dir) {
  return {
      {"to_png", [](ImageTool& t, const fs::path& s, const fs::path& o) { return t.to_png(s, o).has_value(); }},
      {"resize to JPEG",
       [](ImageTool& t, const fs::path& s, const fs::path& o) {
         // 200 is smaller than both photo fixtures, 640x480 and 480x640, so this entry does scale
         // the pixels.
         return t.resize(s, o, {200, OutputFormat::Jpeg, 85}).has_value();
       }},
      {"resize to PNG",
       [](ImageTool& t, const fs::path& s, const fs::path& o) {
         return t.resize(s, o, {200, OutputFormat::Png, 85}).has_value();
       }},
      {"resize that keeps the size",
       [](ImageTool& t, const fs::path& s, const fs::path& o) {
         // 4000 is larger than either fixture, so nothing is scaled. The entry makes sure that
         // metadata is removed and pixels are converted even when the size has no need to change.
         return t.resize(s, o, {4000, OutputFormat::Jpeg, 85}).has_value();
       }},
      {"RAW preview",
       [dir](ImageTool&, const fs::path& s, const fs::path& o) {
         // The camera's preview is the photo itself, handed out by a stand-in for exiftool.
         const fs::path exiftool = dir / "exiftool";
         // The script ignores its arguments and prints the whole source photo, so the preview
         // arrives with all the metadata that the tool then has to remove.
         zorv::testing::write_file(exiftool, "#!/bin/sh\ncat '" + s.string() + "'\n");
         ::chmod(exiftool.c_str(), 0755);
         return make_vips_image_tool({exiftool.string(), 10s})->raw_preview(dir / "shot.nef", o).has_value();
       }},
      {"encode_picture PNG", [](ImageTool&, const fs::path& s, const fs::path& o) { return encode_to(s, o, EncodeFormat::Png); },
       false},
      {"encode_picture JPEG", [](ImageTool&, const fs::path& s, const fs::path& o) { return encode_to(s, o, EncodeFormat::Jpeg); },
       false},
      {"encode_picture WebP", [](ImageTool&, const fs::path& s, const fs::path& o) { return encode_to(s, o, EncodeFormat::Webp); },
       false, true},
      {"encode_picture TIFF", [](ImageTool&, const fs::path& s, const fs::path& o) { return encode_to(s, o, EncodeFormat::Tiff); },
       false, true},
      {"encode_png of decoded pixels",
       [](ImageTool&, const fs::path& s, const fs::path& o) {
         const std::string bytes = zorv::testing::read_file(s);
         // Unlike the encode_picture entries, this one keeps upright at true, so the RGBA pixels
         // must already be turned when they leave the decoder.
         auto pixels = decode_rgba_with(as_span(bytes), Loader::Jpeg, {0, 0, true});
         if (!pixels) return false;
         auto png = encode_png(*pixels);
         if (!png) return false;
         zorv::testing::write_file(o, *png);
         return true;
       }},
  };
}

TEST_F(ImageToolTest, WrittenImagesKeepNoPhotoMetadata) {
  if (!fs::exists("/usr/bin/exiftool")) GTEST_SKIP() << "exiftool is not installed";
  zorv::testing::write_file(dir_ / "shot.nef", "raw");
  // A phone photo: GPS position, XMP creator, IPTC keywords, an sRGB profile, turned on its side.
  ASSERT_TRUE(put(dir_ / "photo.jpg", FixtureFormat::Jpeg, {640, 480, false, 1, 6, 90, "srgb"}));
  ASSERT_TRUE(zorv::testing::add_photo_metadata(dir_ / "photo.jpg"));
  const auto before = zorv::testing::photo_metadata(dir_ / "photo.jpg");
  ASSERT_TRUE(before);
  // Without this check, a fixture that had failed to receive its tags would make every later
  // comparison with an empty list pass for nothing.
  for (const char* tag : {"GPS:GPSLatitude", "GPS:GPSLongitude", "XMP-dc:Creator", "IPTC:Keywords", "IFD0:Make"}) {
    EXPECT_NE(std::find(before->begin(), before->end(), tag), before->end()) << tag << " not in the fixture";
  }
  for (const auto& path : write_paths(dir_.path())) {
    SCOPED_TRACE(path.name);
    const fs::path out = dir_ / (std::string(path.name) + ".out");
    ASSERT_TRUE(path.write(*tool_, dir_ / "photo.jpg", out));
    const auto left = zorv::testing::photo_metadata(out);
    ASSERT_TRUE(left) << "exiftool cannot read the output";
    // Comparing with an empty vector, instead of asking whether the list is empty, makes a failure
    // print the tags that were left.
    EXPECT_EQ(left_of_the_source(*left, path), std::vector<std::string>{});
    const auto decoded = zorv::testing::decode(out);
    ASSERT_TRUE(decoded);
    // The photo is stored as 640x480 with orientation 6, so an upright result is taller than wide.
    // Paths with upright set to false keep the stored 640x480 and are exempt.
    if (path.upright) EXPECT_GT(decoded->height, decoded->width) << "the orientation tag went, so the pixels must be upright";
  }
}

TEST_F(ImageToolTest, ProfiledPixelsComeOutInSrgb) {
  if (!fs::exists("/usr/bin/exiftool")) GTEST_SKIP() << "exiftool is not installed";
  zorv::testing::write_file(dir_ / "shot.nef", "raw");
  // Grey noise around 128, stored as CMYK with its profile: the profile goes with the metadata,
  // so what is written must be RGB that reads as the same grey without it.
  ASSERT_TRUE(put(dir_ / "cmyk.jpg", FixtureFormat::Jpeg, {480, 640, false, 1, 1, 90, "cmyk"}));
  ASSERT_TRUE(zorv::testing::add_photo_metadata(dir_ / "cmyk.jpg"));
  const auto source = zorv::testing::decode(dir_ / "cmyk.jpg");
  ASSERT_TRUE(source);
  ASSERT_EQ(source->bands, 4) << "the fixture is CMYK";
  for (const auto& path : write_paths(dir_.path())) {
    SCOPED_TRACE(path.name);
    const fs::path out = dir_ / (std::string(path.name) + ".out");
    ASSERT_TRUE(path.write(*tool_, dir_ / "cmyk.jpg", out));
    const auto left = zorv::testing::photo_metadata(out);
    ASSERT_TRUE(left) << "exiftool cannot read the output";
    EXPECT_EQ(left_of_the_source(*left, path), std::vector<std::string>{});
    const auto decoded = zorv::testing::decode(out);
    ASSERT_TRUE(decoded);
    ASSERT_GE(decoded->bands, 3);
    ASSERT_LE(decoded->bands, 4);
    // An alpha band here is opaque: the grey is the mean of the colour bands.
    const double grey = decoded->bands == 4 ? (decoded->mean * 4 - 255) / 3 : decoded->mean;
    // With grey 128 and an opaque alpha band, the mean over four bands is (3 * 128 + 255) / 4 =
    // 159.75; taking the alpha out gives (639 - 255) / 3 = 128. The tolerance of 16 leaves room
    // for the profile conversion and lossy encoding.
    EXPECT_NEAR(grey, 128.0, 16.0);
  }
}

TEST_F(ImageToolTest, NamesAreTakenLiterally) {
  // libvips reads "name[options]" as load options; a file really called that must be read
  // as itself, not as "a.jpg" shrunk by 8.
  ASSERT_TRUE(put(dir_ / "a.jpg", FixtureFormat::Jpeg, {400, 400}));
  // The sizes tell the two readings apart: this file is 64x48, while a.jpg shrunk by 8 would be
  // 50x50.
  ASSERT_TRUE(put(dir_ / "a.jpg[shrink=8]", FixtureFormat::Jpeg, {64, 48}));
  ASSERT_TRUE(tool_->to_png(dir_ / "a.jpg[shrink=8]", dir_ / "out[1].png"));
  auto d = zorv::testing::decode(dir_ / "out[1].png");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 64);
  EXPECT_EQ(d->height, 48);
  // The limit is above 64, so the width passes through unchanged and still shows which file was
  // read.
  ASSERT_TRUE(tool_->resize(dir_ / "a.jpg[shrink=8]", dir_ / "r.jpg", {1000, OutputFormat::Jpeg, 85}));
  EXPECT_EQ(zorv::testing::decode(dir_ / "r.jpg")->width, 64);
}

TEST_F(ImageToolTest, UnreadableInputsFail) {
  zorv::testing::write_file(dir_ / "garbage.png", "not an image, just text");
  auto jpeg = zorv::testing::make_image(FixtureFormat::Jpeg, {300, 200});
  // Cut inside the headers: libvips (like the platform tools) reads a JPEG cut inside its
  // pixel data leniently, filling the rest.
  zorv::testing::write_file(dir_ / "cut.jpg", jpeg->substr(0, 20));
  struct Case {
    const char* name;
  } cases[] = {{"garbage.png"}, {"cut.jpg"}, {"missing.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = tool_->to_png(dir_ / c.name, dir_ / "out.png");
    ASSERT_FALSE(png.has_value());
    EXPECT_EQ(png.error().kind(), std::string("io"));
    // The message must name the input file, so that a user can tell which image failed.
    EXPECT_NE(png.error().message().find(c.name), std::string::npos) << png.error().message();
    EXPECT_FALSE(tool_->resize(dir_ / c.name, dir_ / "out.jpg", {100, OutputFormat::Jpeg, 85}).has_value());
  }
  // The source is unreadable as well, yet a maximum side of zero must be reported as InvalidInput.
  auto zero = tool_->resize(dir_ / "cut.jpg", dir_ / "z.jpg", {0, OutputFormat::Jpeg, 85});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().io_kind(), IoKind::InvalidInput);
}

TEST_F(ImageToolTest, RawPreviewComesFromExiftool) {
  // A preview without metadata is kept byte for byte.
  auto clean = encode_picture({std::vector<std::uint8_t>(32 * 24 * 3, 90), 32, 24, 3, SampleDepth::U8},
                              EncodeFormat::Jpeg, 80);
  ASSERT_TRUE(clean) << clean.error();
  zorv::testing::write_file(dir_ / "preview.jpg", *clean);
  zorv::testing::write_file(dir_ / "shot.nef", "raw");
  auto fake = dir_ / "exiftool";
  // printf repeats its format for each argument, so args gets one argument per line; the script
  // then sends the preview to standard output, where the tool picks it up.
  script(fake, "printf '%s\\n' \"$@\" > '" + (dir_ / "args").string() + "'; cat '" + (dir_ / "preview.jpg").string() + "'");
  auto tool = make_vips_image_tool({fake.string(), 10s});
  auto r = tool->raw_preview(dir_ / "shot.nef", dir_ / "shot.nef.jpg");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Equal bytes rule out a decode and re-encode on the way, which would lose quality for no gain.
  EXPECT_EQ(zorv::testing::read_file(dir_ / "shot.nef.jpg"), zorv::testing::read_file(dir_ / "preview.jpg"));
  // The whole argument list is compared, so adding, dropping or reordering an exiftool option
  // means changing this line too.
  EXPECT_EQ(zorv::testing::read_file(dir_ / "args"), "-b\n-PreviewImage\n" + (dir_ / "shot.nef").string() + "\n");
}

TEST_F(ImageToolTest, RawPreviewFailures) {
  zorv::testing::write_file(dir_ / "shot.cr2", "raw");
  // Exits with success but prints nothing, so a zero exit status alone must not count as a
  // preview.
  script(dir_ / "empty", "exit 0");
  // The text goes to standard error, and the case below expects to find it in the returned error
  // message.
  script(dir_ / "failing", "echo 'Error: File format error' >&2; exit 1");
  script(dir_ / "hanging", "sleep 30");
  script(dir_ / "garbage", "printf 'not a picture'");
  struct Case {
    std::string program;
    IoKind kind;
    const char* text;
  } cases[] = {
      {(dir_ / "empty").string(), IoKind::InvalidData, "no embedded preview"},
      {(dir_ / "failing").string(), IoKind::Other, "File format error"},
      {(dir_ / "garbage").string(), IoKind::InvalidData, "unreadable embedded preview"},
      {(dir_ / "hanging").string(), IoKind::TimedOut, "timed out"},
      {"zorv-no-such-exiftool", IoKind::Unsupported, "not available"},
      {(dir_ / "missing" / "exiftool").string(), IoKind::Unsupported, "not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // The 300 ms limit is what ends the script that sleeps for 30 seconds; the other scripts
    // finish by themselves.
    auto tool = make_vips_image_tool({c.program, 300ms});
    auto r = tool->raw_preview(dir_ / "shot.cr2", dir_ / "out.jpg");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().io_kind(), c.kind) << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    EXPECT_FALSE(fs::exists(dir_ / "out.jpg"));
  }
  // Runs after all the cases, so it also covers temporary files of the program that timed out. The
  // search covers the full path, so the test directory's own path must not contain .tmp either.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << "left behind: " << e.path();
  }
}

TEST_F(ImageToolTest, RealExiftoolWithoutAPreviewFails) {
  if (!fs::exists("/usr/bin/exiftool")) GTEST_SKIP() << "exiftool is not installed";
  ASSERT_TRUE(put(dir_ / "plain.jpg", FixtureFormat::Jpeg, {64, 48}));
  auto r = tool_->raw_preview(dir_ / "plain.jpg", dir_ / "out.jpg");
  ASSERT_FALSE(r.has_value());
  // The same error kind as for the empty script in the test above, here confirmed with the real
  // program's answer for an image without a preview.
  EXPECT_EQ(r.error().io_kind(), IoKind::InvalidData) << r.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "out.jpg"));
}

TEST_F(ImageToolTest, ConcurrentUseFromSeveralThreads) {
  ASSERT_TRUE(put(dir_ / "src.jpg", FixtureFormat::Jpeg, {800, 600}));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value because the loop changes it while threads run; everything
    // else is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, i] {
      auto out = dir_ / ("t" + std::to_string(i));
      // Odd threads convert and even ones resize to 100, 102 and 104, so both operations run at
      // once on the same tool and the same source file.
      bool good = i % 2 ? tool_->to_png(dir_ / "src.jpg", out).has_value()
                        : tool_->resize(dir_ / "src.jpg", out, {100 + static_cast<std::uint32_t>(i), OutputFormat::Jpeg, 80}).has_value();
      if (good) ++ok;
    });
  }
  // Every thread must be joined before the count is read and before the fixture removes the
  // directory they write to.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
}

TEST(FakeImageTool, ContractHoldsForEveryMode) {
  TempDir dir;
  FakeImageTool fake;
  using Mode = FakeImageTool::Mode;
  struct Case {
    Mode mode;
    bool ok;
    bool file;
  } cases[] = {
      {Mode::Succeed, true, true},
      {Mode::Fail, false, false},
      {Mode::SucceedWithoutOutput, false, false},  // "success" without a file is a failure
  };
  int i = 0;
  for (const auto& c : cases) {
    fake.set_mode(c.mode);
    auto out = dir / ("o" + std::to_string(i++));
    // No src file is ever created, so the fake must give its answer without reading the source.
    auto r = fake.resize(dir / "src", out, {100, OutputFormat::Jpeg, 85});
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(fs::exists(out), c.file);
  }
  // One resize for each of the three modes: calls that fail are counted too.
  EXPECT_EQ(fake.call_count(FakeImageTool::Op::Resize), 3u);
  EXPECT_EQ(fake.calls().back().resize->max_side, 100u);

  fake.set_mode(Mode::Hang);
  // The outer optional tells whether the call has returned, the inner expected how it ended.
  std::optional<std::expected<void, AppError>> hung;
  std::thread t([&] { hung = fake.to_png(dir / "src", dir / "h.png"); });
  // Three resizes came before, so the fourth recorded call is the to_png in the thread. Waiting
  // for it makes sure the call has begun before the next line checks that it hasn't returned.
  ASSERT_TRUE(fake.wait_for_calls(4));
  EXPECT_FALSE(hung.has_value());
  // Must come before the join, which would otherwise wait forever for the blocked call.
  fake.release();
  t.join();
  ASSERT_TRUE(hung.has_value());
  // A released call ends in an error, not a late success.
  EXPECT_FALSE(hung->has_value());
}

}  // namespace
}  // namespace zorv::image_tool
