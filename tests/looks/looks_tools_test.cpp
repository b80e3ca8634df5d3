// The Looks image tools' pixel work: grade_pixel against a 32-bit reference (step order and f32
// rounding matter), the whole-image grade against grade_pixel, apply_op's and output_name's
// edges, the settings readers, and composite against Pillow's LANCZOS with layers half
// outside the base, plus a layer whose computed size is far beyond any memory.

#include "looks/looks_tools.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/process.hpp"
#include "support/image_fixtures.hpp"

namespace zorv::looks_tools {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using image_tool::SampleDepth;
using Rgb = std::array<std::uint8_t, 3>;

// The grade written out step by step in f32; `brightness_first` swaps the first two steps and
// `warmth_first` the last two, to show that the order changes bytes.
Rgb reference_grade(const GradeSpec& s, Rgb in, bool brightness_first = false, bool warmth_first = false) {
  // Works on 0..1 floats and leaves them unclamped between steps, so a value pushed past 1 by one
  // step can be brought back by the next.
  float c[3];
  for (int i = 0; i < 3; ++i) c[i] = static_cast<float>(in[i]) / 255.0f;
  auto contrast = [&] {
    // The zero test is more than a shortcut: with a factor of 1, subtracting and adding 0.5 can
    // still round a small value in f32.
    if (s.contrast == 0.0f) return;
    const float k = s.contrast / 100.0f + 1.0f;
    // Scales the distance from mid-grey. At contrast 50 the factor is 1.5, so 200 becomes (0.7843
    // - 0.5) * 1.5 + 0.5 = 0.9265, which is 236 as a byte.
    for (float& v : c) v = (v - 0.5f) * k + 0.5f;
  };
  auto brightness = [&] {
    if (s.brightness == 0.0f) return;
    for (float& v : c) v = v + s.brightness / 100.0f;
  };
  auto saturation = [&] {
    if (s.saturation == 0.0f) return;
    // The luma is taken once, before the loop overwrites the channels it is made from. The
    // brackets fix the order of the f32 additions, which affects rounding.
    const float l = (0.2126f * c[0] + 0.7152f * c[1]) + 0.0722f * c[2];
    const float k = s.saturation / 100.0f + 1.0f;
    for (float& v : c) v = (v - l) * k + l;
  };
  auto warmth = [&] {
    if (s.warmth == 0.0f) return;
    // At 100 the shift is 0.15, or 38.25 in byte units: a grey of 100 turns into red 138 and blue
    // 62, with green untouched.
    const float d = s.warmth / 100.0f * 0.15f;
    c[0] = c[0] + d;
    c[2] = c[2] - d;
  };
  if (brightness_first) brightness(), contrast();
  else contrast(), brightness();
  if (warmth_first) warmth(), saturation();
  else saturation(), warmth();
  Rgb out{};
  for (int i = 0; i < 3; ++i) {
    // The only clamp to the valid range, after the last step. In the "clamped both ways" case red
    // reaches about 2.6 and green about -0.5 before it.
    const float v = std::clamp(c[i], 0.0f, 1.0f) * 255.0f;
    // std::round takes halves away from zero, so a result that lands on a half, such as 25.5,
    // gives 26.
    out[i] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
  }
  return out;
}

TEST(GradePixel, MatchesTheF32ReferenceWhereOrderAndPrecisionShow) {
  struct Case {
    const char* what;
    GradeSpec spec;  // brightness, contrast, saturation, warmth
    Rgb in;
    Rgb want;
  };
  const Case cases[] = {
      {"contrast alone", {0, 50, 0, 0}, {200, 100, 50}, {236, 86, 11}},
      // Brightness after contrast: the other order gives 255, 163, 88.
      {"contrast then brightness", {20, 50, 0, 0}, {200, 100, 50}, {255, 137, 62}},
      // In f64 the green would round to 195.
      {"f32 brightness", {10, 0, 0, 0}, {0, 170, 51}, {26, 196, 77}},
      {"f32 darkening", {-50, 0, 0, 0}, {0, 17, 153}, {0, 0, 26}},
      // Warmth after the desaturation keeps its tint; the other order leaves grey.
      {"desaturate then warm", {0, 0, -100, 100}, {100, 100, 100}, {138, 100, 62}},
      {"clamped both ways", {80, 300, 0, -400}, {250, 10, 128}, {255, 0, 255}},
      {"all zero leaves the pixel", {0, 0, 0, 0}, {1, 128, 254}, {1, 128, 254}},
  };
  // The reference is held to the fixed numbers as well, so the sweep below compares grade_pixel
  // with something already checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reference_grade(c.spec, c.in), c.want);
    EXPECT_EQ(grade_pixel(c.spec, c.in[0], c.in[1], c.in[2]), c.want);
  }
  // Run with the steps swapped, the reference must miss the expected bytes; otherwise these two
  // cases would say nothing about order.
  EXPECT_NE(reference_grade({20, 50, 0, 0}, {200, 100, 50}, true), Rgb({255, 137, 62}));
  EXPECT_NE(reference_grade({0, 0, -100, 100}, {100, 100, 100}, false, true), Rgb({138, 100, 62}));

