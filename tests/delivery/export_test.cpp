// The delivery export over a project's images folder: passthrough copies, raw files, videos and
// proxies, re-encoded images checked with Python's imaging library, missing originals, Content
// Credentials, undecodable files, the decode bound and exclusive output creation.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/delivery_export.hpp"
#include "delivery/names.hpp"
#include "platform/image_tool.hpp"
#include "platform/process.hpp"
#include "store/fsutil.hpp"
#include "store/temp_intents.hpp"
#include "support/crash_harness.hpp"
#include "support/image_fixtures.hpp"
#include "support/python_oracle.hpp"
#include "support/scoped_var.hpp"
#include "support/temp_root.hpp"
#include "video/derivatives.hpp"
#include "workspace/paths.hpp"

namespace zorv::delivery {
namespace {

namespace fs = std::filesystem;
namespace tst = zorv::testing;

const std::string kCredUuid("\x63\x32\x70\x61\x00\x11\x00\x10\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);

// RGBA pixels encoded by the image tool, so tests know every source pixel.
std::string encode_rgba(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba,
                        image_tool::EncodeFormat format = image_tool::EncodeFormat::Png, int quality = 90) {
  image_tool::Picture p;
  p.width = w;
  p.height = h;
  p.bands = 4;
  p.samples = rgba;
  auto bytes = image_tool::encode_picture(p, format, quality);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  return bytes ? *bytes : std::string();
}

std::vector<std::uint8_t> pattern_rgba(std::uint32_t w, std::uint32_t h, bool vary_alpha) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(y * 5 + x * 3);
      p[2] = static_cast<std::uint8_t>((x ^ y) * 11);
      p[3] = vary_alpha ? static_cast<std::uint8_t>(1 + (x * 13 + y * 17) % 255) : 255;
    }
  }
  return px;
}

// A JPEG with an APP11 segment holding the manifest-store UUID right after its SOI.
std::string with_credentials(const std::string& jpeg) {
  std::string payload = std::string("JP\0\x01\0\0", 6) + std::string(8, 'j') + kCredUuid;
  std::string seg("\xFF\xEB", 2);
  seg.push_back(static_cast<char>(((payload.size() + 2) >> 8) & 0xff));
  seg.push_back(static_cast<char>((payload.size() + 2) & 0xff));
  return jpeg.substr(0, 2) + seg + payload + jpeg.substr(2);
}

// What Python's imaging library reads from each file: format, mode, width, height.
nlohmann::json pil_facts(const std::vector<fs::path>& files) {
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& f : files) paths.push_back(f.string());
  const std::string out = test::python_oracle(R"(
import json, sys
from PIL import Image
res = []
for p in json.load(sys.stdin):
    im = Image.open(p)
    res.append([im.format, im.mode, im.width, im.height])
print(json.dumps(res))
)", paths.dump());
  return nlohmann::json::parse(out);
}

std::string error_of(const std::function<void()>& f, AppError* copy = nullptr) {
  try {
    f();
  } catch (const AppError& e) {
    if (copy) *copy = e;
    if (const auto* c = e.get<app_error::Client>()) return "client: " + c->text;
    if (const auto* io = e.get<app_error::Io>()) return "io: " + io->text;
    return std::string(e.kind()) + ": " + e.message();
  }
  return "no error";
}

class DeliveryExport : public test::TempRootTest {
 protected:
  void SetUp() override {
    images_ = workspace::workspace_dir_path("p1") / "images";
    fs::create_directories(images_);
    fs::create_directories(dest_.path());
  }
  fs::path put(const std::string& name, const std::string& bytes) {
    tst::write_file(images_ / name, bytes);
    return images_ / name;
  }
  std::vector<fs::path> run(const std::vector<std::string>& names, const DeliveryPreset& preset) {
    return export_delivery("p1", names, preset, dest_.path());
  }
  std::vector<std::string> dest_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dest_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static DeliveryPreset preset(std::string format) {
    DeliveryPreset p;
    p.format = std::move(format);
    return p;
  }

  fs::path images_;
  tst::TempDir dest_;
};

