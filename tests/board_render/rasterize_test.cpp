// SVG rasterising: output sizes at scales and the 4096 cap, backgrounds, the default family of
// the font database, and documents that try to load local files or are too large.

#include "board_render/rasterize.hpp"

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/error_text.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"

namespace zorv::board_render {
namespace {

// The shared font database keeps its files under the cache root of the first caller, for the
// life of the process: that root must outlive every test of the binary.
void keep_font_root() {
  static auto* root = new test::TempRoot();  // never freed: the database's files stay readable
  (void)root;
}

std::string svg_of(float w, float h, std::string_view body = "") {
  return "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(w) + "' height='" + std::to_string(h) +
         "'>" + std::string(body) + "</svg>";
}

bool all_transparent(const Raster& r) {
  for (std::uint8_t b : r.pixels) {
    if (b != 0) return false;
  }
  return true;
}

TEST(RasterizeTest, SizesFollowTheClampedScaleAndTheCap) {
  keep_font_root();
  struct Case {
    float w, h, scale;
    std::uint32_t want_w, want_h;
  };
  const Case cases[] = {
      {100, 50, 3, 300, 150},    {100, 50, 100, 800, 400}, {100, 50, 0, 5, 3},
      {100, 50, NAN, 5, 3},      {100, 50, -4, 5, 3},      {5000, 2500, 1, 4096, 2048},
      {3000, 1000, 2, 4096, 1366}, {4096, 10, 1, 4096, 10},  {1, 1, 0.05f, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.scale));
    const Raster r = rasterize_svg(svg_of(c.w, c.h), std::nullopt, c.scale);
    EXPECT_EQ(r.width, c.want_w);
    EXPECT_EQ(r.height, c.want_h);
    EXPECT_EQ(r.pixels.size(), std::size_t{r.width} * r.height * 4);
  }
}

TEST(RasterizeTest, BackgroundFillsWhatNoShapeCovers) {
  keep_font_root();
  const std::string svg = svg_of(20, 10, "<rect x='10' width='10' height='10' fill='#0000ff'/>");
  const Raster bare = rasterize_svg(svg, std::nullopt, 1);
  const Raster filled = rasterize_svg(svg, Rgb{244, 244, 245}, 1);
  const auto px = [](const Raster& r, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = r.pixels.data() + (std::size_t{y} * r.width + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(bare, 2, 5), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(px(filled, 2, 5), (std::vector<int>{244, 244, 245, 255}));
  EXPECT_EQ(px(bare, 15, 5), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(px(filled, 15, 5), (std::vector<int>{0, 0, 255, 255}));
}

TEST(RasterizeTest, TextWithoutAFamilyIsSetInTheCarriedInter) {
  keep_font_root();
  auto text = [](std::string_view family_attr) {
    return svg_of(220, 40, "<text x='4' y='30' font-size='24'" + std::string(family_attr) +
                               ">Quartz glyph 1234</text>");
  };
  const Raster plain = rasterize_svg(text(""), std::nullopt, 1);
  const Raster inter = rasterize_svg(text(" font-family='Inter 18pt'"), std::nullopt, 1);
  const Raster dejavu = rasterize_svg(text(" font-family='DejaVu Sans'"), std::nullopt, 1);
  EXPECT_FALSE(all_transparent(plain));
  EXPECT_EQ(plain.pixels, inter.pixels);
  EXPECT_NE(plain.pixels, dejavu.pixels);
}

TEST(RasterizeTest, ThreadsRasterisingAtOnceGetTheSamePixels) {
  keep_font_root();
  const std::string svg = svg_of(120, 30, "<text x='2' y='22' font-size='18'>same text</text>");
  const Raster want = rasterize_svg(svg, std::nullopt, 1);
  std::vector<Raster> got(8);
  std::vector<std::thread> threads;
  for (auto& r : got) threads.emplace_back([&] { r = rasterize_svg(svg, std::nullopt, 1); });
  for (auto& t : threads) t.join();
  for (const auto& r : got) EXPECT_EQ(r.pixels, want.pixels);
}

TEST(RasterizeTest, LocalFilesAreNeverLoaded) {
  keep_font_root();
  zorv::testing::TempDir dir;
  zorv::testing::FixtureSpec spec;
  auto png = zorv::testing::make_image(zorv::testing::FixtureFormat::Png, spec);
  ASSERT_TRUE(png);
  zorv::testing::write_file(dir / "secret.png", *png);
  zorv::testing::write_file(dir / "secret.txt", "SECRET TEXT SECRET TEXT");
  const std::string file_uri = "file://" + (dir / "secret.png").string();
  const std::string text_uri = "file://" + (dir / "secret.txt").string();
  const std::vector<std::string> bodies = {
      "<image width='64' height='48' href='" + file_uri + "'/>",
      "<image width='64' height='48' href='secret.png'/>",
      "<image width='64' height='48' href='" + (dir / "secret.png").string() + "'/>",
      "<text x='0' y='20' font-size='16'><xi:include xmlns:xi='http://www.w3.org/2001/XInclude' href='" +
          text_uri + "' parse='text'/></text>",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const Raster r = rasterize_svg(svg_of(64, 48, body), std::nullopt, 1);
    EXPECT_TRUE(all_transparent(r));
  }
}

TEST(RasterizeTest, UnreadableOrOversizedDocumentsAreParseFailures) {
  keep_font_root();
  const std::vector<std::string> cases = {"<svg", "not markup at all", "", std::string(kMaxSvgBytes + 1, ' ')};
  for (const auto& svg : cases) {
    SCOPED_TRACE(svg.substr(0, 20));
    const std::string msg = test::message_of([&] { (void)rasterize_svg(svg, std::nullopt, 1); });
    EXPECT_EQ(msg.rfind("SVG parse failed: ", 0), 0u) << msg;
  }
}

}  // namespace
}  // namespace zorv::board_render
