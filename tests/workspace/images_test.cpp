/*
 * Drives the intake of images, media files and camera RAW files in a temporary workspace and
 * checks where each one lands, under which name and with which bytes. Most tests use a fake image
 * tool with settable mode and output and a call log, so a converted file can be told from a copied
 * one. An upload hook records scope and stored path for each finished intake, and tests compare
 * that list with the disk. Conversions go through a cache folder with temporary and final entries,
 * which image intake must leave empty. The last fixture converts fixture images with the real
 * tool.
 */
#include "workspace/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "workspace/paths.hpp"
#include "workspace_test_util.hpp"

namespace zorv::workspace {
namespace {

using test::get;
using test::put;
using zorv::testing::FakeImageTool;
using zorv::testing::FixtureFormat;

class ImagesTest : public test::WorkspaceTest {
 protected:
  ImagesTest() {
    // The hook captures this and appends, so uploads_ holds intakes in call order and back() is
    // the newest one. Each test gets its own fixture object and so starts with an empty list.
    set_upload_spawner([this](std::string_view scope, const fs::path& stored) {
      uploads_.emplace_back(std::string(scope), stored);
    });
  }

  // This is the legacy layout, root/p1. It holds only while root/projects/p1 does not exist; a
  // test that creates that folder has to build its own paths.
  fs::path images() const { return root() / "p1" / "images"; }
  std::size_t cache_entries() const {
    // A cache folder that does not exist sets ec and the count stays 0, so a test need not care
    // whether the folder was ever made.
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(conversion_cache_dir(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
  std::vector<std::pair<std::string, fs::path>> uploads_;
};

TEST_F(ImagesTest, StoredNames) {
  const std::string jpeg = "\xff\xd8\xff\xe0 jpeg bytes";
  // The explicit length 4 keeps the leading NUL bytes, which a plain literal would lose.
  // "ftypheic" then starts at offset 4, so the prefix takes 12 bytes in all.
  const std::string heic = std::string("\0\0\0\x18", 4) + "ftypheic" + "rest of it";
  struct Case {
    std::string name;
    std::string bytes;
    std::string stored;
    bool converted;
  };
  // The rows share one workspace, so their order matters: the second Photo.JPG meets the first
  // one's file and becomes "Photo (2).jpg". IMG_1.jpg shows that the bytes outrank the extension,
  // while the row of 11 bytes is too short for the 12-byte HEIC prefix and keeps its name. The
  // stem "cover" is matched in any case, but "render_" only in lower case, so Render_01 gets no
  // "(upload)".
  const Case cases[] = {
      {"Photo.JPG", jpeg, "Photo.jpg", false},
      {"Photo.JPG", jpeg, "Photo (2).jpg", false},
      {"IMG_1.jpg", heic, "IMG_1.png", true},
      {"x.jpg", "eleven byte", "x.jpg", false},
      {"scan.tiff", "II*\0tiff", "scan.png", true},
      {"noext", "bytes", "noext.png", true},
      {"COVER.png", "png", "COVER (upload).png", false},
      {"render_01.webp", "webp", "render_01 (upload).webp", false},
      {"render_.gif", "gif", "render_ (upload).gif", false},
      {"Render_01.webp", "webp", "Render_01.webp", false},
      {"covers.png", "png", "covers.png", false},
      {"a.b.JPEG", "jpeg", "a.b.jpeg", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool's log keeps growing over the rows, so each row compares the difference from this
    // count.
    const std::size_t before = tool().call_count(FakeImageTool::Op::ToPng);
    auto stored = save_image("p1", c.name, c.bytes);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, (images() / c.stored).string());
    EXPECT_EQ(get(*stored), c.converted ? FakeImageTool::tiny_png() : c.bytes);
    EXPECT_EQ(tool().call_count(FakeImageTool::Op::ToPng) - before, c.converted ? 1u : 0u);
    // back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(uploads_.empty());
    EXPECT_EQ(uploads_.back(), std::make_pair(std::string("p1"), fs::path(*stored)));
  }
  // The used PNGs do not stay in the conversion cache.
  EXPECT_EQ(cache_entries(), 0u);
}

TEST_F(ImagesTest, ScopeFoldersAndPlanner) {
  // The client's folder has to exist beforehand, as there is no registry entry here to vouch for
  // c1 and the lookup would end in a 404.
  fs::create_directories(root() / "clients" / "c1");
  EXPECT_EQ(*save_image("home", "a.png", "x"), (root() / "home" / "images" / "a.png").string());
  EXPECT_EQ(*save_image("client:c1", "a.png", "x"), (root() / "clients" / "c1" / "chat-images" / "a.png").string());
  // Only save_image sorts a "planner-" name into the planner subfolder. The same name given to
  // save_media_file_from_path below stays directly in images.
  EXPECT_EQ(*save_image("p1", "planner-week3.png", "x"), (images() / "planner" / "planner-week3.png").string());

  put(root() / "src" / "planner-week3.png", "media");
  EXPECT_EQ(*save_media_file_from_path("p1", root() / "src" / "planner-week3.png", "planner-week3.png"),
            (images() / "planner-week3.png").string());
  // The stored name comes from the last argument, not from the source path. A name without an
  // extension is kept here, whereas save_image turns "noext" into "noext.png".
  EXPECT_EQ(*save_media_file_from_path("p1", root() / "src" / "planner-week3.png", "notes"), (images() / "notes").string());
  EXPECT_EQ(*save_media_file_from_path("p1", root() / "src" / "planner-week3.png", ".env"), (images() / ".env").string());
  EXPECT_EQ(*save_media_file_from_path("p1", root() / "src" / "planner-week3.png", "Clip.MOV"), (images() / "Clip.mov").string());
  EXPECT_EQ(get(images() / "Clip.mov"), "media");
  // Three save_image calls and four media copies make seven uploads.
  EXPECT_EQ(uploads_.size(), 7u);
}

TEST_F(ImagesTest, BadNamesTouchNothing) {
  fs::create_directories(root() / "src");
  put(root() / "src" / "f", "x");
  // Two rows have a bad scope and four a bad name. All three intake functions must refuse each row
  // with an "io" error, the empty name included.
  for (auto [scope, name] : std::vector<std::pair<std::string, std::string>>{
           {"../p", "a.png"}, {"p1", "../a.png"}, {"p1", "a/b.png"}, {"p/1", "a.png"}, {"p1", ".."}, {"p1", ""}}) {
    SCOPED_TRACE(scope + " " + name);
    EXPECT_STREQ(save_image(scope, name, "x").error().kind(), "io");
    EXPECT_STREQ(save_media_file_from_path(scope, root() / "src" / "f", name).error().kind(), "io");
    EXPECT_STREQ(save_raw_from_path(scope, root() / "src" / "f", name).error().kind(), "io");
  }
  EXPECT_FALSE(save_image_in(root() / "dest", "../escape.png", "x"));
  // In four rows the scope p1 itself is fine, so its absence shows that the file name is checked
  // before any folder is made.
  EXPECT_FALSE(fs::exists(root() / "p1"));
  EXPECT_FALSE(fs::exists(root() / "dest"));
  EXPECT_FALSE(fs::exists(root() / "escape.png"));
  EXPECT_TRUE(uploads_.empty());
  // A deleted client keeps its error.
  EXPECT_EQ(save_image("client:gone", "a.png", "x").error().message(), "request rejected (404): Client gone not found");
}

// Each way the tool can fail to convert: the intake fails naming the file and leaves nothing.
TEST_F(ImagesTest, FailedConversionLeavesNothing) {
  // Fail reports an error, while SucceedWithoutOutput claims success but writes no file. Both must
  // give the same message, so the tool's own verdict is not enough: the output has to be there.
  for (auto mode : {FakeImageTool::Mode::Fail, FakeImageTool::Mode::SucceedWithoutOutput}) {
    tool().set_mode(mode);
    auto r = save_image("p1", "scan.tiff", "II*\0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "\"scan.tiff\" is in a format AI engines can't read (like AVIF or HEIC) and couldn't be converted. "
              "Re-save it as PNG or JPEG and attach it again.");
    // is_empty gives no true result for a missing folder, so the images folder is expected to
    // exist by now, with nothing in it.
    EXPECT_TRUE(fs::is_empty(images()));
    EXPECT_EQ(cache_entries(), 0u);
  }
  EXPECT_TRUE(uploads_.empty());
}

TEST_F(ImagesTest, HangingToolBlocksUntilItGivesUp) {
  tool().set_mode(FakeImageTool::Mode::Hang);
  // The outer optional tells "not returned yet" from "returned an error", which the expected alone
  // could not show.
  std::optional<std::expected<std::string, AppError>> result;
  std::thread t([&] { result = save_image("p1", "a.heic", "x"); });
  // Once the call is logged the worker sits inside the tool, so an empty result now means that
  // save_image is really waiting for it.
  ASSERT_TRUE(tool().wait_for_calls(1));
  EXPECT_FALSE(result.has_value());
  tool().release();
  // The join has to come before the next read of result, because the worker assigns it without a
  // lock.
  t.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_STREQ(result->error().kind(), "config");
  EXPECT_TRUE(fs::is_empty(images()));
  EXPECT_EQ(cache_entries(), 0u);
}

TEST_F(ImagesTest, RawIntakeAndPreview) {
  put(root() / "src" / "IMG.CR2", "raw bytes");
  tool().set_output("preview jpeg");
  const fs::path project = root() / "projects" / "p1";
  // Making this folder selects the current layout, so both the RAW file and its preview are
  // expected below projects/p1.
  fs::create_directories(project);
  auto first = save_raw_from_path("p1", root() / "src" / "IMG.CR2", "IMG.CR2");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, (project / "images" / "IMG.CR2").string());
  // The preview's name is the whole stored name plus ".jpg", so IMG.CR2 gives IMG.CR2.jpg.
  EXPECT_EQ(get(project / ".raw-previews" / "IMG.CR2.jpg"), "preview jpeg");

  // A collision keeps its counter in the preview's name.
  auto second = save_raw_from_path("p1", root() / "src" / "IMG.CR2", "IMG.CR2");
  EXPECT_EQ(*second, (project / "images" / "IMG (2).CR2").string());
  EXPECT_EQ(get(project / ".raw-previews" / "IMG (2).CR2.jpg"), "preview jpeg");

  // No preview: the RAW file is stored and uploaded all the same.
  tool().set_mode(FakeImageTool::Mode::Fail);
  auto third = save_raw_from_path("p1", root() / "src" / "IMG.CR2", "IMG.CR2");
  ASSERT_TRUE(third);
  EXPECT_EQ(get(*third), "raw bytes");
  EXPECT_FALSE(fs::exists(project / ".raw-previews" / "IMG (3).CR2.jpg"));
  EXPECT_EQ(uploads_.size(), 3u);
  EXPECT_EQ(uploads_.back().second, fs::path(*third));

  // A legacy project folder holds its own previews.
  fs::create_directories(root() / "p2");
  // The previous step left the tool failing, and without this reset no preview could appear for
  // p2.
  tool().set_mode(FakeImageTool::Mode::Succeed);
  ASSERT_TRUE(save_raw_from_path("p2", root() / "src" / "IMG.CR2", "IMG.CR2"));
  EXPECT_TRUE(fs::exists(root() / "p2" / ".raw-previews" / "IMG.CR2.jpg"));

  // Scopes other than projects get no preview and no project folder.
  const std::size_t calls = tool().call_count(FakeImageTool::Op::RawPreview);
  ASSERT_TRUE(save_raw_from_path("home", root() / "src" / "IMG.CR2", "IMG.CR2"));
  EXPECT_EQ(tool().call_count(FakeImageTool::Op::RawPreview), calls);
  EXPECT_FALSE(fs::exists(root() / "projects" / "home"));
}

TEST_F(ImagesTest, TranscodeIsCachedPerSourceVersion) {
  const fs::path src = root() / "in" / "pic.heic";
  put(src, "heic");
  auto a = transcode_to_png_as(src, "pic.heic");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->parent_path(), conversion_cache_dir());
  // A 16-character key plus ".png", four characters.
  EXPECT_EQ(a->filename().string().size(), 16u + 4u);
  EXPECT_EQ(*transcode_to_png_as(src, "pic.heic"), *a);
  EXPECT_EQ(tool().call_count(FakeImageTool::Op::ToPng), 1u);

  // Touching the source makes a new entry.
  fs::last_write_time(src, fs::last_write_time(src) + std::chrono::seconds(5));
  auto b = transcode_to_png_as(src, "pic.heic");
  ASSERT_TRUE(b);
  EXPECT_NE(*b, *a);
  EXPECT_EQ(tool().call_count(FakeImageTool::Op::ToPng), 2u);

  // The tool writes to a temporary entry, never to the final one.
  const auto calls = tool().calls();
  EXPECT_NE(calls.back().out.string().find(".tmp.png"), std::string::npos);

  auto missing = transcode_to_png_as(root() / "in" / "gone.heic", "gone.heic");
  ASSERT_FALSE(missing);
  // A missing source is reported as a NotFound io error, not as a failed conversion.
  EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);
}

TEST_F(ImagesTest, CacheSlotNamesAndPruning) {
  const fs::path src = root() / "in" / "pic.png";
  put(src, "png");
  auto slot = conversion_cache_slot(src, "shrink", "jpg");
  ASSERT_TRUE(slot);
  const std::string fin = slot->final_entry.filename().string();
  const std::string tmp = slot->temp_entry.filename().string();
  ASSERT_EQ(fin.size(), 20u);
  EXPECT_EQ(fin.substr(16), ".jpg");
  EXPECT_EQ(fin.substr(0, 16).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(tmp.substr(0, 17), fin.substr(0, 17));
  // The temporary name repeats the key and dot (positions 0 to 16), then has eight more characters
  // (17 to 24), and its ending starts at 25.
  EXPECT_EQ(tmp.substr(25), ".tmp.jpg");
  // The same source with another operation and extension gets another key. Comparing stems keeps
  // the extension itself from deciding the result.
  EXPECT_NE(conversion_cache_slot(src, "png", "png")->final_entry.stem(), slot->final_entry.stem());

  const auto now = std::chrono::system_clock::now();
  // The clock is frozen at the same now that the ages are counted from, so the file one second
  // over the limit cannot drift during the test.
  auto clock = std::make_shared<FakeClock>(SystemTime(now.time_since_epoch()));
  auto previous = set_clock(clock);
  const fs::path dir = conversion_cache_dir();
  auto age = [&](const fs::path& p, std::chrono::seconds a) {
    const auto when = std::chrono::duration_cast<std::chrono::seconds>((now - a).time_since_epoch());
    // UTIME_OMIT leaves the access time alone; only the modification time is set, cut to whole
    // seconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(when.count()), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
  };
  put(dir / "old.png", "x");
  age(dir / "old.png", std::chrono::seconds(kDerivedMaxAgeSeconds + 1));
  put(dir / "young.png", "x");
  age(dir / "young.png", std::chrono::hours(24 * 29));
  put(dir / "sub" / "keep", "x");
  age(dir / "sub" / "keep", std::chrono::hours(24 * 40));
  // The folder is aged last, because creating "keep" inside it set its modification time to the
  // present.
  age(dir / "sub", std::chrono::hours(24 * 40));
  // Asking for a slot is what triggers the pruning; the slot itself is not used.
  ASSERT_TRUE(conversion_cache_slot(src, "png", "png"));
  set_clock(previous);
  EXPECT_FALSE(fs::exists(dir / "old.png"));
  EXPECT_TRUE(fs::exists(dir / "young.png"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "keep"));  // folders are never pruned
}

TEST_F(ImagesTest, ResizeAndPreviewFollowTheToolContract) {
  put(root() / "a.png", "x");
  EXPECT_TRUE(resize_jpeg_file(root() / "a.png", root() / "b.jpg", 320, 82));
  const auto call = tool().calls().back();
  ASSERT_TRUE(call.resize);
  EXPECT_EQ(call.resize->max_side, 320u);
  EXPECT_EQ(call.resize->quality, 82);
  // The source is a .png, yet the tool is asked for JPEG output.
  EXPECT_EQ(call.resize->format, image_tool::OutputFormat::Jpeg);
  for (auto mode : {FakeImageTool::Mode::Fail, FakeImageTool::Mode::SucceedWithoutOutput}) {
    tool().set_mode(mode);
    EXPECT_FALSE(resize_jpeg_file(root() / "a.png", root() / "c.jpg", 320, 82));
    EXPECT_FALSE(extract_raw_preview(root() / "a.png", root() / "c.jpg"));
  }
}

TEST(IntakeNames, Rules) {
  // A leading dot (".env") or a trailing one ("a.") does not start an extension. Lowercasing
  // reaches beyond ASCII, as the accented letter shows, and touches only the extension: "CoVeR"
  // keeps its case.
  const std::pair<std::string, std::string> cases[] = {
      {"Photo.JPG", "Photo.jpg"}, {"cover.PNG", "cover (upload).png"}, {"CoVeR", "CoVeR (upload)"},
      {"render_", "render_ (upload)"}, {"render", "render"}, {".env", ".env"}, {"a.", "a."},
      {"x.T\u00c9X", "x.t\u00e9x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(intake_file_name(in), out) << in;
  // Only the last path component counts, so the dot in the folder name b.d gives no extension.
  EXPECT_EQ(ext_lower("/a/b/c.WebP"), "webp");
  EXPECT_EQ(ext_lower("/a/b.d/c"), std::nullopt);
  EXPECT_EQ(ext_lower(".hidden"), std::nullopt);
}

// The real image tool: web-ready fixtures stay byte for byte, others become PNG.
class ImagesVipsTest : public test::WorkspaceTest {
 protected:
  // Null replaces the fake with the real tool.
  ImagesVipsTest() { set_image_tool(nullptr); }
};

TEST_F(ImagesVipsTest, RealFormats) {
  struct Case {
    FixtureFormat format;
    std::string name;
    std::string stored;
    bool same_bytes;
  };
  // b.jpeg keeps its spelling, since only the case of an extension is changed. The HEIC bytes
  // named f.jpg must still be converted.
  const Case cases[] = {
      {FixtureFormat::Png, "a.png", "a.png", true},   {FixtureFormat::Jpeg, "b.jpeg", "b.jpeg", true},
      {FixtureFormat::Webp, "c.webp", "c.webp", true}, {FixtureFormat::Gif, "d.gif", "d.gif", true},
      {FixtureFormat::Tiff, "e.tif", "e.png", false},  {FixtureFormat::Heic, "f.jpg", "f.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = zorv::testing::make_image(c.format, {64, 48});
    if (!bytes) continue;  // this libvips cannot write the format
    auto stored = save_image("p1", c.name, *bytes);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(fs::path(*stored).filename(), c.stored);
    if (c.same_bytes) {
      EXPECT_EQ(get(*stored), *bytes);
    } else {
      // The exact bytes of an encoded PNG are not fixed, so the result is decoded and judged by
      // its loader and its width of 64.
      auto decoded = zorv::testing::decode(*stored);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->loader, "pngload");
      EXPECT_EQ(decoded->width, 64);
    }
  }
  auto garbage = save_image("p1", "g.heic", "not an image");
  ASSERT_FALSE(garbage);
  EXPECT_STREQ(garbage.error().kind(), "config");
}

}  // namespace
}  // namespace zorv::workspace