TEST_F(DeliveryExport, PreparationRefusesBeforeAnyFile) {
  put("a.jpg", *tst::make_image(tst::FixtureFormat::Jpeg, {}));
  struct Case {
    std::string project;
    fs::path dest;
    std::string format;
    std::string want;
  };
  const Case cases[] = {
      {"p1", dest_.path() / "gone", "jpeg", "client: That folder doesn't exist anymore."},
      {"p1", images_ / "a.jpg", "jpeg", "client: That folder doesn't exist anymore."},
      {"p1", dest_.path(), "JPEG", "client: Unknown delivery format \"JPEG\""},
      {"p1", dest_.path(), "jpg", "client: Unknown delivery format \"jpg\""},
      {"../p1", dest_.path(), "jpeg", "io: Invalid name: \"../p1\""},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string>& names : {std::vector<std::string>{}, std::vector<std::string>{"a.jpg"}}) {
      EXPECT_EQ(error_of([&] { export_delivery(c.project, names, preset(c.format), c.dest); }), c.want);
    }
  }
  EXPECT_TRUE(export_delivery("p1", {}, preset("png"), dest_.path()).empty());
  EXPECT_EQ(error_of([&] { run({"a.jpg", "../x.jpg"}, preset("png")); }), "io: Invalid name: \"../x.jpg\"");
  EXPECT_EQ(dest_names(), std::vector<std::string>{"a.png"});  // the first was written before the refusal
}

TEST_F(DeliveryExport, CopiesRawVideoAndUnchangedImagesByteForByte) {
  const std::string jpeg = *tst::make_image(tst::FixtureFormat::Jpeg, {.width = 80, .height = 60});
  const std::string png = *tst::make_image(tst::FixtureFormat::Png, {.width = 80, .height = 60});
  const std::string webp = *tst::make_image(tst::FixtureFormat::WebpLossless, {.width = 80, .height = 60});
  put("a.JPEG", jpeg);
  put("b.png", png);
  put("c.webp", webp);
  put("DSC1.NEF", "raw bytes of a camera");
  put("IMG_2.cr3", "more raw bytes");
  put("clip.mov", "a movie");
  put("cred.jpg", with_credentials(jpeg));

  // Raw files ignore size, watermark and format; they keep their extension's letter case.
  DeliveryPreset heavy = preset("png");
  heavy.max_px = 10;
  heavy.watermark_text = "Proof";
  auto raw = run({"DSC1.NEF", "IMG_2.cr3", "clip.mov"}, heavy);
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0], dest_.path() / "DSC1.NEF");
  EXPECT_EQ(tst::read_file(raw[0]), "raw bytes of a camera");
  EXPECT_EQ(raw[1].filename(), "IMG_2.cr3");
  EXPECT_EQ(raw[2].filename(), "clip.mov");
  EXPECT_EQ(tst::read_file(raw[2]), "a movie");

  // Same type, no size asked or within it, a blank watermark: copied, quality plays no part.
  struct Case {
    std::string name;
    std::string format;
    std::optional<std::uint32_t> max_px;
    std::string want_name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a.JPEG", "jpeg", std::nullopt, "a.jpg", jpeg},
      {"b.png", "png", 80, "b.png", png},
      {"c.webp", "webp", 0, "c.webp", webp},
      {"cred.jpg", "jpeg", 500, "cred.jpg", with_credentials(jpeg)},
  };
  for (const auto& c : cases) {
    DeliveryPreset p = preset(c.format);
    p.max_px = c.max_px;
    p.quality = 3;
    p.watermark_text = " \t ";
    auto out = run({c.name}, p);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], dest_.path() / c.want_name);
    EXPECT_EQ(tst::read_file(out[0]), c.bytes) << c.name;
  }
}

