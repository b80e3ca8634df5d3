// Curved lines of a re-laid block: the curve space and anchor against numpy's float32, the
// transform appended to the element's own, one path per line one spacing apart, mixed source
// styles cut into segments, straight paths at 0 degrees, and singular transforms refused.
#include "carousel_templates/curved_text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel_templates/relayout.hpp"
#include "carousel_templates/svg_text.hpp"
#include "pack_helpers.hpp"
#include "relayout_fixtures.hpp"
#include "support/python_oracle.hpp"

namespace zorv::carousel_templates {
namespace {
namespace curved_text_test {

using testing::layer_style;
using testing::LayerFonts;
using testing::refused;
using testing::relayout_block;
using testing::relayout_markup;
using testing::relayout_page;
using testing::relayout_units;

// The expected values for source_curve_space, worked out by a Python script with each number held
// as np.float32, so rounding matches single-precision code; the order of operations matters
// because the results are compared exactly. A to F is the inverse of the line matrix m, and k is
// the length of m's x axis over that of the box transform t. The matrix s is that inverse after t,
// its linear part scaled by k. The anchor goes through m to the page point (px, py), then back
// through t and divided by k to (u, v), so s maps (u, v) onto the anchor again.
constexpr const char* kFloat32 = R"(
import json, sys
import numpy as np
f = np.float32
np.seterr(all="ignore")
out = []
for c in json.loads(sys.stdin.read()):
    a, b, cc, d, e, ff = [f(v) for v in c["m"]]
    t = [f(v) for v in (c["t"] or [1, 0, 0, 1, 0, 0])]
    det_m = a * d - b * cc
    det_t = t[0] * t[3] - t[1] * t[2]
    A = d / det_m; B = -b / det_m; C = -cc / det_m; D = a / det_m
    E = (cc * ff - d * e) / det_m; F = (b * e - a * ff) / det_m
    k = np.hypot(a, b) / np.hypot(t[0], t[1])
    s = [k * (A * t[0] + C * t[1]), k * (B * t[0] + D * t[1]), k * (A * t[2] + C * t[3]), k * (B * t[2] + D * t[3]),
         A * t[4] + C * t[5] + E, B * t[4] + D * t[5] + F]
    ax = f(c["ax"]); by = f(c["by"])
    px = a * ax + cc * by + e; py = b * ax + d * by + ff
    u = (t[3] * (px - t[4]) - t[2] * (py - t[5])) / det_t / k
    v = (t[0] * (py - t[5]) - t[1] * (px - t[4])) / det_t / k
    out.append([float(x) for x in s + [u, v]])
print(json.dumps(out))
)";

// Sends all cases to the script in one request, then runs source_curve_space on each and compares
// eight floats: six of the matrix, then u and v.
TEST(CurvedText, CurveSpaceAgainstFloat32) {
  struct Case {
    const char* name;
    nlohmann::json m, t;
    std::optional<float> ax, by;
  };
  // The scaled box, traced: k is 2 / 0.5 = 4, so the linear part is 4 * 0.5 * 0.5 = 1 and the
  // offsets are 47.5 and 97.5. The anchor (12.5, 30) lies at (30, 65) on the page, which gives u =
  // -35 and v = -67.5; adding the offsets leads back to (12.5, 30).
  const Case cases[] = {
      {"identity", {1, 0, 0, 1, 0, 0}, nullptr, 110.0F, 220.0F},
      {"a line turned by 90 degrees", {0, 1, -1, 0, 300, 200}, {1, 0, 0, 1, 0, 0}, 110.0F, 220.0F},
      {"turned, skewed and scaled", {0.8660254, 0.5, -0.5, 0.8660254, 123.4, 567.8}, {1.2, 0.3, -0.4, 1.1, 10.5, 20.25},
       3.3F, 7.7F},
      {"a scaled box", {2, 0, 0, 2, 5, 5}, {0.5, 0, 0, 0.5, 100, 200}, 12.5F, 30.0F},
      {"a pass without its anchor", {1, 0, 0, 1, 30, 40}, nullptr, std::nullopt, std::nullopt},
      {"a box transform of five numbers is the identity", {1.5, 0.25, 0, 1, 7, 9}, {2, 0, 0, 2, 1}, 1.0F, 2.0F},
  };
  nlohmann::json request = nlohmann::json::array();
  for (const Case& c : cases) {
    // The script can only unpack six numbers, so a box transform of another length is sent as
    // null, which it reads as the identity. The block under test still gets the five numbers as
    // they are.
    const bool six = c.t.is_array() && c.t.size() == 6;
    // An absent anchor counts as 0, so the line matrix {1, 0, 0, 1, 30, 40} then puts the start at
    // (30, 40).
    request.push_back({{"m", c.m}, {"t", six ? c.t : nlohmann::json()}, {"ax", c.ax.value_or(0)}, {"by", c.by.value_or(0)}});
  }
  // Parsing without exceptions turns unreadable script output into a discarded value, which the
  // assertion below reports. The size check also has to come before the loop, which indexes the
  // answers by case.
  const nlohmann::json want = nlohmann::json::parse(test::python_oracle(kFloat32, request.dump()), nullptr, false);
  ASSERT_TRUE(want.is_array() && want.size() == std::size(cases)) << want.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const nlohmann::json block = relayout_block([&](nlohmann::json& b) {
      b["lines"][0]["matrix"] = c.m;
      if (!c.t.is_null()) b["source_transform"] = c.t;
    });
    Pass pass = testing::layer_pass("s1-0", 0);
    // Assigned even when empty, so the case without an anchor also clears whatever the helper
    // filled in.
    pass.anchor_x = c.ax;
    pass.baseline_y = c.by;
    auto space = source_curve_space(block, pass);
    ASSERT_TRUE(space) << c.name << ": " << space.error().message();
    std::vector<float> got(space->matrix.begin(), space->matrix.end());
    // u and v follow the six matrix values, the order in which the script lists them.
    got.push_back(space->u);
    got.push_back(space->v);
    for (std::size_t j = 0; j < got.size(); ++j) {
      // Each float32 was widened to a double for the JSON, so narrowing it again loses nothing and
      // exact equality is a fair test.
      EXPECT_EQ(got[j], static_cast<float>(want[i][j].get<double>())) << c.name << " value " << j;
    }
  }
  // Through the turned line's matrix the curve space's x axis is the page's x axis again.
  const nlohmann::json turned = relayout_block([](nlohmann::json& b) { b["lines"][0]["matrix"] = {0, 1, -1, 0, 300, 200}; });
  auto space = source_curve_space(turned, testing::layer_pass("s1-0", 220));
  ASSERT_TRUE(space);
  const auto& s = space->matrix;
  // The inverse of the turned matrix takes the x axis to (0, -1), and the matrix itself brings
  // that back to (1, 0).
  EXPECT_FLOAT_EQ(0 * s[0] + -1 * s[1], 1);
  EXPECT_FLOAT_EQ(1 * s[0] + 0 * s[1], 0);
}

// Re-lays the block in place and returns the markup of the second unit, or the error's message, so
// that successes and refusals can be compared as plain strings. The units are changed by the call,
// so each case needs fresh ones.
std::string run(const nlohmann::json& block, const BlockEdit& edit, std::vector<PaintUnit>& units,
                const Page& page = relayout_page()) {
  auto r = relayout(block, "b", edit, units, "", page, LayerFonts::get().list(), LayerFonts::get().db());
  return r ? units[1].markup : r.error().message();
}

// The straight path of a line of `chars` characters of advance 6 starting at (x, y).
std::string straight(const std::string& id, float x, float y, int chars) {
  // The floor of 2.5 matters only for a line of no characters; one character already gives 6.
  const float length = std::max(6.0F * static_cast<float>(chars), 2.5F);
  // The path overshoots the line by a tenth at either end, which keeps its middle on the line's
  // middle. Two characters at x = 110 are 12 long: the path runs from 108.8 to 123.2, its middle
  // is 116, and text centred there starts at 110.
  return R"~(<defs><path id=")~" + id + R"~(" d="M)~" + svg_num(x - 0.1F * length) + " " + svg_num(y) + "H" +
         svg_num(x + 1.1F * length) + R"~("/></defs>)~";
}