  // A sweep of settings over a spread of colours.
  const GradeSpec sweep[] = {{12.5f, -30, 45, 7}, {-3, 80, -60, -25}, {0, 0, 33, 0}, {1e-3f, 0, 0, 0}};
  for (const GradeSpec& s : sweep) {
    // The steps give 18 reds, 8 greens and 5 blues, 720 colours for each setting.
    for (int r = 0; r < 256; r += 15) {
      for (int g = 3; g < 256; g += 36) {
        for (int b = 7; b < 256; b += 50) {
          const Rgb in{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
          ASSERT_EQ(grade_pixel(s, in[0], in[1], in[2]), reference_grade(s, in)) << r << "," << g << "," << b;
        }
      }
    }
  }
}

// Builds a four-band picture by asking `colour` for each pixel, rows top to bottom with no padding
// between them. The sizes are widened to size_t before multiplying, so large pictures don't
// overflow 32 bits.
Picture rgba(std::uint32_t w, std::uint32_t h, auto colour) {
  Picture p;
  p.width = w;
  p.height = h;
  p.bands = 4;
  p.samples.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::array<std::uint8_t, 4> c = colour(x, y);
      std::copy(c.begin(), c.end(), p.samples.begin() + (std::size_t{y} * w + x) * 4);
    }
  }
  return p;
}

TEST(ApplyOp, GradeGivesRgbaOfGradePixelAndLeavesAlpha) {
  Picture grey16;
  grey16.width = 3;
  grey16.height = 1;
  grey16.bands = 2;
  grey16.depth = SampleDepth::U16;
  // Pairs of grey and alpha. 32896 is 128 * 257 and so becomes exactly 128; 1000 / 257 is 3.89 and
  // must round to 4, where dropping the low byte would give 3.
  const std::uint16_t samples[] = {0, 65535, 32896, 1000, 65535, 0};
  grey16.samples.assign(reinterpret_cast<const std::uint8_t*>(samples),
                        reinterpret_cast<const std::uint8_t*>(samples) + sizeof samples);
  const GradeSpec spec{5, 10, 20, 30};
  auto graded = apply_op(grey16, "grade", Json{{"brightness", 5}, {"contrast", 10}, {"saturation", 20}, {"warmth", 30}});
  // Two layers of result: the outer one fails on an error, the inner one is empty when the
  // settings change nothing. Both must hold before the picture is read.
  ASSERT_TRUE(graded && *graded);
  const Picture& out = **graded;
  ASSERT_EQ(out.bands, 4);
  ASSERT_EQ(out.depth, SampleDepth::U8);
  const std::uint8_t grey[] = {0, 128, 255};
  const std::uint8_t alpha[] = {255, 4, 0};
  for (int i = 0; i < 3; ++i) {
    // Grey is spread to three equal channels before grading. The last pixel has alpha 0 and its
    // colour is still expected to be graded.
    const Rgb want = grade_pixel(spec, grey[i], grey[i], grey[i]);
    EXPECT_EQ(Rgb({out.samples[i * 4], out.samples[i * 4 + 1], out.samples[i * 4 + 2]}), want) << i;
    EXPECT_EQ(out.samples[i * 4 + 3], alpha[i]) << i;
  }

  // Every byte value in every channel, through the whole-image pass.
  Picture rgb;
  rgb.width = 256;
  rgb.height = 3;
  rgb.bands = 3;
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 256; ++x) {
      // Row y runs channel y through 0 to 255 in order, while the other two channels follow a
      // different pattern, so the three are rarely equal.
      for (int c = 0; c < 3; ++c) rgb.samples.push_back(static_cast<std::uint8_t>(c == y ? x : (x * 7 + c * 50) % 256));
    }
  }
  // Each setting after the first leaves some steps at zero, so passes with skipped steps are
  // compared too.
  for (const GradeSpec& s : {GradeSpec{-12, 33.3f, -45, 8}, GradeSpec{7, 0, 0, -60}, GradeSpec{0, -90, 150, 0}}) {
    auto r = apply_op(rgb, "grade",
                      Json{{"brightness", s.brightness}, {"contrast", s.contrast}, {"saturation", s.saturation},
                           {"warmth", s.warmth}});
    ASSERT_TRUE(r && *r);
    for (std::size_t p = 0; p < 256 * 3; ++p) {
      const std::uint8_t* in = rgb.samples.data() + p * 3;
      const std::uint8_t* got = (*r)->samples.data() + p * 4;
      ASSERT_EQ(Rgb({got[0], got[1], got[2]}), grade_pixel(s, in[0], in[1], in[2])) << p;
      // The source has no alpha band, so the output has to be filled in as opaque.
      ASSERT_EQ(got[3], 255);
    }
  }
}

