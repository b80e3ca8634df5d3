// The pixels of re-encoded deliveries against references drawn in Python (PIL and numpy): the
// watermark from the glyph table and its formulas, and the area average of a large gradient.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "delivery/delivery_export.hpp"
#include "delivery/internal/raster.hpp"
#include "platform/image_tool.hpp"
#include "support/image_fixtures.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"
#include "workspace/paths.hpp"

namespace zorv::delivery {
namespace {

namespace fs = std::filesystem;
namespace tst = zorv::testing;

// Reads {"src","out","text"} lines; prints one line per case: "ok" or what differs.
constexpr const char* kWatermarkReference = R"(
import json, sys
import numpy as np
from PIL import Image
G = {
 '-': [0,0,0,31,0,0,0], '.': [0,0,0,0,0,12,12], '/': [1,1,2,4,8,16,16],
 '0': [14,17,19,21,25,17,14], '1': [4,12,4,4,4,4,14], '2': [14,17,1,2,4,8,31], '3': [31,2,4,2,1,17,14],
 '4': [2,6,10,18,31,2,2], '5': [31,16,30,1,1,17,14], '6': [6,8,16,30,17,17,14], '7': [31,1,2,4,8,8,8],
 '8': [14,17,17,14,17,17,14], '9': [14,17,17,15,1,2,12],
 'A': [14,17,17,31,17,17,17], 'B': [30,17,17,30,17,17,30], 'C': [14,17,16,16,16,17,14],
 'D': [28,18,17,17,17,18,28], 'E': [31,16,16,30,16,16,31], 'F': [31,16,16,30,16,16,16],
 'G': [14,17,16,23,17,17,15], 'H': [17,17,17,31,17,17,17], 'I': [14,4,4,4,4,4,14],
 'J': [7,2,2,2,2,18,12], 'K': [17,18,20,24,20,18,17], 'L': [16,16,16,16,16,16,31],
 'M': [17,27,21,21,17,17,17], 'N': [17,17,25,21,19,17,17], 'O': [14,17,17,17,17,17,14],
 'P': [30,17,17,30,16,16,16], 'Q': [14,17,17,17,21,18,13], 'R': [30,17,17,30,20,18,17],
 'S': [15,16,16,14,1,1,30], 'T': [31,4,4,4,4,4,4], 'U': [17,17,17,17,17,17,14], 'V': [17,17,17,17,17,10,4],
 'W': [17,17,17,21,21,21,10], 'X': [17,17,10,4,10,17,17], 'Y': [17,17,10,4,4,4,4], 'Z': [31,1,2,4,8,16,31],
 '_': [0,0,0,0,0,0,31], '\u00a9': [14,17,22,20,22,17,14], '\u00ae': [14,17,26,26,20,18,14],
 '\u00b0': [14,10,14,0,0,0,0], '\u2022': [0,0,4,14,4,0,0], '\u2117': [14,17,26,26,16,17,14],
 '\u2120': [15,16,14,1,30,0,31], '\u2122': [29,21,21,0,31,10,17], '\u24b8': [14,17,22,20,22,17,14],
 '\u24c7': [14,17,26,26,20,18,14],
}
for line in sys.stdin:
    c = json.loads(line)
    src = np.array(Image.open(c['src']).convert('RGBA'), dtype=np.int64)
    out = np.array(Image.open(c['out']), dtype=np.int64)
    H, W = src.shape[0], src.shape[1]
    t = c['text'].strip()
    n = len(t)
    s = 1 if W < 320 else min(W // 320, 12)
    x0 = max(0, W - (6 * s * n + 8 * s))
    y0 = max(0, H - 15 * s)
    ref = src.copy()
    for i, ch in enumerate(t):
        ch = ch.upper() if 'a' <= ch <= 'z' else ch
        rows = G.get(ch)
        if rows is None:
            continue
        for r in range(7):
            for col in range(5):
                if not (rows[r] >> (4 - col)) & 1:
                    continue
                for dy in range(s):
                    for dx in range(s):
                        x = x0 + 6 * s * i + s * col + dx
                        y = y0 + s * r + dy
                        if x + 1 < W and y + 1 < H:
                            ref[y + 1, x + 1, :3] = ref[y + 1, x + 1, :3] * 115 // 255
                        if x < W and y < H:
                            ref[y, x, :3] = (25 * ref[y, x, :3] + 58650) // 255
    if out.shape != ref.shape:
        print('shape', out.shape, ref.shape)
    elif (out != ref).any():
        ys, xs = np.nonzero((out != ref).any(axis=2))
        print('differs at', int(xs[0]), int(ys[0]), 'pixels', len(xs))
    else:
        print('ok', int((ref != src).any(axis=2).sum()))
)";

// Expects rgba to hold w * h * 4 bytes, row by row. The function returns a value, so it can't use
// a fatal gtest assertion: a failed encode is recorded and an empty string goes back to the
// caller.
std::string encode_png(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
  image_tool::Picture p;
  p.width = w;
  p.height = h;
  p.bands = 4;
  p.samples = rgba;
  auto bytes = image_tool::encode_picture(p, image_tool::EncodeFormat::Png, 0);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

// Keeps the sources in project p1's images folder, where export_delivery looks them up by bare
// name, and sends the exports to a separate temporary folder.
class DeliveryPixels : public test::TempRootTest {
 protected:
  void SetUp() override {
    images_ = workspace::workspace_dir_path("p1") / "images";
    fs::create_directories(images_);
  }
  fs::path images_;
  tst::TempDir dest_;
};

// Exports one generated image per case with a watermark and no size limit, then lets a single
// Python run redraw each watermark on the source and compare all four channels exactly. Trimming,
// scale, placement, clipping and blending thus have to agree to the last unit.
TEST_F(DeliveryPixels, WatermarkMatchesTheGlyphTableReference) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    std::string text;
  };
  // Widths sit on both sides of the scale steps: 319 gives 1, 640 gives 2, 3839 gives 11 and 3840
  // gives 12. For 100 x 40 and "Proof", scale 1 puts the block at x = 100 - (6 * 5 + 8) = 62 and y
  // = 40 - 15 = 25. The text wider than its image starts at column 0 and is cut at the right. In
  // the 1 x 1 case the only pixel is the top left cell of "I", which the glyph leaves blank, so
  // nothing is drawn.
  const Case cases[] = {
      {100, 40, "Proof"},
      {319, 30, " abc-123 "},
      {640, 50, "\u00a9 2026 ACME\u2122"},
      {3839, 200, "Draft \u2022 0.9/\u00b0"},
      {3840, 200, "XYZ_\u24b8\u24c7\u2117\u2120\u00ae"},
      {3840, 100, "CLIPPED AT THE TOP"},  // taller than the image: the block starts at row 0
      {100, 12, "A TEXT FAR WIDER THAN THE IMAGE ITSELF"},
      {1, 1, "I"},
  };
  std::string input;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    std::vector<std::uint8_t> px(std::size_t{c.width} * c.height * 4);
    for (std::uint32_t y = 0; y < c.height; ++y) {
      for (std::uint32_t x = 0; x < c.width; ++x) {
        std::uint8_t* p = px.data() + (std::size_t{y} * c.width + x) * 4;
        // The channels vary by position, wrapping at 256, so a blend that reads the wrong pixel
        // shows up. Alpha runs from 128 to 255: the reference changes only the three colour
        // channels, so an export that alters alpha fails as well.
        p[0] = static_cast<std::uint8_t>(x * 3 + y);
        p[1] = static_cast<std::uint8_t>(255 - y * 2);
        p[2] = static_cast<std::uint8_t>(x ^ y);
        p[3] = static_cast<std::uint8_t>(128 + (x + y) % 128);
      }
    }
    const std::string name = "w" + std::to_string(k) + ".png";
    tst::write_file(images_ / name, encode_png(c.width, c.height, px));
    DeliveryPreset preset;
    // PNG is lossless, which the exact comparison needs.
    preset.format = "png";
    preset.watermark_text = c.text;
    auto out = export_delivery("p1", {name}, preset, dest_.path());
    ASSERT_EQ(out.size(), 1u);
    input += nlohmann::json{{"src", (images_ / name).string()}, {"out", out[0].string()}, {"text", c.text}}.dump() + "\n";
  }
  // The script answers one line per input line in the same order, so the line number doubles as
  // the index into cases. A match reads "ok N", where N counts the pixels the watermark changed.
  const std::string got = test::python_oracle(kWatermarkReference, input);
  std::size_t line = 0;
  for (std::size_t at = 0; at < got.size(); ++line) {
    const std::size_t end = got.find('\n', at);
    const std::string text = got.substr(at, end - at);
    EXPECT_EQ(text.substr(0, 3), "ok ") << cases[line].width << " " << cases[line].text << ": " << text;
    // Every case but the 1 x 1 image draws something.
    if (line + 1 < std::size(cases)) EXPECT_NE(text, "ok 0") << cases[line].width;
    at = end == std::string::npos ? got.size() : end + 1;
  }
  // Catches a script that stopped early, which would otherwise leave the remaining cases
  // unchecked.
  EXPECT_EQ(line, std::size(cases));
}

