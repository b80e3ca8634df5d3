// SVG rasterising: output sizes at scales and the 4096 cap, backgrounds, the default family of
// the font database, and documents that try to load local files or are too large.

#include "board_render/rasterize.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "fonts/fontdb.hpp"
#include "platform/image_tool.hpp"
#include "support/error_text.hpp"
#include "support/image_fixtures.hpp"
#include "support/mcp_peer.hpp"
#include "support/font_root.hpp"
#include "support/temp_root.hpp"

namespace zorv::board_render {
namespace {

using test::keep_font_root;

// The tests wrap small shapes or text in SVG markup, rasterise it and check the resulting size and
// RGBA bytes. Every test calls keep_font_root before its first render. Text is checked by
// comparing whole pixel buffers between renders that should or should not use the same face, so no
// reference images are stored. Shapes are also drawn by two outside programs, which exchange files
// with the test through a temporary folder and are compared with a tolerance. The last tests cover
// references to local files and input that has to end in a parse error.
std::string svg_of(float w, float h, std::string_view body = "") {
  return "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(w) + "' height='" + std::to_string(h) +
         "'>" + std::string(body) + "</svg>";
}

// Colour bytes count as well as alpha, so one non-zero byte anywhere gives false. An empty buffer
// gives true.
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
  // Scales of 0, NaN and -4 all act as 0.05: 100 x 50 becomes 5 x 2.5, and the half pixel rounds
  // up to 3. A scale of 100 acts as 8, giving 800 x 400. The cap keeps the proportions: 3000 x
  // 1000 at 2 would be 6000 x 2000, so it shrinks by 4096/6000 to a height of 1365.33, which
  // rounds up to 1366. A width of exactly 4096 is left alone.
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
    // Four bytes a pixel with no padding between rows. The other tests rely on this when they
    // index pixels directly.
    EXPECT_EQ(r.pixels.size(), std::size_t{r.width} * r.height * 4);
  }
}

