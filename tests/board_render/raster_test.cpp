// Rasters: the PNG and JPEG pixel formulas and the written file structure, the decode of every
// accepted format with its background, the refusals before any decoder runs, cover crop and the
// source-over composite.

#include "board_render/raster.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/error.hpp"
#include "platform/image_tool.hpp"
#include "support/error_text.hpp"
#include "support/image_fixtures.hpp"

namespace zorv::board_render {
namespace {

using zorv::testing::FixtureFormat;
using zorv::testing::FixtureSpec;

Raster filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  Raster r{{}, w, h};
  for (std::uint32_t i = 0; i < w * h; ++i) r.pixels.insert(r.pixels.end(), px.begin(), px.end());
  return r;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
         std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint32_t(std::uint8_t(s[at + 3]));
}

std::vector<std::string> png_chunks(const std::string& png) {
  std::vector<std::string> types;
  for (std::size_t pos = 8; pos + 12 <= png.size();) {
    types.push_back(png.substr(pos + 4, 4));
    pos += 12 + be32(png, pos);
  }
  return types;
}

TEST(RasterTest, PngStoresStraightAlphaInOnlyTheThreeCoreChunks) {
  struct Case {
    std::array<std::uint8_t, 4> stored, want;
  };
  const Case cases[] = {
      {{12, 200, 37, 255}, {12, 200, 37, 255}},  // opaque passes unchanged
      {{128, 0, 0, 128}, {255, 0, 0, 128}},      // half-transparent red
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{10, 20, 30, 40}, {64, 128, 191, 40}},
  };
  for (const auto& c : cases) {
    const std::string png = filled(3, 2, c.stored).to_png();
    EXPECT_EQ(png_chunks(png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    EXPECT_EQ(png[24], 8) << "bit depth";
    EXPECT_EQ(png[25], 6) << "colour type";
    auto back = image_tool::decode_rgba(bytes_of(png), image_tool::Loader::Png);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->pixels.size(), 24u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back->pixels[i], c.want[i]) << "channel " << i;
  }
}

// Premultiplied pixels, each channel at most its alpha: runs of opaque, clear and partly clear
// pixels with noise in between, so that the up filter sees both equal and differing rows.
Raster noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Raster r{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4), w, h};
  for (std::size_t i = 0; i < r.pixels.size(); i += 4) {
    const std::uint32_t kind = gen() % 4;
    const std::uint8_t a = kind == 0 ? 0 : kind == 1 ? 255 : static_cast<std::uint8_t>(gen());
    r.pixels[i + 3] = a;
    for (int c = 0; c < 3; ++c) r.pixels[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(gen() % (a + 1u));
  }
  return r;
}

Raster cut(const Raster& r, PixelRect rect) {
  Raster out{{}, rect.width, rect.height};
  for (std::uint32_t y = 0; y < rect.height; ++y) {
    const auto* from = r.pixels.data() + ((std::size_t{rect.y} + y) * r.width + rect.x) * 4;
    out.pixels.insert(out.pixels.end(), from, from + std::size_t{rect.width} * 4);
  }
  return out;
}

