// The picture tools through mcp_call_tool_cmd: screenshot sizes at scales (the 48-unit margin, the
// clamp), PNG or JPEG by `transparent`, the whole board of the canvas server, fill images reduced
// to 512 pixels, and every refusal with its text. Nothing is written.

#include "canvas_tools/screenshot_handlers.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "canvas_tools/canvas_handlers.hpp"
#include "app/mcp_tool_commands.hpp"
#include "app/org_fixture.hpp"
#include "board/board.hpp"
#include "core/hash.hpp"
#include "core/image_header.hpp"
#include "workspace/paths.hpp"
#include "store/account_boundary.hpp"
#include "support/board_files.hpp"
#include "support/command_harness.hpp"
#include "support/font_root.hpp"
#include "support/image_fixtures.hpp"
#include "tools/dispatch.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Puts one board on project p1 whose items each stand for one outcome: a note to draw, two photos
// that decode, and four photos that fail in different ways. The tests look items up by id, so a
// changed size or position here changes the expected pixel sizes below.
class ScreenshotHandlersTest : public test::OrgFixture {
 protected:
  ScreenshotHandlersTest() {
    test::keep_font_root();
    arrange("o1");
    register_mcp_tool_commands(harness_.dispatcher());
    // The handlers go into state shared by the process; the destructor resets it so that the next
    // test does not inherit them.
    canvas_tools::install_design_canvas_handlers();
    images_ = workspace::project_dir_path("p1") / "images";
    fs::create_directories(images_);
    auto put = [&](const char* name, int w, int h) {
      zorv::testing::FixtureSpec spec;
      spec.width = w;
      spec.height = h;
      zorv::testing::write_file(images_ / name, *zorv::testing::make_image(zorv::testing::FixtureFormat::Png, spec));
    };
    // The two sizes lie on either side of the 512-pixel limit for fill images: one must shrink,
    // the other must stay as it is.
    put("wide.png", 2000, 1000);
    put("small.png", 300, 200);
    // A PNG header claiming 60000x60000 with no real image data behind it. The refusal that quotes
    // this size can therefore only come from reading the header.
    zorv::testing::write_file(images_ / "bomb.png", zorv::testing::png_header(60000, 60000) + std::string(64, '\0'));
    // PostScript text under a .png name, to show that the content decides and not the extension.
    zorv::testing::write_file(images_ / "fake.png", "%!PS-Adobe-3.0\nshowpage\n");
    board::Board b;
    // The w and h of a photo are board units and need not match its file: p-wide is 200x100 here
    // but 2000x1000 pixels on disk. The last item ends at 2200 + 10 = 2210, which sets the width
    // of a whole-board picture.
    b.items = {{.id = "n1", .kind = "note", .text = "hello", .x = 0, .y = 0, .w = 300, .h = 200},
               {.id = "p-wide", .kind = "photo", .src = "wide.png", .x = 1000, .w = 200, .h = 100},
               {.id = "p-small", .kind = "photo", .src = "small.png", .x = 1400, .w = 300, .h = 200},
               {.id = "p-gone", .kind = "photo", .src = "gone.png", .x = 1800, .w = 10, .h = 10},
               {.id = "p-nested", .kind = "photo", .src = "sub/a.png", .x = 1900, .w = 10, .h = 10},
               {.id = "p-bomb", .kind = "photo", .src = "bomb.png", .x = 2000, .w = 10, .h = 10},
               {.id = "p-fake", .kind = "photo", .src = "fake.png", .x = 2100, .w = 10, .h = 10},
               {.id = "root", .kind = "note", .x = 2200, .w = 10, .h = 10}};
    test::put_board("p1", b);
  }
  ~ScreenshotHandlersTest() override { first_party_mcp::reset_handler_families(); }

  // Returns whether the tool succeeded, with its result or, on failure, a JSON string holding the
  // refusal. The account generation is read at the moment of each call.
  std::pair<bool, Json> call(const char* server, const char* tool, Json arguments) {
    return harness_.call_tool(server, tool, std::move(arguments), account_boundary::generation());
  }