TEST(RasterizeTest, BackgroundFillsWhatNoShapeCovers) {
  keep_font_root();
  // The rectangle covers only the right half, x from 10 to 20. The samples at x = 2 and x = 15 lie
  // well away from its edge, so anti-aliasing can't affect them.
  const std::string svg = svg_of(20, 10, "<rect x='10' width='10' height='10' fill='#0000ff'/>");
  const Raster bare = rasterize_svg(svg, std::nullopt, 1);
  const Raster filled = rasterize_svg(svg, Rgb{244, 244, 245}, 1);
  const auto px = [](const Raster& r, std::uint32_t x, std::uint32_t y) {
    // Rows are stored one after another: in this 20-pixel-wide image, pixel (15, 5) starts at byte
    // (5 * 20 + 15) * 4 = 460.
    const std::uint8_t* p = r.pixels.data() + (std::size_t{y} * r.width + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // With no background an uncovered pixel is zero in all four channels. With one it takes that
  // colour at full alpha, while the opaque rectangle looks the same either way.
  EXPECT_EQ(px(bare, 2, 5), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(px(filled, 2, 5), (std::vector<int>{244, 244, 245, 255}));
  EXPECT_EQ(px(bare, 15, 5), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(px(filled, 15, 5), (std::vector<int>{0, 0, 255, 255}));
}

TEST(RasterizeTest, TextWithoutAFamilyIsSetInTheCarriedInter) {
  keep_font_root();
  // The attribute is pasted straight after font-size, so a caller's string has to begin with a
  // space.
  auto text = [](std::string_view family_attr) {
    return svg_of(220, 40, "<text x='4' y='30' font-size='24'" + std::string(family_attr) +
                               ">Quartz glyph 1234</text>");
  };
  const Raster plain = rasterize_svg(text(""), std::nullopt, 1);
  const Raster inter = rasterize_svg(text(" font-family='Inter 18pt'"), std::nullopt, 1);
  const Raster dejavu = rasterize_svg(text(" font-family='DejaVu Sans'"), std::nullopt, 1);
  // Without this check, the equality below would also hold if neither render had drawn any text.
  EXPECT_FALSE(all_transparent(plain));
  EXPECT_EQ(plain.pixels, inter.pixels);
  // A different family has to change the pixels. Otherwise the match with Inter could just mean
  // that font-family is ignored.
  EXPECT_NE(plain.pixels, dejavu.pixels);
  // The carried weights and the carried Playfair Display, none of them installed here.
  const Raster semibold = rasterize_svg(text(" font-weight='600'"), std::nullopt, 1);
  const Raster bold = rasterize_svg(text(" font-weight='700'"), std::nullopt, 1);
  // Semibold has to differ from both neighbours, which shows that 600 is not replaced by the
  // regular or the bold face.
  EXPECT_NE(semibold.pixels, plain.pixels);
  EXPECT_NE(semibold.pixels, bold.pixels);
  const Raster playfair = rasterize_svg(text(" font-family='Playfair Display'"), std::nullopt, 1);
  // This render shows what a family that can't be found looks like. Playfair Display has to differ
  // from it, or its name was not found either.
  const Raster unknown = rasterize_svg(text(" font-family='No Such Family'"), std::nullopt, 1);
  EXPECT_FALSE(all_transparent(playfair));
  EXPECT_NE(playfair.pixels, unknown.pixels);
  EXPECT_NE(playfair.pixels, plain.pixels);
}

// A database made under a data root keeps its faces when that root goes (a cleared cache, a
// test's temporary root): the second render is still set in the carried Inter.
TEST(RasterizeTest, TextKeepsItsFaceAfterTheDataRootIsRemoved) {
  keep_font_root();
  const std::string svg = svg_of(220, 40, "<text x='4' y='30' font-size='24'>Quartz glyph 1234</text>");
  const std::string inter = svg_of(220, 40, "<text x='4' y='30' font-size='24' font-family='Inter 18pt'>"
                                            "Quartz glyph 1234</text>");
  // The reference is drawn before the temporary root exists, so it does not depend on the database
  // made below.
  const Raster want = rasterize_svg(inter, std::nullopt, 1);
  // Held by pointer so that the root can be destroyed halfway through the test.
  auto root = std::make_unique<test::TempRoot>();
  // A file that is no font adds nothing but still gives a database of its own, made now.
  const std::vector<std::vector<std::uint8_t>> not_a_font = {{'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}};
  const auto fonts = fontdb::fontdb_with_faces(not_a_font).db;
  // If this were the shared database, the renders below would say nothing about one made under the
  // temporary root.
  ASSERT_NE(fonts, fontdb::shared_fontdb());
  EXPECT_EQ(rasterize_svg_with_fontdb(svg, std::nullopt, fonts, 1).pixels, want.pixels);
  // Copied first, because root is null after the reset and the path is still needed to check that
  // the folder has gone.
  const std::filesystem::path removed = root->path();
  root.reset();
  ASSERT_FALSE(std::filesystem::exists(removed));
  EXPECT_EQ(rasterize_svg_with_fontdb(svg, std::nullopt, fonts, 1).pixels, want.pixels);
  EXPECT_EQ(rasterize_svg_with_fontdb(inter, std::nullopt, fonts, 1).pixels, want.pixels);
}

TEST(RasterizeTest, ThreadsRasterisingAtOnceGetTheSamePixels) {
  keep_font_root();
  const std::string svg = svg_of(120, 30, "<text x='2' y='22' font-size='18'>same text</text>");
  const Raster want = rasterize_svg(svg, std::nullopt, 1);
  // Sized up front, so each thread writes to its own element and no growth of the vector moves one
  // while a thread holds a reference to it.
  std::vector<Raster> got(8);
  std::vector<std::thread> threads;
  for (auto& r : got) threads.emplace_back([&] { r = rasterize_svg(svg, std::nullopt, 1); });
  // All threads have to finish before any result is read.
  for (auto& t : threads) t.join();
  for (const auto& r : got) EXPECT_EQ(r.pixels, want.pixels);
}

// rsvg-convert (librsvg2-bin) draws the same shape-only documents to the same size and, within
// anti-aliasing, the same pixels.
// Shape-only documents and the scale each is drawn at.
std::vector<std::pair<std::string, float>> shape_documents() {
  // None of the documents holds text, so fonts play no part in the comparisons. The second has a
  // viewBox twice its stated size: at scale 2.5 it comes out 125 x 75, and each user unit covers
  // 1.25 pixels.
  return {
      {svg_of(120, 80, "<circle cx='60' cy='40' r='30' fill='#c026d3'/><rect x='5' y='5' width='30' height='20' "
                       "fill='#0ea5e9' transform='rotate(12)'/>"),
       1.0f},
      {"<svg xmlns='http://www.w3.org/2000/svg' width='50' height='30' viewBox='0 0 100 60'><path d='M0 60 L50 0 "
       "L100 60 Z' fill='none' stroke='#111' stroke-width='6'/></svg>",
       2.5f},
      {svg_of(64, 40, "<ellipse cx='32' cy='20' rx='28' ry='12' fill='#16a34a' fill-opacity='0.6'/><line x1='0' "
                      "y1='40' x2='64' y2='0' stroke='#dc2626' stroke-width='3'/>"),
       2.0f},
  };
}

TEST(RasterizeTest, ShapesMatchRsvgConvert) {
  keep_font_root();
  zorv::testing::TempDir dir;
  for (const auto& [svg, scale] : shape_documents()) {
    SCOPED_TRACE(svg);
    zorv::testing::write_file(dir / "in.svg", svg);
    // The colour #f4f4f5 is the same as Rgb{244, 244, 245} below, so both renderers blend edges
    // against the same background.
    const std::string cmd = "rsvg-convert -z " + std::to_string(scale) + " -b '#f4f4f5' -f png -o '" +
                            (dir / "peer.png").string() + "' '" + (dir / "in.svg").string() + "'";
    // The command has to exit with 0, so the test fails here when rsvg-convert is not installed.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string peer_png = zorv::testing::read_file(dir / "peer.png");
    auto peer = image_tool::decode_rgba({reinterpret_cast<const std::uint8_t*>(peer_png.data()), peer_png.size()},
                                        image_tool::Loader::Png);
    ASSERT_TRUE(peer) << peer.error();
    const Raster ours = rasterize_svg(svg, Rgb{244, 244, 245}, scale);
    // Sizes are settled before the loop, because it reads both buffers with the same offset.
    ASSERT_EQ(ours.width, peer->width);
    ASSERT_EQ(ours.height, peer->height);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < ours.pixels.size(); i += 4) {
      for (int c = 0; c < 4; ++c) {
        // A pixel counts as different when one channel is off by more than 16. The break makes it
        // count once, however many channels are off.
        if (std::abs(int(ours.pixels[i + c]) - int(peer->pixels[i + c])) > 16) {
          ++differing;
          break;
        }
      }
    }
    // For the 120 x 80 document that is 9600 pixels, so up to 96 may differ.
    EXPECT_LE(differing, ours.pixels.size() / 4 / 100) << "more than 1% of the pixels differ";
  }
}

// resvg (npm @resvg/resvg-js), a renderer of its own, draws them to the same size; pixelmatch
// finds at most 1% of the pixels different beyond anti-aliasing.
TEST(RasterizeTest, ShapesMatchResvg) {
  keep_font_root();
  const std::string node = test::node_path();
  const std::string script = test::peer_file("resvg_peer.mjs");
  // A missing node or peer package fails the test instead of skipping it.
  ASSERT_FALSE(node.empty() || script.empty() || test::peer_file("node_modules/@resvg/resvg-js/package.json").empty())
      << "node or the resvg peer is missing (scripts/setup)";
  zorv::testing::TempDir dir;
  for (const auto& [svg, scale] : shape_documents()) {
    SCOPED_TRACE(svg);
    const Raster ours = rasterize_svg(svg, Rgb{244, 244, 245}, scale);
    zorv::testing::write_file(dir / "in.svg", svg);
    zorv::testing::write_file(dir / "ours.png", ours.to_png());
    // The script is given the document, the scale, the background and our PNG. It does the
    // comparison itself and prints the result as JSON.
    const std::string cmd = "'" + node + "' '" + script + "' '" + (dir / "in.svg").string() + "' " +
                            std::to_string(scale) + " '#f4f4f5' '" + (dir / "ours.png").string() + "'";
    // The deleter closes the pipe even when an assertion below leaves the test early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
    // With exceptions turned off, bad JSON gives a discarded value. That is not an object, so the
    // next assertion fails and shows what the script printed.
    const auto peer = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(peer.is_object()) << out;
    EXPECT_EQ(peer["width"], ours.width);
    EXPECT_EQ(peer["height"], ours.height);
    // The sign is checked first, because a negative count would wrap to a huge number when read as
    // size_t.
    ASSERT_GE(peer["mismatched"].get<int>(), 0) << out;
    EXPECT_LE(peer["mismatched"].get<std::size_t>(), std::size_t{ours.width} * ours.height / 100) << out;
  }
}

TEST(RasterizeTest, LocalFilesAreNeverLoaded) {
  keep_font_root();
  zorv::testing::TempDir dir;
  zorv::testing::FixtureSpec spec;
  auto png = zorv::testing::make_image(zorv::testing::FixtureFormat::Png, spec);
  ASSERT_TRUE(png);
  // A real PNG is written, so an empty render can't be put down to a file that would not decode.
  zorv::testing::write_file(dir / "secret.png", *png);
  zorv::testing::write_file(dir / "secret.txt", "SECRET TEXT SECRET TEXT");
  const std::string file_uri = "file://" + (dir / "secret.png").string();
  const std::string text_uri = "file://" + (dir / "secret.txt").string();
  // The image is named by file URI, by bare name and by absolute path. The last body tries to pull
  // the text file in through XInclude.
  const std::vector<std::string> bodies = {
      "<image width='64' height='48' href='" + file_uri + "'/>",
      "<image width='64' height='48' href='secret.png'/>",
      "<image width='64' height='48' href='" + (dir / "secret.png").string() + "'/>",
      "<text x='0' y='20' font-size='16'><xi:include xmlns:xi='http://www.w3.org/2001/XInclude' href='" +
          text_uri + "' parse='text'/></text>",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // No background is given, so whatever gets drawn leaves non-zero bytes.
    const Raster r = rasterize_svg(svg_of(64, 48, body), std::nullopt, 1);
    EXPECT_TRUE(all_transparent(r));
  }
}

TEST(RasterizeTest, UnreadableOrOversizedDocumentsAreParseFailures) {
  keep_font_root();
  // A tag that is cut off, plain text, an empty string and a document one byte over the size
  // limit.
  const std::vector<std::string> cases = {"<svg", "not markup at all", "", std::string(kMaxSvgBytes + 1, ' ')};
  for (const auto& svg : cases) {
    // Cut to 20 characters so that a failure does not print the whole oversized document.
    SCOPED_TRACE(svg.substr(0, 20));
    const std::string msg = test::message_of([&] { (void)rasterize_svg(svg, std::nullopt, 1); });
    // Searching backwards from position 0 can only match at the very start, so this tests for the
    // prefix.
    EXPECT_EQ(msg.rfind("SVG parse failed: ", 0), 0u) << msg;
  }
}

}  // namespace
}  // namespace zorv::board_render