// Large enough to be split among threads; every pixel still equals grade_pixel's.
TEST(ApplyOp, GradeOfALargePictureMatchesGradePixelEverywhere) {
  Picture rgb;
  rgb.width = 1600;
  rgb.height = 1500;
  rgb.bands = 3;
  rgb.samples.resize(std::size_t{rgb.width} * rgb.height * 3);
  // A fixed seed makes the picture the same on each run. The unsigned product wraps by definition,
  // and the top byte is used because the low bits of such a generator repeat quickly.
  std::uint32_t seed = 12345;
  for (std::uint8_t& v : rgb.samples) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(seed >> 24);
  }
  const GradeSpec s{4, -17, 60, 22};
  auto r = apply_op(rgb, "grade", Json{{"brightness", 4}, {"contrast", -17}, {"saturation", 60}, {"warmth", 22}});
  ASSERT_TRUE(r && *r);
  // Checked first, because the loop below reads four bytes for each source pixel.
  ASSERT_EQ((*r)->samples.size(), std::size_t{rgb.width} * rgb.height * 4);
  for (std::size_t p = 0; p < std::size_t{rgb.width} * rgb.height; ++p) {
    const std::uint8_t* in = rgb.samples.data() + p * 3;
    const std::uint8_t* got = (*r)->samples.data() + p * 4;
    ASSERT_EQ(Rgb({got[0], got[1], got[2]}), grade_pixel(s, in[0], in[1], in[2])) << p;
    ASSERT_EQ(got[3], 255) << p;
  }
}