// Staged for an archive, what is delivered unchanged shares the original's inode instead of
// being copied; what is re-encoded is a file of its own; names and bytes are those of a plain
// delivery, and a link at the source is copied, never linked.
TEST_F(DeliveryExport, AnArchiveStagingLinksUnchangedFilesAndCopiesTheRest) {
  const std::string jpeg = *tst::make_image(tst::FixtureFormat::Jpeg, {.width = 80, .height = 60});
  const fs::path a = put("a.jpg", jpeg);
  const fs::path raw = put("DSC1.NEF", "raw bytes of a camera");
  put("b.png", *tst::make_image(tst::FixtureFormat::Png, {.width = 80, .height = 60}));
  fs::create_symlink(a, images_ / "via-link.jpg");
  tst::TempDir plain;
  const auto want = export_delivery("p1", {"a.jpg", "DSC1.NEF", "b.png", "via-link.jpg"}, preset("jpeg"), plain.path());
  const auto got = export_delivery_for_archive("p1", {"a.jpg", "DSC1.NEF", "b.png", "via-link.jpg"}, preset("jpeg"),
                                               dest_.path());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].filename(), want[i].filename());
    EXPECT_EQ(tst::read_file(got[i]), tst::read_file(want[i])) << got[i];
  }
  auto inode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  EXPECT_EQ(inode(got[0]), inode(a));
  EXPECT_EQ(inode(got[1]), inode(raw));
  EXPECT_NE(inode(got[2]), inode(images_ / "b.png"));  // re-encoded as JPEG
  EXPECT_NE(inode(got[3]), inode(a));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(got[3])));
  // A name already taken in the staging folder moves on to the next, as a plain delivery does.
  const auto again = export_delivery_for_archive("p1", {"a.jpg"}, preset("jpeg"), dest_.path());
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].filename(), "a (2).jpg");
  EXPECT_EQ(inode(again[0]), inode(a));
}

TEST_F(DeliveryExport, DeliversAVideosProxyAsMp4) {
  const fs::path clip = put("clip.mov", "the original take");
  auto slot = video::cache_dir_and_key(clip.string(), video::kProxyKind, video::kProxyFolder);
  ASSERT_TRUE(slot);
  tst::write_file(slot->dir / (slot->key + ".mp4"), "the proxy");
  put("b.MP4", "no proxy here");
  auto out = run({"clip.mov", "b.MP4"}, preset("jpeg"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].filename(), "clip.mp4");
  EXPECT_EQ(tst::read_file(out[0]), "the proxy");
  EXPECT_EQ(out[1].filename(), "b.MP4");
  EXPECT_EQ(tst::read_file(out[1]), "no proxy here");
}

TEST_F(DeliveryExport, ReencodesImagesInThePresetsFormatAndSize) {
  put("big.jpg", *tst::make_image(tst::FixtureFormat::Jpeg, {.width = 300, .height = 200}));
  put("alpha.png", *tst::make_image(tst::FixtureFormat::Png, {.width = 120, .height = 90, .alpha = true}));
  put("anim.gif", *tst::make_image(tst::FixtureFormat::Gif, {.width = 50, .height = 40}));
  put("t.tiff", *tst::make_image(tst::FixtureFormat::Tiff, {.width = 33, .height = 77}));
  struct Case {
    std::string name;
    std::string format;
    std::optional<std::uint32_t> max_px;
    std::string want_name;
    nlohmann::json facts;  // format, mode, width, height
  };
  const Case cases[] = {
      {"big.jpg", "png", 300, "big.png", {"PNG", "RGBA", 300, 200}},   // equal to max_px: not scaled
      // One below: scaled. An opaque image's alpha band is all 255, which WebP stores as no alpha.
      {"big.jpg", "webp", 299, "big.webp", {"WEBP", "RGB", 299, 199}},
      {"big.jpg", "jpeg", 30, "big.jpg", {"JPEG", "RGB", 30, 20}},
      {"big.jpg", "jpeg", 1, "big (2).jpg", {"JPEG", "RGB", 1, 1}},
      {"alpha.png", "jpeg", std::nullopt, "alpha.jpg", {"JPEG", "RGB", 120, 90}},
      {"alpha.png", "webp", 60, "alpha.webp", {"WEBP", "RGBA", 60, 45}},
      {"anim.gif", "png", std::nullopt, "anim.png", {"PNG", "RGBA", 50, 40}},
      {"t.tiff", "jpeg", 7, "t.jpg", {"JPEG", "RGB", 3, 7}},
  };
  std::vector<fs::path> files;
  nlohmann::json want = nlohmann::json::array();
  for (const auto& c : cases) {
    DeliveryPreset p = preset(c.format);
    p.max_px = c.max_px;
    auto out = run({c.name}, p);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].filename(), c.want_name);
    files.push_back(out[0]);
    want.push_back(c.facts);
  }
  EXPECT_EQ(pil_facts(files), want);
}