// The scale is the width divided by 320, rounded down and held between 1 and 12: 639 gives 1, 640
// gives 2, and 100000 would give 312 but stays at 12.
TEST(WatermarkScale, GrowsWithTheWidthUpToTwelve) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{1, 1},    {319, 1},   {320, 1},     {639, 1},
                                                           {640, 2},  {3839, 11}, {3840, 12},   {100000, 12}};
  for (auto [w, s] : cases) EXPECT_EQ(internal::watermark_scale(w), s) << w;
}

TEST(FittedSize, KeepsTheAspectAndRoundsHalvesAway) {
  struct Case {
    std::uint32_t w, h, max, want_w, want_h;
  };
  // The longer side becomes max and the other follows in proportion: 301 x 200 at 300 gives 200 *
  // 300 / 301 = 199.3, so 199. A side that would round to 0 is kept at 1, as with 10000 x 1 at
  // 100. A max of 0 means no limit.
  const Case cases[] = {
      {4000, 3000, 2048, 2048, 1536}, {300, 200, 300, 300, 200}, {301, 200, 300, 300, 199},
      {3, 1, 2, 2, 1},                 {10000, 1, 100, 100, 1},   {1, 10000, 100, 1, 100},
      {5, 3, 2, 2, 1},  // 3 * 0.4 = 1.2
      {4, 3, 2, 2, 2},  // 3 * 0.5 = 1.5 rounds up
      {100, 100, 0, 100, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::fitted_size(c.w, c.h, c.max), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
  }
}

// Python writes the 4000 x 3000 source, the export shrinks it to 2048 x 1536, and a second Python
// run recomputes the means. As 4000 / 2048 is about 1.95, an output column covers one or two
// source columns.
TEST_F(DeliveryPixels, AreaAverageOfALargeGradientEqualsTheBlockMeans) {
  const fs::path src = images_ / "gradient.png";
  test::python_oracle(R"(
import sys
import numpy as np
from PIL import Image
y, x = np.mgrid[0:3000, 0:4000]
a = np.stack([x * 255 // 3999, y * 255 // 2999, (x + y) * 255 // 6998, 255 - (x * 127 // 3999)], axis=2)
Image.fromarray(a.astype(np.uint8), 'RGBA').save(sys.stdin.read().strip())
)", src.string());
  DeliveryPreset preset;
  preset.format = "png";
  preset.max_px = 2048;
  auto out = export_delivery("p1", {"gradient.png"}, preset, dest_.path());
  ASSERT_EQ(out.size(), 1u);
  // Source column c belongs to output column c * w // W, so column 3 goes to 3 * 2048 // 4000 = 1.
  // Each channel is averaged on its own, with no weighting of colour by alpha. The third printed
  // number is 0 when no sample is more than 0.5 from its mean, which is what rounding to the
  // nearest integer allows.
  const std::string got = test::python_oracle(R"(
import sys
import numpy as np
from PIL import Image
srcp, outp = sys.stdin.read().split('\n')[:2]
src = np.array(Image.open(srcp), dtype=np.float64)
out = np.array(Image.open(outp), dtype=np.float64)
H, W = src.shape[:2]
h, w = out.shape[:2]
# Each source column and row belongs to exactly one output pixel.
cols = np.arange(W) * w // W
rows = np.arange(H) * h // H
sums = np.zeros((h, w, 4))
np.add.at(sums, (rows[:, None], cols[None, :]), src)
counts = np.zeros((h, w))
np.add.at(counts, (rows[:, None], cols[None, :]), 1)
ref = sums / counts[:, :, None]
print(w, h, int(np.abs(out - ref).max() + 0.5 > 1), round(float(np.abs(out - ref).max()), 3))
)", src.string() + "\n" + out[0].string() + "\n");
  // These 12 characters cover the size and the 0 flag. The largest difference follows them and is
  // shown only when the check fails.
  EXPECT_EQ(got.substr(0, 12), "2048 1536 0 ") << got;
}

}  // namespace
}  // namespace zorv::delivery
