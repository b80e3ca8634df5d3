// Blocks set anew inside whole renders, read back with Pillow: a page-clipped frame moved by a
// layer edit alone shows its text where the clip would have cut it, and a curved block draws
// along its arch in the space of its element's own transform.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel_templates/pack_store.hpp"
#include "carousel_templates/render.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "core/hash.hpp"
#include "json/json.hpp"
#include "render_pack.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {
namespace relayout_render_test {

using testing::FixturePage;
using testing::kSvgOpen;

// Per PNG and box [x0, y0, x1, y1) in pixels: [ink pixel count, topmost ink row or -1]. Ink is
// opaque and dark.
constexpr const char* kInk = R"(
import base64, io, json, sys
from PIL import Image
req = json.loads(sys.stdin.read())
im = Image.open(io.BytesIO(base64.b64decode(req["png"]))).convert("RGBA")
px = im.load()
out = []
for x0, y0, x1, y1 in req["boxes"]:
    count, top = 0, -1
    for y in range(y0, y1):
        for x in range(x0, x1):
            r, g, b, a = px[x, y]
            if a > 128 and r < 128:
                count += 1
                if top < 0: top = y
    out.append([count, top])
print(json.dumps(out))
)";

nlohmann::json ink(const std::string& png, const std::vector<std::array<int, 4>>& boxes) {
  const nlohmann::json req = {{"png", hash::base64_encode(png)}, {"boxes", boxes}};
  return nlohmann::json::parse(test::python_oracle(kInk, req.dump()), nullptr, false);
}

