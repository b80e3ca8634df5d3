// The Looks image tool commands through `zorv invoke` on a fresh data root: refusals (unsafe
// names, a missing source before an unknown tool, "Grade", "batch", params null, a link in the
// images folder, a bomb header), nothing written for settings that change nothing, the output
// names and formats (JPEG in JPEG out without alpha or metadata blocks, a 16-bit PNG, a numbered
// variant on a second run), and composite_layers' empty list, slash in a layer name and skipped layers.

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/executable_fixture.hpp"
#include "looks/looks_tools.hpp"
#include "platform/image_tool.hpp"
#include "support/image_fixtures.hpp"
#include "workspace/paths.hpp"

namespace zorv::looks_tools {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Runs the built program through `zorv invoke` and reads back its printed JSON. SetUp leaves one
// picture, a.png, in the images folder of project p1; a test adds more with put(), makes calls
// through tool() or call(), and compares the answer and then the folder. The folder is listed with
// files() before and after, so a test that expects nothing to be written must take its first
// listing once its own fixtures are in place.
class LooksToolCommandsTest : public test::ExecutableTest {
 protected:
  void SetUp() override {
    ExecutableTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it touches the disk.
    if (IsSkipped()) return;
    images = *workspace::chat_images_dir("p1");
    fs::create_directories(images);
    // Later expectations are derived from this 40x30 size and from the alpha channel, so changing
    // either changes the numbers in the tests below.
    put("a.png", image(zorv::testing::FixtureFormat::Png, {.width = 40, .height = 30, .alpha = true}));
  }

  // Uses EXPECT because a fatal assertion can't be used in a function that returns a value. On
  // failure the test is marked failed and goes on with an empty string.
  static std::string image(zorv::testing::FixtureFormat f, const zorv::testing::FixtureSpec& spec) {
    auto bytes = zorv::testing::make_image(f, spec);
    EXPECT_TRUE(bytes);
    return bytes.value_or("");
  }
  // The bytes go out under whatever name is given, so a test can pair a name with content that
  // doesn't match it, as notes.bmp and scan do.
  void put(const std::string& name, const std::string& bytes) const { zorv::testing::write_file(images / name, bytes); }

  // A refused call prints JSON too: `ok` comes from the exit code alone, and the refusal's text is
  // then in value["message"].
  struct Answer {
    bool ok = false;
    Json value;
    std::string text;  // as printed
    std::string err;   // the log lines
  };
  Answer call(const std::string& name, const Json& args) {
    const auto r = zorv({"invoke", name, args.dump()});
    Answer a;
    a.ok = r.exit_code == 0;
    a.text = r.out;
    a.err = r.err;
    // With exceptions turned off, output that isn't JSON gives a discarded value, which the next
    // line reports together with both output streams.
    a.value = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(a.value.is_discarded()) << name << ": " << r.out << r.err;
    return a;
  }
  // Fixes the workspace to p1; a case that needs another workspace goes through call() directly.
  Answer tool(const std::string& source, const std::string& op, const Json& params) {
    return call("run_local_tool", {{"workspaceId", "p1"}, {"source", source}, {"op", op}, {"params", params}});
  }
  // Collects names only, so comparing two listings shows entries added or removed, not changed
  // bytes. A symlink is listed under its own name.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(images)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string stream(const std::string& text) { return "stream interrupted: " + text; }
  // The APPn markers of a JPEG's header segments, up to its first scan.
  static std::vector<int> app_markers(const std::string& jpeg) {
    std::vector<int> out;
    // Skips the two-byte start-of-image marker. From there each turn of the loop needs four bytes:
    // 0xFF, the marker and a two-byte length.
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xFF) {
      const int marker = static_cast<unsigned char>(jpeg[pos + 1]);
      // After the start of scan comes compressed data, which can't be walked by segment lengths.
      if (marker == 0xDA) break;
      if (marker >= 0xE0 && marker <= 0xEF) out.push_back(marker);
      // The length is big-endian and counts its own two bytes but not the marker's two. A length
      // of 00 10 is 16, so the next segment starts 18 bytes on.
      pos += 2 + (std::size_t{static_cast<unsigned char>(jpeg[pos + 2])} << 8 | static_cast<unsigned char>(jpeg[pos + 3]));
    }
    return out;
  }