  fs::path images_;
  test::CommandHarness harness_;
};

// The decoded format and size of a result's data.
std::optional<image_header::ImageHeader> header_of(const Json& result) {
  // Only the image header is read back, not the pixels. Data that is not valid base64 gives
  // nullopt, which the callers' ASSERT_TRUE turns into a failure.
  const auto bytes = hash::base64_decode(result["data"].get<std::string>());
  if (!bytes) return std::nullopt;
  // "bytes" counts the decoded image, not the longer base64 text.
  EXPECT_EQ(result["bytes"], bytes->size());
  return image_header::read_image_header(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

TEST_F(ScreenshotHandlersTest, DesignScreenshotSizesAndFormats) {
  using image_header::ImageFormat;
  struct Case {
    const char* name;
    Json extra;
    std::uint32_t w, h;
    ImageFormat format;
  };
  // Each size is (300 + 96) by (200 + 96) times the scale. At 8 that is 3168x2368; at 0.05 it is
  // 19.8x14.8, rounded to 20x15. Scale and transparent count only in their own JSON type, so text
  // in either leaves the default.
  const std::vector<Case> cases = {
      {"default scale: the item and 48 units around it", Json::object(), 396, 296, ImageFormat::Jpeg},
      {"scale 2", {{"scale", 2}}, 792, 592, ImageFormat::Jpeg},
      {"scale 20 clamped to 8", {{"scale", 20}}, 3168, 2368, ImageFormat::Jpeg},
      {"scale 0 clamped to 0.05", {{"scale", 0}}, 20, 15, ImageFormat::Jpeg},
      {"a text scale counts as absent", {{"scale", "2"}}, 396, 296, ImageFormat::Jpeg},
      {"transparent", {{"transparent", true}}, 396, 296, ImageFormat::Png},
      {"transparent as text is not true", {{"transparent", "true"}}, 396, 296, ImageFormat::Jpeg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id is padded with spaces, and the answer must name it trimmed.
    Json args = {{"projectId", "p1"}, {"nodeId", " n1 "}};
    args.update(c.extra);
    const auto [ok, result] = call("zorv-design", "get_screenshot", args);
    ASSERT_TRUE(ok) << result.dump();
    EXPECT_EQ(result["nodeId"], "n1");
    EXPECT_EQ(result["fileId"], "p1");
    EXPECT_EQ(result["renderer"], "offline-svg");
    // The size is checked twice, as the result reports it and as the encoded image carries it, so
    // the two cannot drift apart.
    EXPECT_EQ(result["width"], c.w);
    EXPECT_EQ(result["height"], c.h);
    EXPECT_EQ(result["mimeType"], c.format == ImageFormat::Png ? "image/png" : "image/jpeg");
    const auto header = header_of(result);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->format, c.format);
    EXPECT_EQ(header->width, c.w);
    EXPECT_EQ(header->height, c.h);
  }
}

TEST_F(ScreenshotHandlersTest, CanvasScreenshotOfTheWholeBoardOrANode) {
  const auto [ok, result] = call("zorv-canvas", "get_screenshot", {{"projectId", "p1"}, {"nodeId", "document"}});
  ASSERT_TRUE(ok) << result.dump();
  EXPECT_EQ(result["nodeId"], "document");
  // This server answers PNG without being asked for transparency, where the design server defaults
  // to JPEG.
  EXPECT_EQ(result["mimeType"], "image/png");
  const auto header = header_of(result);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->format, image_header::ImageFormat::Png);
  // The leftmost item starts at 0 and the rightmost ends at 2210; 48 units are added on both
  // sides.
  EXPECT_EQ(header->width, 2210u + 96);

  // An item with the id "root" exists on this board, so that item is drawn: 10 + 96 = 106 wide,
  // not the 2306 of the whole board.
  const auto [root_ok, root] = call("zorv-canvas", "get_screenshot", {{"projectId", "p1"}, {"nodeId", "root"}});
  ASSERT_TRUE(root_ok) << root.dump();
  EXPECT_EQ(root["width"], 106);
}

TEST_F(ScreenshotHandlersTest, FillImagesAreReducedTo512) {
  struct Case {
    const char* id;
    std::uint32_t w, h;
    const char* original;
  };
  // The longer side is brought down to 512 and the ratio kept, so 2000x1000 becomes 512x256. The
  // 300x200 file is not enlarged.
  const Case cases[] = {{"p-wide", 512, 256, "wide.png"}, {"p-small", 300, 200, "small.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto [ok, result] = call("zorv-design", "get_fill_image", {{"projectId", "p1"}, {"nodeId", c.id}});
    ASSERT_TRUE(ok) << result.dump();
    EXPECT_EQ(result["original"], c.original);
    // Both sources are PNG files, yet the answer is JPEG: even the image that keeps its size is
    // encoded again.
    EXPECT_EQ(result["mimeType"], "image/jpeg");
    EXPECT_FALSE(result.contains("renderer"));
    const auto header = header_of(result);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->format, image_header::ImageFormat::Jpeg);
    EXPECT_EQ(header->width, c.w);
    EXPECT_EQ(header->height, c.h);
  }
}

TEST_F(ScreenshotHandlersTest, RefusalsAnswerTheirTexts) {
  struct Case {
    const char* server;
    const char* tool;
    Json args;
    std::string text;
  };
  // A numeric nodeId is refused like a missing one. No file sub/a.png was written either, yet the
  // answer is about the name, which shows that the name is checked before the disk.
  const std::vector<Case> cases = {
      {"zorv-design", "get_screenshot", {{"projectId", "p1"}, {"nodeId", "  "}}, "get_screenshot requires nodeId."},
      {"zorv-design", "get_screenshot", {{"projectId", "p1"}, {"nodeId", "zz"}},
       "Node \"zz\" not found on the board of this file."},
      {"zorv-canvas", "get_screenshot", {{"projectId", "p1"}},
       "get_screenshot requires nodeId (\"document\" for the whole board)."},
      {"zorv-design", "get_fill_image", {{"projectId", "p1"}, {"nodeId", 7}}, "get_fill_image requires nodeId."},
      {"zorv-design", "get_fill_image", {{"projectId", "p1"}, {"nodeId", "n1"}},
       "Node \"n1\" has no image fill (only photo items carry image data)."},
      {"zorv-design", "get_fill_image", {{"projectId", "p1"}, {"nodeId", "p-nested"}},
       "Image fill \"sub/a.png\" is not a plain asset filename."},
      {"zorv-design", "get_fill_image", {{"projectId", "p1"}, {"nodeId", "p-gone"}},
       "Asset \"gone.png\" is not on disk for this file."},
      {"zorv-design", "get_fill_image", {{"projectId", "p1"}, {"nodeId", "p-bomb"}},
       "Could not decode \"bomb.png\": the image is 60000x60000 pixels"},
      {"zorv-design", "get_fill_image", {{"projectId", "p1"}, {"nodeId", "p-fake"}},
       "Could not decode \"fake.png\": the content is not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto [ok, text] = call(c.server, c.tool, c.args);
    EXPECT_FALSE(ok);
    // Compares only the start of the answer, since the two decoding refusals are listed here
    // without their full endings.
    EXPECT_EQ(text.get<std::string>().rfind(c.text, 0), 0u) << text;
  }
  // An empty board: nothing to capture, and "root" is an ordinary id there.
  test::put_board("p1", board::Board{});
  // This must come after the cases above, because it replaces the board they use. With no item
  // called "root", the id is simply not found, while "document" is still understood and reports
  // the empty board.
  const std::pair<const char*, const char*> empty[] = {
      {"document", "The board is empty - nothing to capture."},
      {"root", "Node \"root\" not found on the board of this file."},
  };
  for (const auto& [id, want] : empty) {
    const auto [ok, text] = call("zorv-canvas", "get_screenshot", {{"projectId", "p1"}, {"nodeId", id}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, want);
  }
}

}  // namespace
}  // namespace zorv::app