std::string text_path(const std::string& id, const std::string& content) {
  return R"~(<textPath href="#)~" + id + R"~(" startOffset="50%" text-anchor="middle">)~" + content + "</textPath>";
}

TEST(CurvedText, LinesOnPathsInTheCurveSpace) {
  struct Case {
    const char* name;
    nlohmann::json block;
    BlockEdit edit;
    std::string markup;  // the unit's markup before
    std::string want;
    Page page = relayout_page();
  };
  // A page whose pass has lost both anchor values; the line matrix alone must then place the text.
  Page no_anchor = relayout_page();
  no_anchor.text_slots[0].passes[0].anchor_x.reset();
  no_anchor.text_slots[0].passes[0].baseline_y.reset();
  const std::string id0 = "editor-curve-b-s1-0-0", id1 = "editor-curve-b-s1-0-1", id2 = "editor-curve-b-s1-0-2";
  // The whole markup is compared, so attribute order and blanks count. The element's own transform
  // moves behind its other attributes with the curve matrix appended, which leaves a leading blank
  // when there was none, and xml:space is added only where the element lacks it. Without an
  // anchor, the path starts at the matrix's offset (30, 40) and the appended matrix takes off the
  // same amount.
  const Case cases[] = {
      {"identity transforms start at the pass's anchor", relayout_block(), {.text = "aa", .curve = 0.0F},
       relayout_markup(),
       R"~(<g fill="#000">)~" + straight(id0, 110, 220, 2) +
           R"~(<text font-size="10" transform=" matrix(1 0 0 1 0 0)" xml:space="preserve">)~" + text_path(id0, "aa") +
           "</text></g>"},
      {"the element's own transform comes first", relayout_block(), {.text = "aa", .curve = 0.0F},
       R"~(<text transform="translate(5 6)" xml:space="default"><tspan id="s1-0" x="110" y="220">one</tspan></text>)~",
       straight(id0, 110, 220, 2) + R"~(<text xml:space="default" transform="translate(5 6) matrix(1 0 0 1 0 0)">)~" +
           text_path(id0, "aa") + "</text>"},
      {"lines one spacing apart, one path each", relayout_block(), {.text = "a\nbb\nc", .curve = 0.0F},
       R"~(<text><tspan id="s1-0" x="110" y="220">one</tspan></text>)~",
       straight(id0, 110, 220, 1) + straight(id1, 110, 232, 2) + straight(id2, 110, 244, 1) +
           R"~(<text transform=" matrix(1 0 0 1 0 0)" xml:space="preserve">)~" + text_path(id0, "a") +
           text_path(id1, "bb") + text_path(id2, "c") + "</text>"},
      {"a pass without its anchor starts at the line's origin",
       relayout_block([](nlohmann::json& b) { b["lines"][0]["matrix"] = {1, 0, 0, 1, 30, 40}; }),
       {.text = "aa", .curve = 0.0F}, R"~(<text><tspan id="s1-0" x="110" y="220">one</tspan></text>)~",
       straight(id0, 30, 40, 2) + R"~(<text transform=" matrix(1 0 0 1 -30 -40)" xml:space="preserve">)~" +
           text_path(id0, "aa") + "</text>",
       no_anchor},
      {"letter spacing widens the measured line", relayout_block(), {.text = "aaa", .letter_spacing = 2.0F, .curve = 0.0F},
       R"~(<text><tspan id="s1-0" x="110" y="220">one</tspan></text>)~",
       // 3 x 6 + 2 x 2: the path of a 22-unit line.
       R"~(<defs><path id=")~" + id0 + R"~(" d="M)~" + svg_num(110 - 0.1F * 22) + " 220H" + svg_num(110 + 1.1F * 22) +
           R"~("/></defs><text letter-spacing="2" transform=" matrix(1 0 0 1 0 0)" xml:space="preserve">)~" +
           text_path(id0, "aaa") + "</text>"},
  };
  for (const Case& c : cases) {
    std::vector<PaintUnit> units = relayout_units(c.markup);
    EXPECT_EQ(run(c.block, c.edit, units, c.page), c.want) << c.name;
  }
}