  fs::path images;
};

TEST_F(LooksToolCommandsTest, RefusalsWriteNothing) {
  testing::TempDir outside;
  // The link's target is a valid copy of a.png, so the refusal can only come from where it lies,
  // not from its content.
  zorv::testing::write_file(outside / "secret.png", zorv::testing::read_file(images / "a.png"));
  ASSERT_EQ(::symlink((outside / "secret.png").c_str(), (images / "link.png").c_str()), 0);
  // Only the header claims the size and no pixel data follows, so the expected message has to come
  // from the declared dimensions.
  put("bomb.png", zorv::testing::png_header(100000, 100000) + std::string(64, '\0'));
  // 8000 a side is within the 16000 limit, but 8000 x 8000 is 64 megapixels, above 40. This case
  // tests the area limit alone, while bomb.png exceeds both.
  put("wide.png", zorv::testing::png_header(8000, 8000) + std::string(64, '\0'));
  put("notes.bmp", "push graphic-context\nimage over 0,0 0,0 'text:/etc/passwd'\n");
  // A small image padded to the file size limit is read; one byte more is not.
  constexpr std::uint64_t kLimit = image_tool::kMaxImageFileBytes;
  for (const auto& [name, size] : {std::pair{"limit.png", kLimit}, {"over.png", kLimit + 1}}) {
    put(name, zorv::testing::read_file(images / "a.png"));
    // Growing a file this way appends zero bytes, so the picture itself stays intact at the front.
    fs::resize_file(images / name, size);
  }
  // Taken after the fixtures and the link are in place, so the comparison at the end sees only
  // what the calls left behind.
  const std::set<std::string> before = files();

  struct Case {
    std::string workspace, source, op;
    Json params;
    std::string message;
  };
  // Where two things are wrong in one case, the expected message fixes which check comes first:
  // missing.png with "Grade" must report the source, and only an existing source gets as far as
  // the unknown tool. The last row has an empty message, which marks the one call that must
  // succeed.
  const Case cases[] = {
      {"../p1", "a.png", "grade", Json::object(), "io: Invalid name: \"../p1\""},
      {"p1", "../p1/images/a.png", "grade", Json::object(), "io: Invalid name: \"../p1/images/a.png\""},
      {"p1", "~a.png", "grade", Json::object(), "io: Invalid name: \"~a.png\""},
      {"p1", "missing.png", "Grade", Json::object(), stream("\"missing.png\" isn't in this project any more")},
      {"p1", "a.png", "Grade", Json::object(), stream("\"Grade\" isn't a tool this version of Zorv can run")},
      {"p1", "a.png", "batch", Json::object(),
       stream("Batch doesn't change the picture \u2014 it hands the ones below it along")},
      {"p1", "a.png", "grade", nullptr,
       stream("Colour grade settings could not be read: invalid type: null, expected struct GradeSpec")},
      {"p1", "link.png", "grade", Json{{"contrast", 5}},
       stream("Couldn't read \"link.png\": image path is outside the app data directories")},
      {"p1", "bomb.png", "grade", Json{{"contrast", 5}},
       stream("Couldn't read \"bomb.png\": the image is 100000x100000 pixels, beyond the 16000 pixels a side and 40 "
              "megapixels allowed")},
      {"p1", "wide.png", "crop", Json{{"w", 5}},
       stream("Couldn't read \"wide.png\": the image is 8000x8000 pixels, beyond the 16000 pixels a side and 40 "
              "megapixels allowed")},
      {"p1", "notes.bmp", "grade", Json{{"contrast", 5}},
       stream("Couldn't read \"notes.bmp\": the image format could not be recognised")},
      {"p1", "over.png", "grade", Json{{"contrast", 5}},
       stream("Couldn't read \"over.png\": the file is 67108865 bytes, more than 67108864 are not read")},
      {"p1", "limit.png", "crop", Json{{"w", 50}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " " + c.op);
    const Answer a =
        call("run_local_tool", {{"workspaceId", c.workspace}, {"source", c.source}, {"op", c.op}, {"params", c.params}});
    if (c.message.empty()) {
      EXPECT_TRUE(a.ok) << a.value;  // the padding after the image's end is not read
      // The successful crop does write a file; it is removed so that the final listing can still
      // equal `before`.
      fs::remove(images / "limit-crop.png");
      continue;
    }
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"], c.message);
  }
  EXPECT_EQ(files(), before);
}

TEST_F(LooksToolCommandsTest, NothingChangedWritesNothing) {
  const std::set<std::string> before = files();
  // Three ways to ask for nothing: no grade settings, a setting given as zero, and a crop whose
  // defaults cover the whole picture.
  for (const auto& [op, params] : std::vector<std::pair<std::string, Json>>{
           {"grade", Json::object()}, {"grade", Json{{"warmth", 0}}}, {"crop", Json::object()}}) {
    const Answer a = tool("a.png", op, params);
    ASSERT_TRUE(a.ok) << a.value;
    // Compares the printed text rather than the parsed value, which also fixes the key order, the
    // lack of spaces and the final newline. The path is pasted in without JSON escaping, so it
    // must hold no character that needs it.
    EXPECT_EQ(a.text, R"({"file_name":"a.png","path":")" + (images / "a.png").string() + R"(","wrote":false})" "\n");
  }
  EXPECT_EQ(files(), before);
}

TEST_F(LooksToolCommandsTest, OutputsFollowTheNameAndASecondRunGetsAVariant) {
  const Answer first = tool("a.png", "grade", {{"brightness", 10}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value["file_name"], "a-grade.png");
  EXPECT_EQ(first.value["path"], (images / "a-grade.png").string());
  EXPECT_TRUE(first.value["wrote"].get<bool>());
  const std::string png = zorv::testing::read_file(images / "a-grade.png");
  // Offset 24 follows the 8-byte signature, 8 bytes of chunk length and type, and 8 of width and
  // height. The two bytes there are the bit depth and the colour type, 6 being RGBA.
  EXPECT_EQ(png.substr(24, 2), std::string("\x08\x06", 2)) << "8-bit RGBA PNG";

  const Answer second = tool("a.png", "grade", {{"brightness", 10}});
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_EQ(second.value["file_name"], "a-grade.png");
  // The second answer repeats the plain file_name, and only `path` tells the variant apart. A
  // caller that needs the new file has to use `path`.
  EXPECT_NE(second.value["path"], first.value["path"]);
  EXPECT_TRUE(fs::exists(second.value["path"].get<std::string>()));

  put("photo.jpg", image(zorv::testing::FixtureFormat::Jpeg, {.width = 40, .height = 30}));
  const Answer jpeg = tool("photo.jpg", "grade", {{"saturation", -40}});
  ASSERT_TRUE(jpeg.ok) << jpeg.value;
  EXPECT_EQ(jpeg.value["file_name"], "photo-grade.jpg");
  const auto decoded = zorv::testing::decode(images / "photo-grade.jpg");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->loader, "jpegload");
  EXPECT_EQ(decoded->bands, 3);
  // No EXIF (APP1) block, nor any other application segment the encoder would add.
  EXPECT_EQ(app_markers(zorv::testing::read_file(images / "photo-grade.jpg")), std::vector<int>{});
  EXPECT_EQ(png.find("eXIf"), std::string::npos);

  // Content decides the decoder: a PNG named "scan" grades into scan-grade.png.
  put("scan", zorv::testing::read_file(images / "a.png"));
  const Answer scan = tool("scan", "crop", {{"w", 50}});
  ASSERT_TRUE(scan.ok) << scan.value;
  EXPECT_EQ(scan.value["file_name"], "scan-crop.png");
  const auto cropped = zorv::testing::decode(images / "scan-crop.png");
  ASSERT_TRUE(cropped);
  // 50 percent of the 40-pixel width is 20, and the height, not given, stays 30.
  EXPECT_EQ(cropped->width, 20);
  EXPECT_EQ(cropped->height, 30);
}

TEST_F(LooksToolCommandsTest, SixteenBitSourcesGradeToEightBitsAndCropAsTheyAre) {
  image_tool::Picture deep;
  deep.width = 6;
  deep.height = 4;
  deep.bands = 3;
  deep.depth = image_tool::SampleDepth::U16;
  // Two bytes per sample make 144 bytes. With both bytes 0x80 a sample is 0x8080 in either byte
  // order.
  deep.samples.assign(6 * 4 * 3 * 2, 0x80);
  auto bytes = image_tool::encode_picture(deep, image_tool::EncodeFormat::Png, 75);
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_EQ(bytes->substr(24, 2), std::string("\x10\x02", 2)) << "the fixture is a 16-bit RGB PNG";
  put("deep.png", *bytes);

  const Answer graded = tool("deep.png", "grade", {{"contrast", 20}});
  ASSERT_TRUE(graded.ok) << graded.value;
  EXPECT_EQ(zorv::testing::read_file(images / "deep-grade.png").substr(24, 2), std::string("\x08\x06", 2));
  // Unlike the grade, the crop must keep the 16-bit depth and the RGB colour type of its source.
  const Answer cropped = tool("deep.png", "crop", {{"x", 50}});
  ASSERT_TRUE(cropped.ok) << cropped.value;
  EXPECT_EQ(zorv::testing::read_file(images / "deep-crop.png").substr(24, 2), std::string("\x10\x02", 2));
}

TEST_F(LooksToolCommandsTest, CompositeLayers) {
  put("over.png", image(zorv::testing::FixtureFormat::Png, {.width = 10, .height = 10}));
  // A header without pixel data: the file exists and has a valid name, but it can't be decoded.
  put("broken.png", zorv::testing::png_header(10, 10));
  testing::TempDir outside;
  zorv::testing::write_file(outside / "secret.png", zorv::testing::read_file(images / "over.png"));
  ASSERT_EQ(::symlink((outside / "secret.png").c_str(), (images / "linked.png").c_str()), 0);
  const std::set<std::string> before = files();
  auto composite = [&](const Json& layers) {
    return call("composite_layers", {{"workspaceId", "p1"}, {"source", "a.png"}, {"layers", layers}});
  };
  const Json unchanged = {{"file_name", "a.png"}, {"path", (images / "a.png").string()}, {"wrote", false}};

  EXPECT_EQ(composite(Json::array()).value, unchanged);
  save("ZORV_LOG", "warn");
  // None of the three layers can be read, for three different reasons. Each is named in the log
  // and skipped, and with nothing left to draw the answer equals that for an empty list.
  const Answer skipped =
      composite(Json::array({{{"file", "broken.png"}}, {{"file", "linked.png"}}, {{"file", "none.png"}}}));
  EXPECT_EQ(skipped.value, unchanged);
  for (const char* name : {"broken.png", "linked.png", "none.png"}) {
    EXPECT_NE(skipped.err.find(std::string("layer \"") + name + "\" skipped: "), std::string::npos) << skipped.err;
  }
  save("ZORV_LOG", std::nullopt);
  for (const char* bad : {"sub/over.png", "../images/over.png"}) {
    // The valid layer comes first on purpose: a bad name later in the list must refuse the whole
    // call, not just skip that layer.
    const Answer a = composite(Json::array({{{"file", "over.png"}}, {{"file", bad}}}));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value["message"], std::string("io: Invalid name: \"") + bad + "\"");
  }
  // A layer without `file` is an error in the settings, so it fails the call, where an unreadable
  // file is merely skipped.
  const Answer unread = composite(Json::array({{{"x", 5}}}));
  EXPECT_FALSE(unread.ok);
  EXPECT_EQ(files(), before);

  // At w 100 the 10x10 layer grows to 40x40, and x -50 puts its left edge at -20, so its columns
  // 20 to 39 land on base columns 0 to 19. The broken layer before it must not stop it from being
  // drawn.
  const Answer drawn = composite(Json::array({{{"file", "broken.png"}}, {{"file", "over.png"}, {"x", -50}, {"w", 100}}}));
  ASSERT_TRUE(drawn.ok) << drawn.value;
  // The source's full name, extension included, goes before the suffix, unlike a-grade.png from
  // the single-picture tools.
  EXPECT_EQ(drawn.value["file_name"], "a.png-layers.png");
  EXPECT_EQ(drawn.value["path"], (images / "a.png-layers.png").string());
  const auto out = zorv::testing::decode(images / "a.png-layers.png");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 40);
  EXPECT_EQ(out->height, 30);
  EXPECT_EQ(out->bands, 4);
  // The base's left half is transparent and the layer's right half lands there.
  const auto left = zorv::testing::pixel_at(images / "a.png-layers.png", 5, 5);
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)[3], 255);
}

}  // namespace
}  // namespace zorv::looks_tools