// The topmost ink row in the first, middle and last tenth of the ink's horizontal extent.
nlohmann::json ink_columns(const std::string& png) {
  static const char* kScript = R"(
import base64, io, json, sys
from PIL import Image
im = Image.open(io.BytesIO(base64.b64decode(sys.stdin.read()))).convert("RGBA")
px = im.load()
dark = lambda x, y: px[x, y][3] > 128 and px[x, y][0] < 128
cols = [x for x in range(im.width) if any(dark(x, y) for y in range(im.height))]
lo, hi = cols[0], cols[-1]
tenth = max(1, (hi - lo) // 10)
def top(x0):
    rows = [y for y in range(im.height) for x in range(x0, x0 + tenth) if dark(x, y)]
    return min(rows) if rows else -1
print(json.dumps([top(lo), top((lo + hi) // 2 - tenth // 2), top(hi - tenth + 1)]))
)";
  return nlohmann::json::parse(test::python_oracle(kScript, hash::base64_encode(png)), nullptr, false);
}

const nlohmann::json kStyle = {{"color", "#112233"}, {"font_family", "Inter 18pt"}, {"font_weight", 400},
                               {"font_style", "normal"}, {"font_size_pt", 40}};

// "Clipped frame" starting 150 units left of the page inside a page-sized clip.
FixturePage clipped_page(const std::string& id, bool source_clipped) {
  FixturePage p;
  p.id = id;
  p.svg = std::string(kSvgOpen) + R"~(viewBox="0 0 810 1012.5"><defs><clipPath id="page"><path d="M0 0H810V1012.5H0Z"/>)~"
          R"~(</clipPath></defs><g clip-path="url(#page)"><text font-family="Inter 18pt" font-size="40" fill="#112233">)~"
          R"~(<tspan id="c1-0" x="-150" y="200">Clipped frame</tspan></text></g></svg>)~";
  nlohmann::json slot = testing::one_line_slot("c1", "Clipped frame");
  slot["passes"][0]["anchor_x"] = -150;
  slot["passes"][0]["bounds_local"] = {-170, 100, 770, 260};
  p.text_slots = nlohmann::json::array({slot});
  p.text_blocks = nlohmann::json::array({{{"id", "frame"},
                                          {"source_text", "Clipped frame"},
                                          {"mapping_status", "exact"},
                                          {"editable", true},
                                          {"source_clipped", source_clipped},
                                          {"bounds_page", {-150, 160, 700, 60}},
                                          {"lines",
                                           {{{"source_range", {0, 13}},
                                             {"slot_ids", {"c1"}},
                                             {"matrix", {1, 0, 0, 1, 0, 0}},
                                             {"resolved_style", kStyle}}}}}});
  return p;
}

// A line drawn at (60, 200) inside a text element moved down by 300.
FixturePage curved_page() {
  FixturePage p;
  p.id = "curved";
  p.svg = std::string(kSvgOpen) + R"~(viewBox="0 0 810 1012.5"><text transform="translate(0 300)" )~"
          R"~(font-family="Inter 18pt" font-size="40" fill="#112233"><tspan id="k1-0" x="60" y="200">Plain line</tspan>)~"
          R"~(</text></svg>)~";
  p.text_slots = nlohmann::json::array({testing::one_line_slot("k1", "Plain line")});
  p.text_blocks = nlohmann::json::array({{{"id", "arc"},
                                          {"source_text", "Plain line"},
                                          {"mapping_status", "exact"},
                                          {"editable", true},
                                          {"bounds_page", {40, 460, 700, 60}},
                                          // The box sits where the element puts the line, so the
                                          // curve space is the identity inside the element's
                                          // transform and the lines' coordinates are those of the
                                          // source line: dropping the transform draws them 300 higher.
                                          {"source_transform", {1, 0, 0, 1, 0, 300}},
                                          {"lines",
                                           {{{"source_range", {0, 10}},
                                             {"slot_ids", {"k1"}},
                                             {"matrix", {1, 0, 0, 1, 0, 300}},
                                             {"resolved_style", kStyle}}}}}});
  return p;
}

class RelayoutRenderTest : public test::TempRootTest {
 protected:
  RelayoutRenderTest() {
    testing::install_pack("frames", {clipped_page("clipped", true), clipped_page("kept", false), curved_page()});
  }

  static std::string png_of(const std::string& page, const char* selection) {
    nlohmann::json j = nlohmann::json::parse(selection);
    j["pack_id"] = "frames";
    j["page_id"] = page;
    auto frames = render_scaled(json::from_value_or_throw<Selection>(j), std::nullopt, 1.0F);
    EXPECT_TRUE(frames) << frames.error().message();
    return frames && !frames->empty() ? frames->front().png : std::string();
  }
};

TEST_F(RelayoutRenderTest, AMovedClippedFrameLosesItsPageClip) {
  const char* moved = R"({"layer_edits": {"frame": {"dx": 300}}})";
  // Page x 155..295 by y 165..205 (pixels x 4/3): left of where the moved clip would begin.
  const std::vector<std::array<int, 4>> boxes = {{207, 220, 393, 274}, {410, 220, 560, 274}};
  const nlohmann::json clipped = ink(png_of("clipped", moved), boxes);
  const nlohmann::json kept = ink(png_of("kept", moved), boxes);
  ASSERT_TRUE(clipped.is_array() && kept.is_array());
  EXPECT_GT(clipped[0][0].get<int>(), 200) << clipped.dump();
  // Without the clipped mark the frame moves with its clip and loses that part.
  EXPECT_EQ(kept[0][0].get<int>(), 0) << kept.dump();
  // Past the clip's edge both draw the text.
  EXPECT_GT(clipped[1][0].get<int>(), 200) << clipped.dump();
  EXPECT_GT(kept[1][0].get<int>(), 200) << kept.dump();

  // Only the use of the clip went: its definition stays in the page.
  auto manifest = get("frames");
  ASSERT_TRUE(manifest) << manifest.error().message();
  auto working = project_fonts(root() / "carousel-templates" / "frames", *manifest, std::nullopt);
  ASSERT_TRUE(working) << working.error().message();
  const Page& page = manifest->pages[0];
  nlohmann::json j = nlohmann::json::parse(moved);
  j["pack_id"] = "frames";
  j["page_id"] = "clipped";
  auto svg = apply_selection(testing::read_text(root() / "carousel-templates" / "frames" / page.svg), page,
                             working->manifest, *working->fonts, json::from_value_or_throw<Selection>(j), std::nullopt);
  ASSERT_TRUE(svg) << svg.error().message();
  EXPECT_NE(svg->find(R"~(<clipPath id="page"><path d="M0 0H810V1012.5H0Z"/></clipPath>)~"), std::string::npos) << *svg;
  EXPECT_EQ(svg->find("url(#page)"), std::string::npos) << *svg;
}

TEST_F(RelayoutRenderTest, ACurvedBlockDrawsAlongItsArch) {
  const std::string png = png_of("curved", R"({"block_edits": {"arc": {"text": "Curved source line", "curve": 60,
      "alignment": "center", "line_height": 1.4}}})");
  // Below y = 300 (pixels 400): where the element's own transform puts the line.
  const nlohmann::json band = ink(png, {{0, 400, 1080, 1350}, {0, 0, 1080, 400}});
  ASSERT_TRUE(band.is_array() && band.size() == 2) << band.dump();
  EXPECT_GT(band[0][0].get<int>(), 1000) << band.dump();
  EXPECT_EQ(band[1][0].get<int>(), 0) << band.dump();
  // The ink's horizontal extent, then the top of its first, middle and last tenth.
  const nlohmann::json columns = ink_columns(png);
  ASSERT_TRUE(columns.is_array() && columns.size() == 3) << columns.dump();
  const int left = columns[0], middle = columns[1], right = columns[2];
  EXPECT_LT(middle, left - 20) << columns.dump();
  EXPECT_LT(middle, right - 20) << columns.dump();
}

}  // namespace relayout_render_test
}  // namespace
}  // namespace zorv::carousel_templates