TEST_F(DeliveryExport, JpegQualityIsClampedAndAlphaDroppedWithoutCompositing) {
  // Fully transparent red: composited onto white it would come out white, onto black black.
  std::vector<std::uint8_t> px(64 * 64 * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) px[i] = 200, px[i + 1] = 10, px[i + 2] = 10, px[i + 3] = 0;
  put("clear.png", encode_rgba(64, 64, px));
  std::map<int, std::string> by_quality;
  for (int q : {0, 1, 100, 255}) {
    DeliveryPreset p = preset("jpeg");
    p.quality = static_cast<std::uint8_t>(q);
    p.rename_pattern = "q" + std::to_string(q);
    auto out = run({"clear.png"}, p);
    ASSERT_EQ(out.size(), 1u);
    by_quality[q] = tst::read_file(out[0]);
  }
  EXPECT_EQ(by_quality[0], by_quality[1]);
  EXPECT_EQ(by_quality[255], by_quality[100]);
  EXPECT_NE(by_quality[1], by_quality[100]);
  auto pixel = tst::pixel_at(dest_.path() / "q100_001.jpg", 10, 10);
  ASSERT_TRUE(pixel);
  ASSERT_EQ(pixel->size(), 3u);
  EXPECT_NEAR((*pixel)[0], 200, 6);
  EXPECT_NEAR((*pixel)[1], 10, 6);
  EXPECT_NEAR((*pixel)[2], 10, 6);
}

TEST_F(DeliveryExport, LosslessWebpKeepsEveryRgbaPixel) {
  const auto px = pattern_rgba(97, 61, true);
  put("src.png", encode_rgba(97, 61, px));
  auto out = run({"src.png"}, preset("webp"));
  ASSERT_EQ(out.size(), 1u);
  const std::string got = test::python_oracle(R"(
import sys
from PIL import Image
im = Image.open(sys.stdin.read().strip())
print(im.format, im.mode, im.width, im.height, im.tobytes().hex())
)", out[0].string());
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (std::uint8_t b : px) hex += {digits[b >> 4], digits[b & 15]};
  EXPECT_EQ(got, "WEBP RGBA 97 61 " + hex + "\n");
}

TEST_F(DeliveryExport, NamesFollowThePatternDateAndIndex) {
  const std::string jpeg = *tst::make_image(tst::FixtureFormat::Jpeg, {.width = 16, .height = 16});
  put("IMG_1.jpg", jpeg);
  put("a{project}{date}.jpg", jpeg);
  put("x.jpg", jpeg);
  put("x.png", *tst::make_image(tst::FixtureFormat::Png, {.width = 16, .height = 16}));
  {
    // Far east of UTC: the local date differs from UTC's for 14 hours of every day.
    test::ScopedVar tz("TZ", "Etc/GMT-14");
    ::tzset();
    const std::time_t now = std::time(nullptr) + 14 * 3600;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    DeliveryPreset p = preset("jpeg");
    p.rename_pattern = "{date}_{name}";
    p.project_label = "Acme";
    auto out = run({"IMG_1.jpg", "a{project}{date}.jpg"}, p);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].filename(), std::string(date) + "_IMG_1_001.jpg");
    // The stem's own placeholders are replaced too: {name} first, then {project}, then {date}.
    EXPECT_EQ(out[1].filename(), std::string(date) + "_aAcme" + date + "_002.jpg");
  }
  ::tzset();

  // A blank pattern keeps the stem; two files of one stem get the free-path suffix.
  auto same = run({"x.jpg", "x.png"}, preset("jpeg"));
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[0].filename(), "x.jpg");
  EXPECT_EQ(same[1].filename(), "x (2).jpg");

  // A name the pattern makes unportable is refused, not rewritten.
  DeliveryPreset slash = preset("jpeg");
  slash.rename_pattern = "a/b";
  AppError e = AppError::config("");
  EXPECT_EQ(error_of([&] { run({"x.jpg"}, slash); }, &e), std::string("client: ") + std::string(kNotPortableText));
  // A pad longer than a file name may be ends the export with the file system's refusal.
  DeliveryPreset wide = preset("jpeg");
  wide.rename_pattern = std::string(300, '#');
  const std::string err = error_of([&] { run({"x.jpg"}, wide); });
  EXPECT_EQ(err.substr(0, 4), "io: ") << err;
}