TEST(RasterTest, FastPngDecodesToThePixelsOfThePngOfTheCutRaster) {
  struct Case {
    std::uint32_t w, h;
    PixelRect rect;
    std::size_t bands;  // compressed on their own (one IDAT chunk each)
  };
  const Case cases[] = {
      {1, 1, {0, 0, 1, 1}, 1},
      {3, 2, {0, 0, 3, 2}, 1},
      {5, 7, {1, 2, 3, 4}, 1},
      {9, 9, {8, 8, 1, 1}, 1},               // the last pixel alone
      {800, 700, {0, 0, 800, 700}, 2},
      {1100, 1000, {0, 0, 1100, 1000}, 4},   // a full frame's size: the most bands
      {1100, 1000, {7, 13, 1093, 700}, 2},   // bands starting inside the raster's rows
      {300, 4000, {0, 1, 300, 3999}, 4},     // narrow rows, many a band
  };
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.rect.x) +
                              "," + std::to_string(c.rect.y);
    const Raster r = noise(c.w, c.h, c.w * 31 + c.h);
    const std::string png = fast_png(r, c.rect);
    const std::string small = cut(r, c.rect).to_png();

    // Chunks: IHDR, the bands' IDATs, IEND, each with its CRC; one zlib stream across the IDATs
    // that inflates whole, its Adler-32 checked, to a filter byte and the bytes of every row.
    std::vector<std::string> types, want_types{"IHDR"};
    want_types.insert(want_types.end(), c.bands, "IDAT");
    want_types.push_back("IEND");
    std::string stream;
    ASSERT_EQ(png.substr(0, 8), small.substr(0, 8)) << label;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
      const std::uint32_t n = be32(png, pos);
      ASSERT_LE(pos + 12 + n, png.size()) << label;
      types.push_back(png.substr(pos + 4, 4));
      EXPECT_EQ(be32(png, pos + 8 + n), crc32(0, reinterpret_cast<const Bytef*>(png.data() + pos + 4), n + 4))
          << label << " chunk " << types.back();
      if (types.back() == "IDAT") stream += png.substr(pos + 8, n);
      pos += 12 + n;
    }
    EXPECT_EQ(types, want_types) << label;
    EXPECT_EQ(png.substr(8, 25), small.substr(8, 25)) << label << ": IHDR as the small PNG writes it";
    std::vector<std::uint8_t> rows((std::size_t{c.rect.width} * 4 + 1) * c.rect.height + 1);
    uLongf rows_size = rows.size();
    EXPECT_EQ(uncompress(rows.data(), &rows_size, reinterpret_cast<const Bytef*>(stream.data()), stream.size()), Z_OK)
        << label;
    EXPECT_EQ(rows_size, rows.size() - 1) << label;

    auto fast = image_tool::decode_rgba(bytes_of(png), image_tool::Loader::Png);
    auto want = image_tool::decode_rgba(bytes_of(small), image_tool::Loader::Png);
    ASSERT_TRUE(fast) << label << ": " << fast.error();
    ASSERT_TRUE(want) << label << ": " << want.error();
    EXPECT_EQ(fast->width, c.rect.width) << label;
    EXPECT_EQ(fast->height, c.rect.height) << label;
    EXPECT_TRUE(fast->pixels == want->pixels) << label;
  }
}

TEST(RasterTest, FastPngRefusesAPartNotInsideTheRaster) {
  const Raster r = filled(4, 3, {1, 2, 3, 255});
  Raster short_bytes = r;
  short_bytes.pixels.resize(10);
  const std::pair<const Raster*, PixelRect> cases[] = {
      {&r, {0, 0, 0, 3}}, {&r, {0, 0, 4, 0}}, {&r, {4, 0, 1, 1}},          {&r, {0, 3, 1, 1}},
      {&r, {1, 0, 4, 3}}, {&r, {0, 1, 4, 3}}, {&r, {0, 0, 0xffffffffu, 3}}, {&short_bytes, {0, 0, 1, 1}},
  };
  for (const auto& [raster, rect] : cases) {
    EXPECT_EQ(test::message_of([&] { (void)fast_png(*raster, rect); }).rfind("PNG encode failed: ", 0), 0u)
        << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
  }
}

