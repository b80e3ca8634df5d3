// Exact-size drawing and layer boxes: sizes beyond the capped rasteriser's, independent x and y
// factors, transparency, references that must not load, a peer renderer at the same size, and
// boxes of transformed, stroked, hidden and absent elements.

#include "board_render/rasterize.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "fonts/fontdb.hpp"
#include "platform/image_tool.hpp"
#include "support/error_text.hpp"
#include "support/font_fixtures.hpp"
#include "support/font_root.hpp"
#include "support/image_fixtures.hpp"

namespace zorv::board_render {
namespace {

using test::keep_font_root;

std::string doc(std::string_view size_attrs, std::string_view body) {
  return "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' " +
         std::string(size_attrs) + ">" + std::string(body) + "</svg>";
}

struct Px {
  int r, g, b, a;
  bool operator==(const Px&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Px& p) {
  return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}
Px px(const Raster& r, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = r.pixels.data() + (std::size_t{y} * r.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}
constexpr Px kClear{0, 0, 0, 0};
constexpr Px kRed{255, 0, 0, 255};
constexpr Px kBlue{0, 0, 255, 255};

Raster exact(std::string_view svg, std::uint32_t w, std::uint32_t h,
             const fontdb::FontDbHandle& fonts = fontdb::shared_fontdb()) {
  keep_font_root();
  auto r = rasterize_svg_exact(svg, fonts, w, h);
  if (!r) {
    ADD_FAILURE() << r.error().error.message();
    return {};
  }
  return std::move(*r);
}

// The fontBuilder faces of support/font_fixtures.hpp (triangle glyphs 500 units wide and high at
// 1000 units per em) and a database holding exactly the regular one.
struct FixtureFonts {
  zorv::testing::TempDir dir;
  fontdb::FontDbHandle db;
  FixtureFonts() {
    EXPECT_EQ(test::write_font_fixtures(dir.path()), "ok\n");
    const std::string bytes = zorv::testing::read_file(dir / "regular.ttf");
    const std::vector<std::vector<std::uint8_t>> files = {{bytes.begin(), bytes.end()}};
    db = fontdb::fontdb_exact(files).db;
  }
};

TEST(RasterizeExactTest, TheRasterHasExactlyTheSizeAsked) {
  struct Case {
    std::string size_attrs;
    std::uint32_t w, h;
  };
  // Beyond the 4096 cap of the scaled rasteriser, a side rounded nowhere, and one pixel.
  const Case cases[] = {
      {"width='4500' height='1875'", 6000, 2500}, {"width='4500' height='1875'", 1, 1},
      {"width='10' height='10'", 4097, 3},        {"viewBox='0 0 3 7'", 5, 9999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size_attrs + " into " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const Raster r = exact(doc(c.size_attrs, "<rect width='100%' height='100%' fill='#ff0000'/>"), c.w, c.h);
    ASSERT_EQ(r.width, c.w);
    ASSERT_EQ(r.height, c.h);
    ASSERT_EQ(r.pixels.size(), std::size_t{c.w} * c.h * 4);
    // The document covers the whole raster: its far corner is painted too.
    EXPECT_EQ(px(r, 0, 0), kRed);
    EXPECT_EQ(px(r, c.w - 1, c.h - 1), kRed);
  }
}

TEST(RasterizeExactTest, AFullSizePageIsScaledToTheRaster) {
  // A 4500 x 1875 page whose bottom-right 100 x 75 units are blue: at 4/3 pixels a unit they
  // start at pixel 5866.67, 2400.
  const Raster r = exact(doc("width='4500' height='1875'", "<rect x='4400' y='1800' width='100' height='75' fill='#0000ff'/>"),
                         6000, 2500);
  ASSERT_EQ(r.width, 6000u);
  EXPECT_EQ(px(r, 5999, 2499), kBlue);
  EXPECT_EQ(px(r, 5868, 2401), kBlue);
  EXPECT_EQ(px(r, 5865, 2499), kClear);
  EXPECT_EQ(px(r, 5999, 2398), kClear);
}

// The x and y factors are independent: a 2:1 document fills a square raster, neither letterboxed
// nor cropped, its left half red and its right half blue.
TEST(RasterizeExactTest, AWideDocumentIsStretchedIntoASquare) {
  const std::string svg = doc("width='200' height='100'",
                              "<rect width='100' height='100' fill='#ff0000'/>"
                              "<rect x='100' width='100' height='100' fill='#0000ff'/>");
  for (std::uint32_t side : {100u, 37u}) {
    SCOPED_TRACE(side);
    const Raster r = exact(svg, side, side);
    ASSERT_EQ(r.width, side);
    for (std::uint32_t y : {0u, side / 2, side - 1}) {
      EXPECT_EQ(px(r, 0, y), kRed);
      EXPECT_EQ(px(r, side / 2 - 1, y), kRed);
      EXPECT_EQ(px(r, side / 2 + 1, y), kBlue);
      EXPECT_EQ(px(r, side - 1, y), kBlue);
    }
  }
  // And the other way round: the square of a tall raster's columns.
  const Raster tall = exact(svg, 10, 40);
  EXPECT_EQ(px(tall, 4, 0), kRed);
  EXPECT_EQ(px(tall, 4, 39), kRed);
  EXPECT_EQ(px(tall, 5, 39), kBlue);
}

TEST(RasterizeExactTest, PixelsOutsideEveryShapeStayTransparent) {
  // A red square at 20..40 units of a 60 x 60 document drawn at 2 pixels a unit.
  const Raster r = exact(doc("width='60' height='60'", "<rect x='20' y='20' width='20' height='20' fill='#ff0000'/>"),
                         120, 120);
  std::size_t painted = 0;
  for (std::uint32_t y = 0; y < r.height; ++y) {
    for (std::uint32_t x = 0; x < r.width; ++x) {
      const bool inside = x >= 40 && x < 80 && y >= 40 && y < 80;
      const Px p = px(r, x, y);
      if (inside) {
        ++painted;
        EXPECT_EQ(p, kRed) << x << "," << y;
      } else if (!(p == kClear)) {
        ADD_FAILURE() << "painted outside the square at " << x << "," << y << ": " << p;
        return;
      }
    }
  }
  EXPECT_EQ(painted, 40u * 40u);
}

// Sets the working directory for its lifetime, so that a file name relative to it would be found
// by anything that resolves references against it.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(previous_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(RasterizeExactTest, OnlyDataUrlImagesAreDrawn) {
  // A 4 x 4 opaque blue PNG, once as a file beside the working directory and once inline.
  Raster blue{std::vector<std::uint8_t>(4 * 4 * 4), 4, 4};
  for (std::size_t i = 0; i < blue.pixels.size(); i += 4) {
    blue.pixels[i + 2] = 255;
    blue.pixels[i + 3] = 255;
  }
  const std::string png = blue.to_png();
  zorv::testing::TempDir dir;
  zorv::testing::write_file(dir / "tile.png", png);
  const std::string data_url = "data:image/png;base64," + hash::base64_encode(std::string_view(png));
  const auto image = [](std::string_view attr, const std::string& ref) {
    return doc("width='8' height='8'", "<image width='8' height='8' " + std::string(attr) + "='" + ref + "'/>");
  };
  struct Case {
    std::string svg;
    bool drawn;
  };
  const Case cases[] = {
      {image("href", "tile.png"), false},
      {image("xlink:href", "tile.png"), false},
      {image("href", "./tile.png"), false},
      {image("href", (dir / "tile.png").string()), false},
      {image("href", "file://" + (dir / "tile.png").string()), false},
      {image("href", data_url), true},
      {image("xlink:href", data_url), true},
  };
  InDirectory here(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.svg.substr(0, 200));
    const Raster r = exact(c.svg, 16, 16);
    ASSERT_EQ(r.width, 16u);
    EXPECT_EQ(px(r, 0, 0), c.drawn ? kBlue : kClear);
    EXPECT_EQ(px(r, 15, 15), c.drawn ? kBlue : kClear);
  }
}

// rsvg-convert (librsvg2-bin) given both --width and --height stretches the document the same way;
// with FONTCONFIG_FILE naming only the fixture face it sets the text in the same face.
TEST(RasterizeExactTest, APageMatchesRsvgConvertAtTheSameSize) {
  FixtureFonts fonts;
  const std::string svg = doc(
      "width='300' height='150' viewBox='0 0 300 150'",
      "<defs><linearGradient id='g' x1='0' x2='1'><stop offset='0' stop-color='#0ea5e9'/>"
      "<stop offset='1' stop-color='#c026d3' stop-opacity='0.4'/></linearGradient></defs>"
      "<rect x='10' y='10' width='280' height='60' rx='12' fill='url(#g)'/>"
      "<circle cx='60' cy='110' r='30' fill='#16a34a' fill-opacity='0.7'/>"
      "<path d='M120 140 L170 80 L220 140 Z' fill='none' stroke='#111' stroke-width='5' transform='rotate(-8 170 110)'/>"
      "<text x='230' y='130' font-family='Fixture Sans' font-size='40' fill='#dc2626'>AA&#xE9;</text>");
  zorv::testing::write_file(fonts.dir / "page.svg", svg);
  zorv::testing::write_file(fonts.dir / "fonts.conf",
                            "<?xml version='1.0'?><fontconfig><dir>" + fonts.dir.path().string() +
                                "</dir><cachedir>" + (fonts.dir / "cache").string() + "</cachedir></fontconfig>");
  struct Size {
    std::uint32_t w, h;
  };
  for (const Size s : {Size{450, 450}, Size{640, 200}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    const std::string cmd = "FONTCONFIG_FILE='" + (fonts.dir / "fonts.conf").string() + "' rsvg-convert --width " +
                            std::to_string(s.w) + " --height " + std::to_string(s.h) + " -f png -o '" +
                            (fonts.dir / "peer.png").string() + "' '" + (fonts.dir / "page.svg").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string peer_png = zorv::testing::read_file(fonts.dir / "peer.png");
    auto peer = image_tool::decode_rgba({reinterpret_cast<const std::uint8_t*>(peer_png.data()), peer_png.size()},
                                        image_tool::Loader::Png);
    ASSERT_TRUE(peer) << peer.error();
    const Raster ours = exact(svg, s.w, s.h, fonts.db);
    ASSERT_EQ(peer->width, s.w);
    ASSERT_EQ(peer->height, s.h);
    ASSERT_EQ(ours.pixels.size(), peer->pixels.size());
    std::size_t differing = 0, red_text = 0;
    for (std::size_t i = 0; i < ours.pixels.size(); i += 4) {
      // The peer writes straight alpha; ours is premultiplied.
      const int a = peer->pixels[i + 3];
      for (int c = 0; c < 4; ++c) {
        const int want = c == 3 ? a : (peer->pixels[i + c] * a + 127) / 255;
        if (std::abs(int(ours.pixels[i + c]) - want) > 8) {
          ++differing;
          break;
        }
      }
      if (ours.pixels[i] == 220 && ours.pixels[i + 1] == 38 && ours.pixels[i + 3] == 255) ++red_text;
    }
    EXPECT_LE(differing, ours.pixels.size() / 4 / 200) << "more than 0.5% of the pixels differ";
    EXPECT_GT(red_text, 100u) << "the text was not drawn";
  }
}

TEST(RasterizeExactTest, FailuresNameTheirStep) {
  keep_font_root();
  const fontdb::FontDbHandle shared = fontdb::shared_fontdb();
  const std::string page = doc("width='10' height='10'", "");
  struct Case {
    std::string name;
    std::string svg;
    fontdb::FontDbHandle fonts;
    std::uint32_t w, h;
    SvgStep step;
  };
  const Case cases[] = {
      {"unclosed", "<svg", shared, 10, 10, SvgStep::Parse},
      {"not markup", "not markup at all", shared, 10, 10, SvgStep::Parse},
      {"empty", "", shared, 10, 10, SvgStep::Parse},
      {"oversized", std::string(kMaxSvgBytes + 1, ' '), shared, 10, 10, SvgStep::Parse},
      {"no database", page, nullptr, 10, 10, SvgStep::Load},
      {"no width", page, shared, 0, 10, SvgStep::Allocate},
      {"no height", page, shared, 10, 0, SvgStep::Allocate},
      {"wider than an image surface", page, shared, 40000, 1, SvgStep::Allocate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rasterize_svg_exact(c.svg, c.fonts, c.w, c.h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, c.step);
    EXPECT_TRUE(r.error().error.is<app_error::Config>());
    if (c.step == SvgStep::Parse) {
      // The parser's own text, the same the scaled rasteriser puts after its prefix.
      const std::string scaled = test::message_of([&] { (void)rasterize_svg(c.svg, std::nullopt, 1); });
      EXPECT_EQ("SVG parse failed: " + r.error().error.message(), scaled);
      auto boxes = svg_layer_boxes(c.svg, c.fonts, std::vector<std::string>{"a"});
      ASSERT_FALSE(boxes);
      EXPECT_EQ(boxes.error().step, SvgStep::Parse);
      EXPECT_EQ(boxes.error().error.message(), r.error().error.message());
    }
    if (c.step == SvgStep::Allocate) {
      EXPECT_EQ(r.error().error.message(), "Could not allocate a " + std::to_string(c.w) + "x" + std::to_string(c.h) + " raster");
    }
  }
}

void expect_box(const LayerBox& got, const LayerBox& want, double tolerance) {
  EXPECT_NEAR(got.x, want.x, tolerance);
  EXPECT_NEAR(got.y, want.y, tolerance);
  EXPECT_NEAR(got.width, want.width, tolerance);
  EXPECT_NEAR(got.height, want.height, tolerance);
}

TEST(SvgLayerBoxesTest, BoxesOfTransformedStrokedHiddenAndAbsentElements) {
  keep_font_root();
  const std::string svg = doc(
      "width='400' height='300'",
      "<g id='moved' transform='translate(10 20) scale(2)'><rect x='5' y='5' width='10' height='10'/>"
      "<rect id='inner' x='20' y='0' width='5' height='40'/></g>"
      "<g id='turned' transform='rotate(45 200 200)'><rect x='190' y='190' width='20' height='20'/></g>"
      "<rect id='stroked' x='100' y='10' width='20' height='10' fill='none' stroke='#000' stroke-width='8'/>"
      "<rect id='hidden' x='50' y='50' width='30' height='30' display='none'/>"
      "<g id='hidden-parent' display='none'><rect id='under-hidden' x='1' y='1' width='9' height='9'/></g>"
      "<rect id='transparent' x='300' y='10' width='10' height='10' fill-opacity='0'/>"
      "<g id='empty-group'/>"
      "<defs><rect id='defined' x='0' y='0' width='50' height='50'/></defs>");
  struct Case {
    std::string id;
    LayerBox want;
  };
  const Case cases[] = {
      {"moved", {20, 20, 40, 80}},
      {"inner", {50, 20, 10, 80}},
      {"stroked", {100, 10, 20, 10}},  // the stroke's 4 units on each side do not count
      {"transparent", {300, 10, 10, 10}},  // drawn, if invisibly
      {"hidden", {}},
      {"hidden-parent", {}},
      {"under-hidden", {}},
      {"empty-group", {}},
      {"defined", {}},
      {"missing", {}},
      {"", {}},
      {"moved#inner", {}},
      {std::string("moved\0x", 7), {}},
      {"moved", {20, 20, 40, 80}},  // an id asked twice is answered twice
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) ids.push_back(c.id);
  auto boxes = svg_layer_boxes(svg, fontdb::shared_fontdb(), ids);
  ASSERT_TRUE(boxes) << boxes.error().error.message();
  ASSERT_EQ(boxes->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE("id '" + ids[i] + "'");
    expect_box((*boxes)[i], cases[i].want, 1e-3);
  }
  // librsvg 2.54 widens the box of rotated content beyond its corners (a 20-unit square turned by
  // 45 degrees comes back 56.6 wide, not 28.3); what holds is that the box covers the corners.
  const double half_diagonal = 10 * std::sqrt(2.0);
  const std::vector<std::string> turned_id = {"turned"};
  auto turned = svg_layer_boxes(svg, fontdb::shared_fontdb(), turned_id);
  ASSERT_TRUE(turned);
  const LayerBox& t = turned->at(0);
  EXPECT_LE(t.x, 200 - half_diagonal);
  EXPECT_LE(t.y, 200 - half_diagonal);
  EXPECT_GE(t.x + t.width, 200 + half_diagonal);
  EXPECT_GE(t.y + t.height, 200 + half_diagonal);
  EXPECT_LT(t.width, 80);
  auto none = svg_layer_boxes(svg, fontdb::shared_fontdb(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Boxes are in the coordinates of the document's own width and height, the space that
// rasterize_svg_exact scales to its raster: a viewBox at half the size doubles them.
TEST(SvgLayerBoxesTest, BoxesAreInTheDocumentsOwnSize) {
  keep_font_root();
  struct Case {
    std::string size_attrs;
    LayerBox want;
  };
  const Case cases[] = {
      {"width='100' height='50'", {10, 10, 10, 5}},
      {"width='200' height='100' viewBox='0 0 100 50'", {20, 20, 20, 10}},
      {"width='200' height='100' viewBox='10 10 100 50'", {0, 0, 20, 10}},
      {"viewBox='0 0 100 50'", {10, 10, 10, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size_attrs);
    const std::vector<std::string> ids = {"r"};
    auto boxes = svg_layer_boxes(doc(c.size_attrs, "<rect id='r' x='10' y='10' width='10' height='5'/>"),
                                 fontdb::shared_fontdb(), ids);
    ASSERT_TRUE(boxes) << boxes.error().error.message();
    expect_box(boxes->at(0), c.want, 1e-3);
  }
}

// A line of text is boxed by its glyph outlines: the fixture's triangles reach from the baseline
// to half the size and end 500 units into the last advance, where the face's ascent and descent
// would give a box a whole size high. Advances are not rounded to whole pixels: at size 33 each
// is 19.8. White space alone and an empty line draw nothing.
TEST(SvgLayerBoxesTest, TextIsBoxedByItsGlyphOutlines) {
  FixtureFonts fonts;
  const auto line = [](std::string_view id, int size, std::string_view text) {
    return "<text id='" + std::string(id) + "' xml:space='preserve' x='0' y='1000' font-family='Fixture Sans' "
           "font-size='" + std::to_string(size) + "' font-weight='400' font-style='normal'>" + std::string(text) +
           "</text>";
  };
  const std::string svg = doc("width='6000' height='2500'",
                              line("aa", 100, "AA") + line("five", 33, "AAAAA") + line("spaced", 100, "  A") +
                                  line("blank", 100, "   ") + line("empty", 100, ""));
  const std::vector<std::string> ids = {"aa", "five", "spaced", "blank", "empty"};
  auto boxes = svg_layer_boxes(svg, fonts.db, ids);
  ASSERT_TRUE(boxes) << boxes.error().error.message();
  // "AA": advances 60 + 60, the second triangle ending at 60 + 50.
  expect_box((*boxes)[0], {0, 950, 110, 50}, 0.02);
  expect_box((*boxes)[1], {0, 1000 - 16.5, 4 * 19.8 + 16.5, 16.5}, 0.02);
  const LayerBox& spaced = (*boxes)[2];
  EXPECT_NEAR(spaced.width, 50, 0.02);
  EXPECT_NEAR(spaced.height, 50, 0.02);
  EXPECT_GT(spaced.x, 0);
  expect_box((*boxes)[3], {}, 0);
  expect_box((*boxes)[4], {}, 0);
}

// Each call binds a font map of its own database to its thread: calls on several threads at once
// with private databases and the shared one answer as each does alone.
TEST(SvgLayerBoxesTest, ThreadsMeasuringAtOnceAgree) {
  keep_font_root();
  FixtureFonts fonts;
  const std::string svg = doc("width='600' height='200'",
                              "<text id='t' x='0' y='100' font-family='Fixture Sans' font-size='50'>AAA</text>");
  const std::vector<std::string> ids = {"t"};
  const auto alone = svg_layer_boxes(svg, fonts.db, ids);
  const auto alone_shared = svg_layer_boxes(svg, fontdb::shared_fontdb(), ids);
  ASSERT_TRUE(alone && alone_shared);
  std::vector<std::vector<LayerBox>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto b = svg_layer_boxes(svg, i % 2 ? fontdb::shared_fontdb() : fonts.db, ids);
        if (b) got[i] = std::move(*b);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 1u);
    const LayerBox& want = (i % 2 ? *alone_shared : *alone)[0];
    EXPECT_EQ(got[i][0].x, want.x);
    EXPECT_EQ(got[i][0].width, want.width);
    EXPECT_EQ(got[i][0].height, want.height);
  }
}

}  // namespace
}  // namespace zorv::board_render