TEST(ApplyOp, EdgesOfGradeCropBatchAndUnknownTools) {
  // Red holds the column and green the row, so the first pixel of a crop tells where it was cut
  // from.
  const Picture image = rgba(10, 4, [](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255};
  });
  struct Unchanged {
    const char* op;
    Json params;
  };
  // Covers a zero setting beside a key that grade doesn't know, and a crop whose height of 250
  // percent is cut back to the whole picture.
  for (const Unchanged& u : {Unchanged{"grade", Json::object()}, Unchanged{"grade", Json{{"contrast", 0}, {"x", 5}}},
                             Unchanged{"crop", Json::object()}, Unchanged{"crop", Json{{"w", 100}, {"h", 250}}}}) {
    auto r = apply_op(image, u.op, u.params);
    ASSERT_TRUE(r) << u.params;
    EXPECT_FALSE(*r) << u.op << " " << u.params;
  }

  struct Crop {
    Json params;
    std::uint32_t left, top, width, height;
  };
  // Percentages are of the 10x4 picture. In the third row x is 2.5, rounded to 3, y is 0.5,
  // rounded to 1, and the size is 5 by 2. In the last, x 9.5 rounds to 10 and is held at column 9,
  // leaving one column, and the huge height ends at 4.
  const Crop crops[] = {
      {{{"x", 100}, {"w", 100}}, 9, 0, 1, 4},    // a one-pixel column at W - 1
      {{{"w", 0}}, 0, 0, 1, 4},                  // width at least 1
      {{{"x", 25}, {"y", 12.5}, {"w", 50}, {"h", 50}}, 3, 1, 5, 2},  // 2.5 rounds away from zero
      {{{"x", -40}, {"w", 35}}, 0, 0, 4, 4},     // clamped to 0, 3.5 rounds to 4
      {{{"x", 95}, {"w", 100}, {"h", 1e38}}, 10 - 1, 0, 1, 4},
  };
  for (const Crop& c : crops) {
    auto r = apply_op(image, "crop", c.params);
    ASSERT_TRUE(r && *r) << c.params;
    const Picture& out = **r;
    EXPECT_EQ(out.width, c.width) << c.params;
    EXPECT_EQ(out.height, c.height) << c.params;
    // Reads the origin back from the first pixel's red and green, as encoded above.
    EXPECT_EQ(out.samples[0], c.left) << c.params;
    EXPECT_EQ(out.samples[1], c.top) << c.params;
  }

  struct Refused {
    const char* op;
    Json params;
    std::string text;
  };
  // The first two rows differ in where the null stands: as the whole settings value it is measured
  // against the struct, inside a field against f32.
  const Refused refused[] = {
      {"grade", nullptr, "Colour grade settings could not be read: invalid type: null, expected struct GradeSpec"},
      {"grade", Json{{"warmth", nullptr}}, "Colour grade settings could not be read: invalid type: null, expected f32"},
      {"crop", Json{{"x", "10"}}, "Crop settings could not be read: invalid type: string \"10\", expected f32"},
      {"batch", Json::object(), "Batch doesn't change the picture \u2014 it hands the ones below it along"},
      {"Grade", Json::object(), "\"Grade\" isn't a tool this version of Zorv can run"},
      {"", Json::object(), "\"\" isn't a tool this version of Zorv can run"},
  };
  for (const Refused& r : refused) {
    auto out = apply_op(image, r.op, r.params);
    ASSERT_FALSE(out) << r.op;
    // The error's kind is asserted before its text is read, since get() is dereferenced on the
    // next line.
    ASSERT_TRUE(out.error().is<app_error::Stream>()) << out.error().message();
    EXPECT_EQ(out.error().get<app_error::Stream>()->text, r.text);
  }
}

TEST(ApplyOp, CropKeepsTheSourceLayout) {
  Picture rgb16;
  rgb16.width = 4;
  rgb16.height = 2;
  rgb16.bands = 3;
  rgb16.depth = SampleDepth::U16;
  std::vector<std::uint16_t> s(4 * 2 * 3);
  // 24 samples with distinct values, the largest 23001, so they fit in 16 bits and each one
  // identifies its position.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 1000 + 1);
  rgb16.samples.assign(reinterpret_cast<const std::uint8_t*>(s.data()),
                       reinterpret_cast<const std::uint8_t*>(s.data()) + s.size() * 2);
  // Half of 4 columns and half of 2 rows put the origin at column 2, row 1; with no size given,
  // the remaining 2x1 pixels are kept.
  auto r = apply_op(rgb16, "crop", Json{{"x", 50}, {"y", 50}});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->depth, SampleDepth::U16);
  EXPECT_EQ((*r)->bands, 3);
  // Two pixels of three bands at two bytes each: 12 bytes. A crop that narrowed the samples to 8
  // bits would give 6.
  ASSERT_EQ((*r)->samples.size(), 2u * 1 * 3 * 2);
  std::uint16_t first = 0;
  // Copying the bytes avoids reading a byte buffer through a 16-bit pointer.
  std::memcpy(&first, (*r)->samples.data(), 2);
  // Row 1, column 2 is pixel 6, whose first sample has index 18 and so the value 18001.
  EXPECT_EQ(first, (1 * 4 + 2) * 3 * 1000 + 1);
}