TEST_F(DeliveryExport, MissingOriginalsAreNamedAfterTheOthersAreWritten) {
  const std::string jpeg = *tst::make_image(tst::FixtureFormat::Jpeg, {.width = 16, .height = 16});
  put("a.jpg", jpeg);
  put("c.jpg", jpeg);
  fs::create_directories(images_ / "dir.jpg");  // not a regular file: missing too
  DeliveryPreset p = preset("jpeg");
  p.rename_pattern = "S-##";
  AppError e = AppError::config("");
  EXPECT_EQ(error_of([&] { run({"a.jpg", "b.jpg", "c.jpg"}, p); }, &e),
            "client: 1 file isn't on this Mac yet (download the original first): b.jpg");
  EXPECT_EQ(e.get<app_error::Client>()->status, 400);
  EXPECT_EQ(dest_names(), (std::vector<std::string>{"S-01.jpg", "S-02.jpg"}));
  EXPECT_EQ(error_of([&] { run({"b.jpg", "a.jpg", "dir.jpg"}, p); }),
            "client: 2 files aren't on this Mac yet (download originals first): b.jpg, dir.jpg");
  EXPECT_EQ(dest_names(), (std::vector<std::string>{"S-01 (2).jpg", "S-01.jpg", "S-02.jpg"}));
}

TEST_F(DeliveryExport, CredentialsBlockReencodingButNotTheFilesBefore) {
  const std::string jpeg = *tst::make_image(tst::FixtureFormat::Jpeg, {.width = 40, .height = 30});
  put("plain.jpg", jpeg);
  put("IMG_7.jpg", with_credentials(jpeg));
  DeliveryPreset p = preset("jpeg");
  p.watermark_text = "Proof";
  AppError e = AppError::config("");
  EXPECT_EQ(error_of([&] { run({"plain.jpg", "IMG_7.jpg"}, p); }, &e),
            "client: \"IMG_7.jpg\" has Content Credentials (C2PA). Export it without resizing, converting, or "
            "watermarking so the credentials stay intact.");
  EXPECT_EQ(dest_names(), std::vector<std::string>{"plain.jpg"});
  EXPECT_EQ(error_of([&] { run({"IMG_7.jpg"}, preset("png")); }).substr(0, 20), "client: \"IMG_7.jpg\" ");
}