TEST(RasterTest, JpegFlattensPremultipliedPixelsOntoTheBackground) {
  struct Case {
    std::array<std::uint8_t, 4> stored;
    Rgb background, want;
  };
  const Case cases[] = {
      {{64, 0, 0, 128}, {255, 255, 255}, {191, 127, 127}},
      {{0, 0, 0, 0}, {244, 244, 245}, {244, 244, 245}},
      {{0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
      {{30, 60, 90, 255}, {255, 255, 255}, {30, 60, 90}},
  };
  for (const auto& c : cases) {
    const std::string jpeg = filled(16, 16, c.stored).to_jpeg(100, c.background);
    ASSERT_NE(jpeg.find("\xff\xc0", 0, 2), std::string::npos) << "baseline frame (SOF0)";
    EXPECT_EQ(jpeg.find("\xff\xc2", 0, 2), std::string::npos) << "no progressive frame";
    const Raster back = raster_from_image_bytes(bytes_of(jpeg), {0, 0, 0});
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back.pixels[i], c.want[i], 2) << "channel " << i;
  }
}

TEST(RasterTest, EncodersRefuseARasterWhoseBytesDisagreeWithItsSize) {
  Raster bad = filled(4, 4, {1, 2, 3, 255});
  bad.pixels.resize(10);
  EXPECT_EQ(test::message_of([&] { (void)bad.to_png(); }).rfind("PNG encode failed: ", 0), 0u);
  EXPECT_EQ(test::message_of([&] { (void)bad.to_jpeg(85, {0, 0, 0}); }).rfind("JPEG encode failed: ", 0), 0u);
}

// The streamed encoding is to_png's bytes, in pieces that stay small however large the picture;
// what the writer throws stops the encoding and comes out as it was thrown.
TEST(RasterTest, AStreamedPngIsThePngInSmallPieces) {
  // Noise with translucent rows, so that the file spans many pieces and both row paths run.
  Raster r{{}, 700, 500};
  std::mt19937 random(7);
  r.pixels.resize(std::size_t{700} * 500 * 4);
  for (std::size_t i = 0; i < r.pixels.size(); i += 4) {
    const std::uint8_t a = (i / (700 * 4)) % 3 == 0 ? static_cast<std::uint8_t>(random() % 256) : 255;
    for (int c = 0; c < 3; ++c) r.pixels[i + c] = static_cast<std::uint8_t>(random() % (a + 1));
    r.pixels[i + 3] = a;
  }
  const std::string whole = r.to_png();
  ASSERT_GT(whole.size(), std::size_t{1} << 20);
  std::string joined;
  std::size_t pieces = 0, largest = 0;
  r.write_png([&](std::string_view piece) {
    joined.append(piece);
    ++pieces;
    largest = std::max(largest, piece.size());
  });
  EXPECT_EQ(joined, whole);
  EXPECT_GT(pieces, 3u);
  EXPECT_LE(largest, std::size_t{320} << 10);

  struct DiskFull {};
  int calls = 0;
  EXPECT_THROW(r.write_png([&](std::string_view) {
    if (++calls == 2) throw DiskFull{};
  }),
               DiskFull);
  EXPECT_EQ(calls, 2);
  Raster bad = filled(4, 4, {1, 2, 3, 255});
  bad.pixels.resize(10);
  EXPECT_EQ(test::message_of([&] { bad.write_png([](std::string_view) {}); }).rfind("PNG encode failed: ", 0), 0u);
}

TEST(RasterTest, EveryAcceptedFormatDecodesOpaqueOntoItsBackground) {
  const FixtureFormat formats[] = {FixtureFormat::Png,  FixtureFormat::Jpeg, FixtureFormat::Gif,
                                   FixtureFormat::Webp, FixtureFormat::Tiff, FixtureFormat::Bmp,
                                   FixtureFormat::Ico};
  for (FixtureFormat f : formats) {
    SCOPED_TRACE(std::string(zorv::testing::fixture_name(f)));
    FixtureSpec spec;
    spec.width = 40;
    spec.height = 30;
    auto bytes = zorv::testing::make_image(f, spec);
    ASSERT_TRUE(bytes);
    const Raster r = raster_from_image_bytes(bytes_of(*bytes), {244, 244, 245});
    EXPECT_EQ(r.width, 40u);
    EXPECT_EQ(r.height, 30u);
    ASSERT_EQ(r.pixels.size(), 40u * 30 * 4);
    for (std::size_t i = 3; i < r.pixels.size(); i += 4) ASSERT_EQ(r.pixels[i], 255);
  }
  // The transparent left half of the image takes the background exactly.
  FixtureSpec spec;
  spec.alpha = true;
  auto png = zorv::testing::make_image(FixtureFormat::Png, spec);
  ASSERT_TRUE(png);
  const Raster r = raster_from_image_bytes(bytes_of(*png), {244, 244, 245});
  EXPECT_EQ((std::vector<std::uint8_t>(r.pixels.begin(), r.pixels.begin() + 4)),
            (std::vector<std::uint8_t>{244, 244, 245, 255}));
}

TEST(RasterTest, HostileImagesAnswerTheDecodeError) {
  auto png_claiming = [](std::uint32_t w, std::uint32_t h) {
    return zorv::testing::png_header(w, h) + std::string(64, '\0');
  };
  // Small, so libvips decodes it in one go: the cut falls in the scan data, and the failed
  // read is lost on the way to the pixel copy.
  const std::string jpeg = *zorv::testing::make_image(FixtureFormat::Jpeg, FixtureSpec{});
  struct Case {
    std::string name, bytes, says;
  };
  const std::vector<Case> cases = {
      {"side beyond 16000", png_claiming(16001, 10), "16001x10"},
      {"bomb", png_claiming(60000, 60000), "60000x60000"},
      {"over 40 megapixels", png_claiming(8000, 5001), "8000x5001"},
      {"over 64 MiB", std::string((64u << 20) + 1, 'B'), "67108865 bytes"},
      {"PNG cut inside its header", png_claiming(64, 48).substr(0, 20), "header"},
      {"PostScript for ImageMagick", "%!PS-Adobe-3.0\n0 0 moveto showpage\n", "header"},
      {"MVG for ImageMagick", "viewbox 0 0 10 10 fill red circle 5,5 5,1\n", "header"},
      {"empty", "", "header"},
      {"JPEG cut in half", jpeg.substr(0, jpeg.size() / 2), ""},
      {"HEIC", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = test::message_of([&] { (void)raster_from_image_bytes(bytes_of(c.bytes), {0, 0, 0}); });
    EXPECT_EQ(msg.rfind("image decode failed: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
  }
}

// Column x holds red x, row y green y, so a crop tells which part it kept.
Raster gradient(std::uint32_t w, std::uint32_t h) {
  Raster r{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = r.pixels.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[3] = 255;
    }
  }
  return r;
}

TEST(RasterTest, CoverCropKeepsTheCentreOfTheLongerSide) {
  const Raster wide = cover_raster(gradient(200, 100), 100, 100);
  ASSERT_EQ(wide.width, 100u);
  ASSERT_EQ(wide.height, 100u);
  EXPECT_EQ(wide.pixels[0], 50);
  EXPECT_EQ(wide.pixels[99 * 4], 149);

  const Raster tall = cover_raster(gradient(100, 200), 100, 100);
  EXPECT_EQ(tall.pixels[1], 50);
  EXPECT_EQ(tall.pixels[(99 * 100) * 4 + 1], 149);

  const Raster same = gradient(100, 100);
  EXPECT_EQ(cover_raster(same, 100, 100).pixels, same.pixels);

  // Scaled up: 40 x 20 covers 100 x 100 at 200 x 100, cut to its middle, opaque everywhere.
  const Raster up = cover_raster(gradient(40, 20), 100, 100);
  ASSERT_EQ(up.pixels.size(), 100u * 100 * 4);
  for (std::size_t i = 3; i < up.pixels.size(); i += 4) ASSERT_EQ(up.pixels[i], 255);

  // Too few bytes: opaque black at the target size; a zero target is raised to 1.
  Raster broken{std::vector<std::uint8_t>(7, 9), 10, 10};
  const Raster black = cover_raster(broken, 4, 0);
  EXPECT_EQ(black.width, 4u);
  EXPECT_EQ(black.height, 1u);
  EXPECT_EQ(black.pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
}

TEST(RasterTest, CompositeIsPremultipliedSourceOver) {
  struct Case {
    std::array<std::uint8_t, 4> dst, src, want;
  };
  const Case cases[] = {
      {{10, 20, 30, 255}, {1, 2, 3, 255}, {1, 2, 3, 255}},      // opaque source replaces
      {{10, 20, 30, 255}, {99, 99, 99, 0}, {10, 20, 30, 255}},  // transparent source leaves
      {{200, 100, 0, 255}, {64, 0, 0, 128}, {164, 50, 0, 255}},
      {{0, 0, 0, 0}, {64, 0, 0, 128}, {64, 0, 0, 128}},
  };
  for (const auto& c : cases) {
    Raster d = filled(2, 2, c.dst);
    composite_over(d, filled(2, 2, c.src));
    EXPECT_EQ(d.pixels, filled(2, 2, c.want).pixels);
  }
  Raster d = filled(2, 2, {5, 6, 7, 255});
  const Raster before = d;
  composite_over(d, filled(2, 3, {1, 1, 1, 255}));
  EXPECT_EQ(d.pixels, before.pixels);
}

}  // namespace
}  // namespace zorv::board_render