TEST(OutputName, StemAndExtension) {
  // Only the last dot splits off an extension, whose case is kept. A leading dot belongs to the
  // stem, a missing extension becomes .png, an empty name becomes "image", and a trailing dot
  // stays as it is.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"portrait.jpg", "grade"}, "portrait-grade.jpg"},
      {{"scan", "crop"}, "scan-crop.png"},
      {{"look.jpg.png", "layers"}, "look.jpg-layers.png"},
      {{"a.b.TIFF", "grade"}, "a.b-grade.TIFF"},
      {{".hidden", "grade"}, ".hidden-grade.png"},
      {{"", "grade"}, "image-grade.png"},
      {{"trailing.", "crop"}, "trailing-crop."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(output_name(in.first, in.second), want) << in.first;
}

TEST(Readers, PresentKeysTypedOthersIgnored) {
  // `w` is left out and must come back as its default of 100, while the unknown key is passed over
  // even though its value is an array.
  auto layer = read_layer_spec(Json{{"file", "a.png"}, {"x", -5}, {"opacity", 50.5}, {"extra", {1, 2}}});
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->file, "a.png");
  EXPECT_EQ(layer->x, -5.0f);
  EXPECT_EQ(layer->w, 100.0f);
  EXPECT_EQ(layer->opacity, 50.5f);
  EXPECT_EQ(read_layer_spec(Json{{"x", 1}}).error(), "missing field `file`");
  EXPECT_FALSE(read_layer_spec(Json{{"file", 3}}));
  // A null is refused rather than treated as an absent key, which would have taken the default.
  EXPECT_FALSE(read_layer_spec(Json{{"file", "a"}, {"w", nullptr}}));
  EXPECT_FALSE(read_crop_spec(Json::array({1, 2, 3, 4, 5})));
}

TEST(DescribePrompt, OnlyTheExactWordsSelect) {
  const std::string caption(describe_prompt("caption"));
  EXPECT_TRUE(caption.starts_with("Write one caption for this image"));
  // An empty or unknown word falls back to the caption prompt, and so does a known word in other
  // letter case.
  EXPECT_EQ(describe_prompt(""), caption);
  EXPECT_EQ(describe_prompt("Alt"), caption);
  EXPECT_EQ(describe_prompt("TAGS"), caption);
  EXPECT_TRUE(describe_prompt("alt").starts_with("Write alt text for this image"));
  EXPECT_TRUE(describe_prompt("tags").starts_with("List 5-10 lowercase search tags"));
  EXPECT_TRUE(describe_prompt("prompt").starts_with("Write a generation prompt"));
}

// A 1-pixel-wide layer 16,000 pixels tall at 400 % of a 1000-pixel base computes to 4000 x
// 64,000,000 pixels; only the region on the base is drawn.
TEST(Composite, ALayerFarBeyondTheBaseCostsTheBase) {
  Picture base = rgba(1000, 8, [](auto, auto) { return std::array<std::uint8_t, 4>{0, 0, 0, 255}; });
  Picture tall = rgba(1, 16000, [](auto, auto) { return std::array<std::uint8_t, 4>{200, 40, 90, 255}; });
  std::vector<std::pair<LayerSpec, Picture>> layers;
  // At 400 percent the layer is 4000 wide. Its left edge is at -100 and its top at -4, so it
  // covers the whole 1000x8 base and no base pixel may keep its black.
  layers.emplace_back(LayerSpec{"tall.png", -10, -50, 400, 100}, std::move(tall));
  const Picture out = composite(std::move(base), std::move(layers));
  ASSERT_EQ(out.width, 1000u);
  ASSERT_EQ(out.height, 8u);
  for (std::size_t i = 0; i < out.samples.size(); i += 4) {
    ASSERT_EQ(out.samples[i], 200) << i / 4;
    ASSERT_EQ(out.samples[i + 1], 40) << i / 4;
    ASSERT_EQ(out.samples[i + 2], 90) << i / 4;
  }
  // Positions that saturate draw nothing.
  Picture again = rgba(20, 20, [](auto, auto) { return std::array<std::uint8_t, 4>{1, 2, 3, 255}; });
  std::vector<std::pair<LayerSpec, Picture>> far;
  // With offsets this far out, the layer must miss the base altogether; an offset that wrapped
  // round instead could land on it.
  far.emplace_back(LayerSpec{"x", 1e38f, -1e38f, 400, 100},
                   rgba(5, 5, [](auto, auto) { return std::array<std::uint8_t, 4>{9, 9, 9, 255}; }));
  // `again` is passed without std::move because its samples are needed for the comparison
  // afterwards.
  const Picture same = composite(again, std::move(far));
  EXPECT_EQ(same.samples, again.samples);
}