TEST(CurvedText, ANonZeroCurveBendsThePath) {
  std::vector<PaintUnit> units = relayout_units();
  const std::string m = run(relayout_block(), {.text = "aa", .curve = 30.0F}, units);
  EXPECT_NE(m.find(R"~(d="M)~"), std::string::npos) << m;
  EXPECT_NE(m.find(" 0 0 1 "), std::string::npos) << m;  // one arc, bent into an arch
  // A straight path is drawn with H, so none may remain. The search covers the whole markup, so
  // the edit's text must not hold a capital H either.
  EXPECT_EQ(m.find("H"), std::string::npos) << m;
}

TEST(CurvedText, MixedSourceStylesGiveSegments) {
  // Two source lines joined by a blank at index 5 that neither range covers. Only the first line's
  // style is set here, with a weight chosen by the case; the second keeps the fixture's regular
  // black.
  const auto mixed = [](int first_weight) {
    return relayout_block([first_weight](nlohmann::json& b) {
      b["source_text"] = "Hello World";
      b["lines"][0]["source_range"] = {0, 5};
      b["lines"][0]["resolved_style"] = layer_style(10, first_weight, "#ff0000");
      b["lines"][1]["source_range"] = {6, 11};
    });
  };
  const auto seg = [](int weight, const char* fill, const char* text) {
    return std::string(R"~(<tspan font-family="&quot;Layer Sans&quot;" font-size="10" font-weight=")~") +
           std::to_string(weight) + R"~(" font-style="normal" fill=")~" + fill + "\">" + text + "</tspan>";
  };
  struct Case {
    const char* name;
    nlohmann::json block;
    std::optional<std::string> color;
    std::string want;  // the content of the line's text path
  };
  // The edit colour is applied before neighbours are compared: with equal weights the red and
  // black runs both turn green and become one segment, while 700 beside 400 stays two.
  const Case cases[] = {
      // The blank between the ranges belongs to the last line starting at or before it.
      {"bold red, then regular black", mixed(700), std::nullopt, seg(700, "#ff0000", "Hello ") + seg(400, "#000000", "World")},
      {"an edit colour keeps the faces apart", mixed(700), "#00ff00",
       seg(700, "#00ff00", "Hello ") + seg(400, "#00ff00", "World")},
      {"an edit colour merges same-face neighbours", mixed(400), "#00ff00", seg(400, "#00ff00", "Hello World")},
      {"colours alone still differ", mixed(400), std::nullopt, seg(400, "#ff0000", "Hello ") + seg(400, "#000000", "World")},
  };
  for (const Case& c : cases) {
    std::vector<PaintUnit> units = relayout_units();
    const std::string m = run(c.block, {.text = "Hello World", .color = c.color, .curve = 0.0F}, units);
    // The search includes the opening and closing of the text path, so a surplus or missing
    // segment fails as well.
    EXPECT_NE(m.find(R"~(text-anchor="middle">)~" + c.want + "</textPath>"), std::string::npos) << c.name << ": " << m;
  }
  // The segments' advances make the line's length: ten characters of 6 and a blank of 2.5.
  std::vector<PaintUnit> units = relayout_units();
  const std::string m = run(mixed(700), {.text = "Hello World", .curve = 0.0F}, units);
  // A tenth of 62.5 is 6.25, so the path starts at 103.75.
  EXPECT_NE(m.find("d=\"M" + svg_num(110 - 0.1F * 62.5F) + " 220H"), std::string::npos) << m;
}

TEST(CurvedText, TransformsThatCannotBeCurved) {
  // Builds a block with one transform replaced. The key "matrix" goes to the first line, where
  // null removes it altogether; another key is set on the block itself.
  const auto with = [](const char* key, nlohmann::json value) {
    return relayout_block([key, value](nlohmann::json& b) {
      if (std::string(key) == "matrix") {
        if (value.is_null()) b["lines"][0].erase("matrix");
        else b["lines"][0]["matrix"] = value;
      } else {
        b[key] = value;
      }
    });
  };
  struct Case {
    const char* name;
    nlohmann::json block;
    std::string want;
  };
  // Unlike the box transform, a line matrix of the wrong length is refused and not read as the
  // identity. Both singular cases have determinant 0, such as 1 * 4 - 2 * 2. The last box
  // transform has determinant 1 and passes that test, but its x axis of 1e-20 makes the scale
  // 1e20, and 1e20 times 1e20 is more than a float can hold.
  const Case cases[] = {
      {"no line matrix", with("matrix", nullptr), refused("Curved text needs its original transform.")},
      {"a line matrix of five numbers", with("matrix", {1, 0, 0, 1, 0}), refused("Curved text needs its original transform.")},
      {"a line matrix holding a text", with("matrix", {1, 0, 0, 1, 0, "0"}),
       refused("Curved text needs its original transform.")},
      {"a singular line matrix", with("matrix", {1, 2, 2, 4, 0, 0}), refused("Cannot curve a singular text transform.")},
      {"a singular box transform", with("source_transform", {1, 1, 1, 1, 0, 0}),
       refused("Cannot curve a singular text transform.")},
      {"a curve space beyond single precision", with("source_transform", {1e-20, 0, 0, 1e20, 0, 0}),
       refused("Invalid source curve coordinates.")},
  };
  for (const Case& c : cases) {
    std::vector<PaintUnit> units = relayout_units();
    EXPECT_EQ(run(c.block, {.text = "aa", .curve = 10.0F}, units), c.want) << c.name;
  }
}

}  // namespace curved_text_test
}  // namespace
}  // namespace zorv::carousel_templates