TEST_F(DeliveryExport, DecodesHeicThroughTheConverterAndRefusesTheUndecodable) {
  put("junk.png", "this is no image at all");
  put("junk.heic", "nor is this");
  for (const char* name : {"junk.png", "junk.heic"}) {
    AppError e = AppError::io(IoKind::Other, "");
    EXPECT_EQ(error_of([&] { run({name}, preset("jpeg")); }, &e),
              std::string("config: \"") + name +
                  "\" couldn't be decoded for delivery. Re-save it as PNG or JPEG and try again.");
  }
  EXPECT_TRUE(dest_names().empty()) << ::testing::PrintToString(dest_names());

  tst::TempDir work;
  tst::write_file(work / "src.png", encode_rgba(64, 40, pattern_rgba(64, 40, false)));
  auto enc = process::run("heif-enc", process::Options{.args = {"-q", "90", "-o", (work / "shot.heic").string(),
                                                               (work / "src.png").string()}});
  if (!enc || !enc->ok()) GTEST_SKIP() << "heif-enc is needed (scripts/setup installs libheif-examples)";
  fs::copy_file(work / "shot.heic", images_ / "shot.HEIC");
  // A private temporary location, so that the converter's folders can be counted.
  tst::TempDir temp;
  test::ScopedVar tmpdir("TMPDIR", temp.path().string());
  for (const char* format : {"png", "jpeg", "webp"}) {
    DeliveryPreset p = preset(format);
    p.max_px = 32;
    auto out = run({"shot.HEIC"}, p);
    ASSERT_EQ(out.size(), 1u);
    auto facts = pil_facts(out);
    EXPECT_EQ(facts[0][2], 32) << format;
    EXPECT_EQ(facts[0][3], 20) << format;
  }
  // The converter's temporary folders are gone, after a success and after a failure.
  EXPECT_TRUE(fs::is_empty(temp.path()));
  EXPECT_NE(error_of([&] { run({"junk.heic"}, preset("png")); }), "no error");
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// The process's peak resident size (VmHWM) in KiB, 0 when unreadable.
std::uint64_t peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

TEST_F(DeliveryExport, AHugeHeaderIsRefusedBeforeAnyPixelIsDecoded) {
  // A small PNG claiming 100,000 x 100,000 pixels (40 GB decoded), with a tiny valid IDAT.
  std::string png = tst::png_header(100000, 100000);
  put("huge.png", png + std::string("\0\0\0\0IDAT\0\0\0\0\0\0\0\0IEND\xAE\x42\x60\x82", 24));
  put("wide.png", tst::png_header(30001, 10) + std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const std::uint64_t before = peak_kib();
  for (const char* name : {"huge.png", "wide.png"}) {
    DeliveryPreset p = preset("jpeg");
    p.max_px = 100;
    EXPECT_EQ(error_of([&] { run({name}, p); }),
              std::string("config: \"") + name +
                  "\" couldn't be decoded for delivery. Re-save it as PNG or JPEG and try again.");
  }
  // Other threads of the process may give memory back meanwhile, leaving the first reading above
  // every later one: no rise is counted as 0.
  const std::uint64_t after = peak_kib();
  const std::uint64_t rise = after > before ? after - before : 0;
  if (before > 0) EXPECT_LT(rise, 300u * 1024) << "peak rose by " << rise << " KiB";
}

TEST_F(DeliveryExport, ALinkAtTheChosenNameIsLeftAloneAndTheNextNameIsUsed) {
  put("photo.jpg", *tst::make_image(tst::FixtureFormat::Jpeg, {.width = 20, .height = 20}));
  tst::TempDir outside;
  const fs::path target = outside / "planted.jpg";
  // A dangling link: the free-path rule sees nothing there, the exclusive create does.
  fs::create_symlink(target, dest_.path() / "photo.png");
  fs::create_symlink(target, dest_.path() / "photo.jpg");
  for (const char* format : {"png", "jpeg"}) {
    auto out = run({"photo.jpg"}, preset(format));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].filename(), std::string("photo (2).") + (format[0] == 'p' ? "png" : "jpg"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out[0])));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dest_.path() / "photo.png")));
  EXPECT_EQ(fs::read_symlink(dest_.path() / "photo.png"), target);
}

// A crash at any step of a delivery leaves, under every name the user sees, nothing or the whole
// file, and after the next start no partial file: copies of several chunks, one onto a taken name. (Copies only: the child of a crash
// sweep must not start the image library's threads.)
TEST_F(DeliveryExport, ACrashLeavesEveryDeliveredNameWholeOrAbsent) {
  std::string raw(3 * (std::size_t{1} << 20) + 17, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 131) >> 7);
  const std::string movie(std::size_t{1} << 20, 'm');
  put("DSC1.NEF", raw);
  put("clip.mov", movie);
  const std::string taken = "an earlier delivery";
  test::CrashSweep sweep;
  sweep.setup = [&] {
    fs::remove_all(dest_.path());
    fs::create_directories(dest_.path());
    tst::write_file(dest_.path() / "DSC1.NEF", taken);
  };
  sweep.operation = [&] { run({"DSC1.NEF", "clip.mov"}, preset("png")); };
  // What the next start does: the partial files beside the user's go by their intents.
  sweep.recover = [&](const test::CrashPoint&) { (void)fsutil::settle_temp_file_intents(root()); };
  sweep.check = [&](const test::CrashPoint& at) {
    EXPECT_EQ(tst::read_file(dest_.path() / "DSC1.NEF"), taken) << "step " << at.step;
    std::vector<std::string> seen;
    for (const auto& e : fs::directory_iterator(dest_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".")) {
        ADD_FAILURE() << name << " left at step " << at.step;
        continue;
      }
      seen.push_back(name);
      if (name == "DSC1 (2).NEF") EXPECT_EQ(tst::read_file(e.path()).size(), raw.size()) << "step " << at.step;
      if (name == "clip.mov") EXPECT_EQ(tst::read_file(e.path()).size(), movie.size()) << "step " << at.step;
    }
    std::sort(seen.begin(), seen.end());
    if (at.completed) EXPECT_EQ(seen, (std::vector<std::string>{"DSC1 (2).NEF", "DSC1.NEF", "clip.mov"}));
  };
  EXPECT_GT(test::run_crash_sweep(sweep), 8u);
}

}  // namespace
}  // namespace zorv::delivery