// A layer of the base's own size at w 100 is resampled at whole-pixel centres, which reproduces
// it exactly: the drawing, split among threads on a picture this size, misses no row or column.
TEST(Composite, AnOpaqueLayerOfTheBaseSizeReplacesItExactly) {
  // Red changes by 7 from column to column and green by 3 from row to row, wrapping at 256, so a
  // shift by one row or column shows up in the comparison.
  auto pattern = [](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 3),
                                       static_cast<std::uint8_t>(x ^ y), 255};
  };
  const Picture layer = rgba(1200, 1000, pattern);
  std::vector<std::pair<LayerSpec, Picture>> layers;
  layers.emplace_back(LayerSpec{"same.png", 0, 0, 100, 100}, layer);
  // The base is fully transparent, so a pixel the drawing missed would keep alpha 0 where the
  // layer has 255.
  const Picture out =
      composite(rgba(1200, 1000, [](auto, auto) { return std::array<std::uint8_t, 4>{0, 0, 0, 0}; }), std::move(layers));
  EXPECT_EQ(out.samples, layer.samples);
}

// Returns the first interpreter that can actually import PIL, not merely one that starts, and an
// empty string when none can.
std::string python_with_pil() {
  for (const char* p : {"/usr/bin/python3", "python3"}) {
    auto r = process::run(p, process::Options{.args = {"-c", "import PIL"}});
    if (r && r->ok()) return p;
  }
  return {};
}

// Pillow's LANCZOS resize, the opacity and the straight-alpha over of the composite, written
// independently in Python (doubles), on raw RGBA files.
constexpr const char* kPillowComposite = R"(
import json, math, sys
from PIL import Image
spec = json.load(open(sys.argv[1]))
W, H = spec["w"], spec["h"]
base = bytearray(open(spec["base"], "rb").read())
def rnd(v):
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)
for L in spec["layers"]:
    im = Image.frombytes("RGBA", (L["lw"], L["lh"]), open(L["path"], "rb").read())
    tw = max(rnd(min(max(L["wp"], 1.0), 400.0) / 100.0 * W), 1)
    th = max(rnd(tw / max(L["lw"] / L["lh"], 0.0001)), 1)
    o = min(max(L["opacity"], 0.0), 100.0) / 100.0
    left, top = rnd(L["x"] / 100.0 * W), rnd(L["y"] / 100.0 * H)
    px = im.resize((tw, th), Image.LANCZOS).tobytes()
    for y in range(max(0, top), min(H, top + th)):
        for x in range(max(0, left), min(W, left + tw)):
            s = ((y - top) * tw + (x - left)) * 4
            d = (y * W + x) * 4
            la = px[s + 3]
            if o < 1.0:
                la = min(max(rnd(la * o), 0), 255)
            if la == 0:
                continue
            if la == 255:
                base[d:d + 4] = bytes([px[s], px[s + 1], px[s + 2], 255])
                continue
            fa, ba = la / 255.0, base[d + 3] / 255.0
            out = fa + ba - fa * ba
            for c in range(3):
                base[d + c] = int((px[s + c] / 255.0 * fa + base[d + c] / 255.0 * ba * (1 - fa)) / out * 255.0)
            base[d + 3] = int(out * 255.0)
open(spec["out"], "wb").write(bytes(base))
)";

TEST(Composite, MatchesPillowLanczosWithLayersHalfOutside) {
  const std::string python = python_with_pil();
  // A missing Pillow fails the test instead of skipping it, so the comparison can't silently drop
  // out of a run.
  ASSERT_FALSE(python.empty()) << "python3 with Pillow (python3-pil) is needed: scripts/setup installs it";
  testing::TempDir dir;
  // Swings between 48 and 208, so the casts to a byte below never wrap.
  auto wave = [](double x, double period) { return 128.0 + 80.0 * std::sin(x * 2 * 3.14159265 / period); };
  // The right half has alpha 180, which makes the soft layer blend over a translucent backdrop and
  // tests the full straight-alpha formula.
  const Picture base = rgba(96, 64, [](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(40 + x), static_cast<std::uint8_t>(60 + y * 2), 90,
                                       static_cast<std::uint8_t>(x < 48 ? 255 : 180)};
  });
  // Opaque stripes, enlarged, cut by the left and top edges.
  const Picture stripes = rgba(31, 23, [&](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(wave(x, 5.3)), static_cast<std::uint8_t>(wave(y, 4.1)),
                                       static_cast<std::uint8_t>(wave(x + y, 7.7)), 255};
  });
  // Soft alpha, reduced, faded, cut by the right and bottom edges.
  const Picture soft = rgba(70, 50, [&](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(wave(x * 3 + y, 23)), 150,
                                       static_cast<std::uint8_t>(wave(y * 2, 17)),
                                       static_cast<std::uint8_t>(std::clamp(60.0 + 2.5 * x, 0.0, 255.0))};
  });
  const std::vector<LayerSpec> specs = {{"stripes", -21, -15, 75, 100}, {"soft", 62, 55, 50, 60}};
  // Matched to `specs` by index, here and in both loops below, so the two lists must keep the same
  // order.
  const std::vector<const Picture*> pictures = {&stripes, &soft};

  // These keys are the script's whole input: it reads the base and the layers from the named files
  // and writes its result to `out`.
  Json spec = {{"w", base.width}, {"h", base.height}, {"base", (dir / "base.rgba").string()},
               {"out", (dir / "out.rgba").string()}, {"layers", Json::array()}};
  // Raw RGBA without a header; the script takes the dimensions from the spec, so no image codec
  // affects the comparison.
  testing::write_file(dir / "base.rgba", std::string(base.samples.begin(), base.samples.end()));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const fs::path file = dir / (specs[i].file + ".rgba");
    testing::write_file(file, std::string(pictures[i]->samples.begin(), pictures[i]->samples.end()));
    spec["layers"].push_back({{"path", file.string()}, {"lw", pictures[i]->width}, {"lh", pictures[i]->height},
                              {"wp", specs[i].w}, {"x", specs[i].x}, {"y", specs[i].y},
                              {"opacity", specs[i].opacity}});
  }
  testing::write_file(dir / "spec.json", spec.dump());
  // With -c, the argument after the script text is the script's sys.argv[1], the path of the spec.
  auto run = process::run(python, process::Options{.args = {"-c", kPillowComposite, (dir / "spec.json").string()}});
  ASSERT_TRUE(run && run->ok()) << (run ? run->err : run.error().message());
  const std::string want = testing::read_file(dir / "out.rgba");

  std::vector<std::pair<LayerSpec, Picture>> layers;
  for (std::size_t i = 0; i < specs.size(); ++i) layers.emplace_back(specs[i], *pictures[i]);
  const Picture got = composite(base, std::move(layers));
  // Asserted before the loop, which indexes both buffers by the same position.
  ASSERT_EQ(got.samples.size(), want.size());
  int worst = 0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The string's chars may be signed, so they go through uint8_t first; otherwise 200 could be
    // read as -56.
    worst = std::max(worst, std::abs(int{got.samples[i]} - int{static_cast<std::uint8_t>(want[i])}));
    changed += got.samples[i] != base.samples[i];
  }
  // Pillow rounds to 8 bits between its two passes and the reference blends in doubles.
  EXPECT_LE(worst, 3);
  // The difference check alone would also pass if both sides had drawn nothing. Over a quarter of
  // the 24576 bytes must differ from the base.
  EXPECT_GT(changed, want.size() / 4) << "the layers were drawn";
}

}  // namespace
}  // namespace zorv::looks_tools
