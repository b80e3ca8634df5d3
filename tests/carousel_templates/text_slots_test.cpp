// Text slots: new copy measured with each pass's own face against the source line's ink box (the
// box against fontTools' outline bounds), the checks in their order, the fresh tspans spliced in;
// and the writers of styled runs, restyled opening tags and curved lines (numbers recomputed in
// 32-bit floats by numpy).
#include "carousel_templates/text_slots.hpp"

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel_templates/internal/xml_doc.hpp"
#include "fonts/faces.hpp"
#include "fonts/fontdb.hpp"
#include "pack_helpers.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"

namespace zorv::carousel_templates {
namespace {
namespace slots_test {

namespace fs = std::filesystem;
using testing::outcome;
using testing::refused;

// Two faces of "Slot Sans" (400 and 700) at 1000 units per em whose glyphs are plain polygons with
// known extremes: "H" a box on the baseline, "o" a diamond, "g" a triangle hanging below the
// baseline, "J", "I" and "L" reaching left of their origin by 100, 8 and 12 units, U+200B a glyph
// without outline. The line box (ascent 800, descent 200) is unlike any glyph's ink. For each line
// asked for on stdin the script answers the outline bounds that BoundsPen gives, each glyph placed
// by the hmtx advances, in measurement coordinates (baseline at y = 1000, y down).
constexpr const char* kSlotFaces = R"(
import json, os, sys
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.pens.boundsPen import BoundsPen
from fontTools.ttLib import TTFont
req = json.loads(sys.stdin.read())
out = req["dir"]
def poly(*pts):
    pen = TTGlyphPen(None)
    pen.moveTo(pts[0])
    for p in pts[1:]:
        pen.lineTo(p)
    pen.closePath()
    return pen.glyph()
def empty():
    return TTGlyphPen(None).glyph()
def xmin(glyph):
    return min(x for x, _ in glyph.coordinates) if glyph.numberOfContours > 0 else 0
def build(name, style, weight, fs_sel, glyphs):
    cps = {"space": 0x20, "amp": 0x26, "H": 0x48, "I": 0x49, "J": 0x4A, "L": 0x4C, "g": 0x67,
           "o": 0x6F, "zwsp": 0x200B}
    order = [".notdef"] + [g for g in cps if g in glyphs]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({cps[g]: g for g in order[1:]})
    fb.setupGlyf({g: (glyphs[g][1] if g in glyphs else empty()) for g in order})
    # The left side bearing is each outline's own xMin, as in any usable font: rasterisers place
    # outlines by it.
    fb.setupHorizontalMetrics({g: (glyphs[g][0], xmin(glyphs[g][1])) if g in glyphs else (500, 0) for g in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Slot Sans", "styleName": style})
    fb.setupOS2(usWeightClass=weight, fsSelection=fs_sel, version=4, sTypoAscender=800,
                sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.save(os.path.join(out, name))
build("regular.ttf", "Regular", 400, 0x40, {
    "space": (250, empty()),
    "amp": (400, poly((50, 0), (50, 700), (350, 700), (350, 0))),
    "H": (600, poly((50, 0), (50, 700), (550, 700), (550, 0))),
    "I": (250, poly((-8, 0), (-8, 700), (200, 700), (200, 0))),
    "J": (500, poly((-100, -100), (400, 700), (400, -100))),
    "L": (250, poly((-12, 0), (-12, 700), (200, 700), (200, 0))),
    "g": (500, poly((30, 480), (470, 480), (250, -200))),
    "o": (500, poly((250, 0), (40, 240), (250, 480), (460, 240))),
    "zwsp": (0, empty()),
})
build("bold.ttf", "Bold", 700, 0x20, {
    "space": (300, empty()),
    "H": (700, poly((50, 0), (50, 700), (650, 700), (650, 0))),
    "o": (550, poly((250, 0), (40, 240), (250, 480), (510, 240))),
})
boxes = []
for line in req["lines"]:
    f = TTFont(os.path.join(out, line["file"]))
    cmap, gs, hmtx = f.getBestCmap(), f.getGlyphSet(), f["hmtx"]
    s = line["size"] / f["head"].unitsPerEm
    x, box = 0, None
    for ch in line["text"]:
        g = cmap.get(ord(ch))
        if g is None:
            continue
        pen = BoundsPen(gs)
        gs[g].draw(pen)
        if pen.bounds:
            b = (pen.bounds[0] + x, pen.bounds[1], pen.bounds[2] + x, pen.bounds[3])
            box = b if box is None else (min(box[0], b[0]), min(box[1], b[1]), max(box[2], b[2]), max(box[3], b[3]))
        x += hmtx[g][0]
    boxes.append([box[0] * s, 1000 - box[3] * s, box[2] * s, 1000 - box[1] * s])
print(json.dumps(boxes))
)";

// One line for both sides of the comparison: the script joins `file` to the work directory to open
// the face, and the test reads the weight back from that same name.
struct OracleLine {
  // A file name inside the work directory, without a path. The test compares it with "bold.ttf" to
  // choose weight 700 and takes 400 for anything else.
  std::string file;
  std::string text;
  // Font size in the units of the measured box. The script scales by size / 1000, so "Hog" at 100
  // has its rightmost point at (600 + 500 + 470) * 0.1 = 157.
  float size;
};

// The position in this list is what ties a line to its answer: the constructor of SlotFonts sends
// the lines in this order and the test reads box i for line i. As a check by hand, "Hog" at 100
// gives left 5, top 930, right 157 and bottom 1020.
const std::vector<OracleLine>& oracle_lines() {
  static const std::vector<OracleLine> lines = {
      {"regular.ttf", "Hog", 100},
      {"regular.ttf", "gJo H", 37.5f},
      {"regular.ttf", "oog", 60},
      {"bold.ttf", "HoH o", 250},
  };
  return lines;
}

// Made once per test program (python is slow under the sanitizers), removed when it ends.
class SlotFonts {
 public:
  // The function-local static builds the faces on first use and hands out the same object
  // afterwards. Its destructor runs at normal program exit, so the directory stays in place while
  // the tests run.
  static const SlotFonts& get() {
    static const SlotFonts made;
    return made;
  }
  const RenderFonts& fonts() const { return fonts_; }
  const nlohmann::json& boxes() const { return boxes_; }
  // The error_code overload keeps a failed removal from throwing, which inside a destructor would
  // end the program.
  ~SlotFonts() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  // The steps depend on one another: the directory must exist before the script saves into it, and
  // the script must have finished before the two files are read. Failures are reported with EXPECT
  // because gtest's ASSERT macros return from the function and cannot be used in a constructor.
  SlotFonts() {
    fs::create_directories(dir_);
    nlohmann::json req = {{"dir", dir_.string()}, {"lines", nlohmann::json::array()}};
    for (const OracleLine& l : oracle_lines()) req["lines"].push_back({{"file", l.file}, {"text", l.text}, {"size", l.size}});
    // With exceptions switched off, an answer that is not JSON becomes a discarded value. That
    // fails the is_array check below as a plain test failure instead of throwing out of the
    // static's initialisation.
    boxes_ = nlohmann::json::parse(test::python_oracle(kSlotFaces, req.dump()), nullptr, false);
    EXPECT_TRUE(boxes_.is_array()) << "the face builder answered no boxes";
    // The raw bytes are collected here because both views of the fonts come from them: the parsed
    // faces file by file, and the font database from the whole list at the end.
    std::vector<std::vector<std::uint8_t>> files;
    for (const char* name : {"regular.ttf", "bold.ttf"}) {
      const std::string s = test::slurp(dir_ / name);
      files.emplace_back(s.begin(), s.end());
      auto faces = fontfaces::faces(files.back());
      // Each file is a single font and not a collection, so another count means that the script's
      // output was not read as intended.
      EXPECT_EQ(faces.size(), 1u) << name;
      std::move(faces.begin(), faces.end(), std::back_inserter(fonts_.faces));
    }
    fonts_.db = fontdb::fontdb_exact(files).db;
  }
  // The process id keeps two test processes running at once from sharing a directory, where one
  // could delete the other's fonts on exit. As a member initialiser it is set before the
  // constructor body uses it.
  fs::path dir_ = fs::temp_directory_path() / ("zorv-text-slots-" + std::to_string(::getpid()));
  RenderFonts fonts_;
  nlohmann::json boxes_;
};

// Fills in the fields that choose a face and its size and sets no anchor, baseline, width limit or
// source bounds. That is enough for measuring and for curved lines; replacing copy also needs the
// geometry that `placed` adds. A weight other than 700 gets the regular file, so pass 400 or 700
// to keep path and weight in step.
Pass face(std::string id, std::uint16_t weight, float size) {
  Pass p;
  p.id = std::move(id);
  p.font_path = weight == 700 ? "fonts/bold.ttf" : "fonts/regular.ttf";
  p.font_family = "Slot Sans";
  p.font_weight = weight;
  p.font_style = "normal";
  p.font_size = size;
  return p;
}

Pass placed(std::string id, std::uint16_t weight, float size, float ax, float by, float max_width,
            std::array<float, 4> bounds) {
  // Takes the face fields from `face` and adds the placement. The bounds are in page coordinates
  // in the order left, top, right, bottom, with y growing downwards.
  Pass p = face(std::move(id), weight, size);
  p.anchor_x = ax;
  p.baseline_y = by;
  p.max_width = max_width;
  p.bounds_local = bounds;
  return p;
}

// Checks the measured ink against the outline bounds from the script, in a frame where the text
// starts at x = 0 and its baseline is at y = 1000. Because the faces declare an ascent of 800
// while "H" is 700 high, a measurement that returned the line box would miss the expected top.
TEST(MeasureInk, GlyphOutlineBoundsPlacedByAdvances) {
  const auto& lines = oracle_lines();
  const nlohmann::json& expected = SlotFonts::get().boxes();
  ASSERT_EQ(expected.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const OracleLine& l = lines[i];
    const Pass pass = face("p", l.file == "bold.ttf" ? 700 : 400, l.size);
    auto ink = measure_ink(SlotFonts::get().fonts(), pass, l.text);
    // There are two layers to unwrap: the outer result tells whether measuring worked at all, the
    // inner optional whether the text left any ink. Both must be checked before the box is read.
    ASSERT_TRUE(ink) << outcome(ink);
    ASSERT_TRUE(ink->has_value()) << l.text;
    // The tolerance grows with the size, since rounding in the outline coordinates is scaled along
    // with them: 0.02 at size 100, 0.0075 at 37.5 and 0.05 at 250.
    const float tol = 0.02f * l.size / 100;
    const InkBox& b = **ink;
    EXPECT_NEAR(b.left, expected[i][0].get<float>(), tol) << l.text << " at " << l.size;
    EXPECT_NEAR(b.top, expected[i][1].get<float>(), tol) << l.text << " at " << l.size;
    EXPECT_NEAR(b.right, expected[i][2].get<float>(), tol) << l.text << " at " << l.size;
    EXPECT_NEAR(b.bottom, expected[i][3].get<float>(), tol) << l.text << " at " << l.size;
  }
  // A glyph without outline draws nothing, whatever the line box of the face says.
  auto none = measure_ink(SlotFonts::get().fonts(), face("p", 400, 100), "\u200B");
  // Measuring succeeds here and the box is empty. An invisible line is not an error at this level;
  // `replace_copy` is where it turns into a refusal.
  ASSERT_TRUE(none) << outcome(none);
  EXPECT_FALSE(none->has_value());
}

// Pins the markup byte for byte, without any font. The family goes through two layers of quoting:
// first a quoted CSS string, where an inner quote gains a backslash, then the XML attribute, where
// quotes and ampersands become entities. The style gets the XML layer alone. The y of 1000 is the
// baseline that the expected boxes are counted from.
TEST(MeasureInk, MeasurementDocumentIsWrittenAsTheLineIsSet) {
  Pass p = face("p", 700, 37.5f);
  p.font_family = "Odd \"Q\" & Co";
  p.font_style = "it's";
  EXPECT_EQ(measurement_svg(p, "a<b"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"6000\" height=\"2500\"><text id=\"measure\" "
            "xml:space=\"preserve\" x=\"0\" y=\"1000\" font-family=\"&quot;Odd \\&quot;Q\\&quot; &amp; Co&quot;\" "
            "font-size=\"37.5\" font-weight=\"700\" font-style=\"it&apos;s\">a&lt;b</text></svg>");
}

// The page every replace_copy case starts from. "HH" at size 100 with its anchor at 100 and
// baseline at 200 inks exactly (105, 130) to (215, 200), 110 wide.
const std::string kPage =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"810\" height=\"1012\">\n"
    "<text font-family=\"Slot Sans\" font-size=\"100\"><tspan id=\"title\" x=\"100\" dx=\"2\" rotate=\"0 5\" "
    "fill=\"#112233\" y=\"200\" textLength=\"9\" lengthAdjust=\"spacing\" dy=\"1\">HH</tspan></text>\n"
    "<text font-family=\"Slot Sans\" font-size=\"100\"><tspan id=\"fixed\" x=\"100\" y=\"400\">Ho</tspan></text>\n"
    "<text font-family=\"Slot Sans\" font-size=\"100\"><tspan id=\"duo-outline\" stroke=\"#000\" x=\"100\" "
    "y=\"600\">HH</tspan><tspan id=\"duo-fill\" font-weight=\"700\" x=\"100\" y=\"600\">HH</tspan></text>\n"
    "<text id=\"plain-text\" font-family=\"Slot Sans\" font-size=\"2\"><tspan id=\"wide\" x=\"0\" y=\"800\">H</tspan></text>\n"
    "<text font-family=\"Slot Sans\" font-size=\"100\"><tspan id=\"outer\" x=\"1\" y=\"900\">H<tspan id=\"inner\">o</tspan></tspan></text>\n"
    "</svg>\n";

// Left, top, right, bottom. The first "H" inks from 50 and the second, placed at 600, ends at
// 1150, so at size 100 the line covers 5 to 115 right of the anchor at 100. The 700 units of
// height put its top at 200 - 70 = 130.
constexpr std::array<float, 4> kTitleInk = {105, 130, 215, 200};

// Returns new slots on each call, so a test case can alter them without touching the next one. The
// cases reach into this vector by index, title at 0 and duo at 2, so the order must not change.
std::vector<Slot> page_slots() {
  std::vector<Slot> slots(5);
  slots[0] = Slot{"title", "HH", true, {}, {}, {placed("title", 400, 100, 100, 200, 110, kTitleInk)}};
  // The false flag marks a slot whose text may not be changed. Giving it its present text is still
  // accepted and leaves the page as it was.
  slots[1] = Slot{"fixed", "Ho", false, std::string("art"), {}, {placed("fixed", 400, 100, 100, 400, 110, {105, 330, 215, 400})}};
  // The limits 102 and 117 sit one unit above the width of "oH" in each face: 4 to 105 is 101 in
  // the regular one, 4 to 120 is 116 in the bold one. Measured with the bold face, the outline
  // pass would break its limit.
  slots[2] = Slot{"duo", "HH", true, {}, {},
                  {placed("duo-outline", 400, 100, 100, 600, 102, {100, 500, 300, 650}),
                   placed("duo-fill", 700, 100, 100, 600, 117, {100, 500, 300, 650})}};
  // Size 2 lets the longest permitted text fit: 500 times "H" inks (499 * 600 + 550 - 50) * 0.002
  // = 599.8 wide, below the limit of 700. The length rule can then be tested without the ink rule
  // stepping in.
  slots[3] = Slot{"wide", "H", true, {}, {}, {placed("wide", 400, 2, 0, 800, 700, {-5, 700, 700, 900})}};
  // Its pass names the outer tspan, which holds another tspan, so the slot is refused for the
  // page's structure although its geometry is sound.
  slots[4] = Slot{"nested", "H", true, {}, {}, {placed("outer", 400, 100, 1, 900, 500, {0, 700, 600, 1000})}};
  return slots;
}

// `kPage` with the tspan whose text starts at `from` (the whole element) replaced by `with`.
std::string page_with(const std::vector<std::pair<std::string, std::string>>& swaps) {
  // The swaps are applied one after another to the same copy, and each search takes the first
  // match. A `from` string must therefore be long enough to be unique, which the id inside it
  // ensures.
  std::string out = kPage;
  for (const auto& [from, with] : swaps) {
    const std::size_t at = out.find(from);
    // A string that is not found is reported and then skipped, since calling replace with npos
    // would throw and hide the message.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), with);
  }
  return out;
}

// Must stay equal, byte for byte, to the title's tspan in `kPage`, because `page_with` finds it by
// plain search.
const std::string kTitleSpan =
    "<tspan id=\"title\" x=\"100\" dx=\"2\" rotate=\"0 5\" fill=\"#112233\" y=\"200\" textLength=\"9\" "
    "lengthAdjust=\"spacing\" dy=\"1\">HH</tspan>";

// Shows what a fresh span looks like: id and fill stay in their old order, while dx, dy, rotate,
// textLength and lengthAdjust, which were fitted to the old glyphs, are gone. The x and y come
// last and are taken from the pass. The text has to be passed already escaped.
std::string title_with(const std::string& text) {
  return page_with({{kTitleSpan, "<tspan id=\"title\" fill=\"#112233\" x=\"100\" y=\"200\">" + text + "</tspan>"}});
}

// Runs one table of pages, replacement maps and slot changes through `replace_copy`. Cases that
// break two rules at once fix which refusal comes first, so moving a check changes a message here
// even if the set of accepted texts stays the same.
TEST(ReplaceCopy, WritesFreshSpansOrRefusesInTheOrderOfItsChecks) {
  using Map = std::map<std::string, std::string>;
  // The numbers in this message are whole: the limit 109.4 is shown as 109, and "LH", which inks
  // from -1.2 to 80, as width 81. The same message also covers a line that is narrow enough but
  // leaves the source box, which is why some cases read "width 110, limit 110".
  const std::string fit = "Text in title exceeds its original ink bounds (width ";
  const std::string fit_tail = "). Choose copy that fits the source line; the font size is preserved.";
  struct Case {
    const char* what;
    std::string svg;
    Map map;
    std::function<void(std::vector<Slot>&)> change;
    // The marker cannot clash with a real result, since the accepted outputs in this table start
    // with "<".
    std::string expected;  // the whole new SVG, or "!" and the refusal's message
  };
  const auto no_change = [](std::vector<Slot>&) {};
  // Wraps an edit of the title's single pass as an edit of the whole slot vector, the form the
  // table stores. The edit is captured by value because the returned function outlives the
  // parameter `f`.
  const auto title_pass = [](std::function<void(Pass&)> f) {
    return [f](std::vector<Slot>& s) { f(s[0].passes[0]); };
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The double faults show the order of the checks: the count of replacements before their keys,
  // the face before the anchor, then baseline, width limit and font size, then whether anything is
  // drawn, and last the source bounds. Many geometry cases use "HH " with a trailing blank: it
  // differs from the source text yet inks the same 110 units, so a single number decides the
  // outcome. On the left, the ink may reach one unit beyond the smaller of x0 and the anchor.
  const Case cases[] = {
      {"an empty map does not even parse", "<not svg", {}, no_change, "<not svg"},
      {"a page that does not validate", "<svg><style/></svg>", Map{{"title", "Ho"}}, no_change,
       "!Unsupported SVG element."},
      {"the copy of the title", kPage, Map{{"title", "Ho"}}, no_change, title_with("Ho")},
      {"text is escaped", kPage, Map{{"title", "&o"}}, no_change, title_with("&amp;o")},
      {"an unsupported slot's own text leaves every byte", kPage, Map{{"fixed", "Ho"}}, no_change, kPage},
      {"an unsupported slot's new text", kPage, Map{{"fixed", "HH"}}, no_change, "!Slot fixed cannot be reshaped safely."},
      {"an unknown slot", kPage, Map{{"nope", "H"}}, no_change, "!Unknown text slot: nope"},
      {"more replacements than slots, keys unread", kPage, Map{{"x1", ""}, {"x2", ""}},
       [](std::vector<Slot>& s) { s.resize(1); }, "!Too many text replacements."},
      {"500 characters", kPage, Map{{"wide", std::string(500, 'H')}}, no_change,
       page_with({{"<tspan id=\"wide\" x=\"0\" y=\"800\">H</tspan>", "<tspan id=\"wide\" x=\"0\" y=\"800\">" + std::string(500, 'H') + "</tspan>"}})},
      {"501 characters", kPage, Map{{"wide", std::string(501, 'H')}}, no_change,
       "!Replacement must be one line, up to 500 characters."},
      {"a single line feed", kPage, Map{{"title", "\n"}}, no_change, "!Replacement must be one line, up to 500 characters."},
      {"a tab", kPage, Map{{"title", "H\tH"}}, no_change, "!Replacement must be one line, up to 500 characters."},
      {"a C1 control", kPage, Map{{"title", "H\u0085"}}, no_change, "!Replacement must be one line, up to 500 characters."},
      {"DEL", kPage, Map{{"title", "H\x7F"}}, no_change, "!Replacement must be one line, up to 500 characters."},
      {"a blank needs no bounds and is written as it is", kPage, Map{{"title", "   "}},
       title_pass([](Pass& p) { p.bounds_local.reset(); }), title_with("   ")},
      {"a face that is not there comes before geometry", kPage, Map{{"title", "Ho"}},
       title_pass([](Pass& p) { p.font_family = "Nope"; p.anchor_x.reset(); }), "!Missing exact font family: Nope"},
      {"a glyph the face lacks", kPage, Map{{"title", "HA"}}, no_change,
       "!Font Slot Sans lacks a requested glyph in slot title."},
      {"no anchor, no baseline", kPage, Map{{"title", "Ho"}},
       title_pass([](Pass& p) { p.anchor_x.reset(); p.baseline_y.reset(); }), "!Missing text anchor."},
      {"an anchor that is not finite", kPage, Map{{"title", "Ho"}}, title_pass([&](Pass& p) { p.anchor_x = nan; }),
       "!Missing text anchor."},
      {"no baseline, no width limit", kPage, Map{{"title", "Ho"}},
       title_pass([](Pass& p) { p.baseline_y.reset(); p.max_width.reset(); }), "!Missing text baseline."},
      {"a baseline that is not finite", kPage, Map{{"title", "Ho"}}, title_pass([&](Pass& p) { p.baseline_y = inf; }),
       "!Missing text baseline."},
      {"no width limit", kPage, Map{{"title", "Ho"}}, title_pass([](Pass& p) { p.max_width.reset(); }),
       "!Missing text width limit."},
      {"a zero width limit before a zero size", kPage, Map{{"title", "Ho"}},
       title_pass([](Pass& p) { p.max_width = 0; p.font_size = 0; }), "!Missing text width limit."},
      {"a negative width limit", kPage, Map{{"title", "Ho"}}, title_pass([](Pass& p) { p.max_width = -1; }),
       "!Missing text width limit."},
      {"a zero size before missing bounds", kPage, Map{{"title", "Ho"}},
       title_pass([](Pass& p) { p.font_size = 0; p.bounds_local.reset(); }), "!Invalid template font size."},
      {"a size that is not finite", kPage, Map{{"title", "Ho"}}, title_pass([&](Pass& p) { p.font_size = nan; }),
       "!Invalid template font size."},
      {"text that draws nothing", kPage, Map{{"title", "\u200B"}}, title_pass([](Pass& p) { p.bounds_local.reset(); }),
       "!Text in title did not produce glyphs."},
      {"no source bounds", kPage, Map{{"title", "Ho"}}, title_pass([](Pass& p) { p.bounds_local.reset(); }),
       "!Missing source text bounds."},
      {"source bounds that are not finite", kPage, Map{{"title", "Ho"}},
       title_pass([&](Pass& p) { p.bounds_local = std::array<float, 4>{105, 130, inf, 200}; }),
       "!Invalid source text bounds."},
      // The width rule: 110 wide against limits 0.4 and 0.6 below it.
      {"the width 0.4 over its limit", kPage, Map{{"title", "HH "}}, title_pass([](Pass& p) { p.max_width = 109.6f; }),
       title_with("HH ")},
      {"the width 0.6 over its limit", kPage, Map{{"title", "HH "}}, title_pass([](Pass& p) { p.max_width = 109.4f; }),
       "!" + fit + "110, limit 109" + fit_tail},
      {"far too wide", kPage, Map{{"title", "HHHH"}}, no_change, "!" + fit + "230, limit 110" + fit_tail},
      // One unit of slack on each side of the source ink.
      {"right edge within 1", kPage, Map{{"title", "HH "}},
       title_pass([](Pass& p) { p.bounds_local = std::array<float, 4>{105, 130, 214.2f, 200}; }), title_with("HH ")},
      {"right edge beyond 1", kPage, Map{{"title", "HH "}},
       title_pass([](Pass& p) { p.bounds_local = std::array<float, 4>{105, 130, 213.8f, 200}; }),
       "!" + fit + "110, limit 110" + fit_tail},
      {"top within 1", kPage, Map{{"title", "HH "}},
       title_pass([](Pass& p) { p.bounds_local = std::array<float, 4>{105, 130.8f, 215, 200}; }), title_with("HH ")},
      {"top beyond 1", kPage, Map{{"title", "HH "}},
       title_pass([](Pass& p) { p.bounds_local = std::array<float, 4>{105, 131.2f, 215, 200}; }),
       "!" + fit + "110, limit 110" + fit_tail},
      {"bottom within 1", kPage, Map{{"title", "HH "}},
       title_pass([](Pass& p) { p.bounds_local = std::array<float, 4>{105, 130, 215, 199.2f}; }), title_with("HH ")},
      {"bottom beyond 1", kPage, Map{{"title", "HH "}},
       title_pass([](Pass& p) { p.bounds_local = std::array<float, 4>{105, 130, 215, 198.8f}; }),
       "!" + fit + "110, limit 110" + fit_tail},
      {"a descender below the source ink", kPage, Map{{"title", "Hg"}}, no_change, "!" + fit + "102, limit 110" + fit_tail},
      // The left edge: "J" inks from 90, "I" from 99.2 and "L" from 98.8 with the anchor at 100.
      {"left edge within 1 of x0", kPage, Map{{"title", "JH"}},
       title_pass([](Pass& p) { p.bounds_local = std::array<float, 4>{90.8f, 100, 300, 250}; p.max_width = 200; }),
       title_with("JH")},
      {"left edge beyond 1 of x0", kPage, Map{{"title", "JH"}},
       title_pass([](Pass& p) { p.bounds_local = std::array<float, 4>{91.2f, 100, 300, 250}; p.max_width = 200; }),
       "!" + fit + "115, limit 200" + fit_tail},
      {"x0 right of the anchor: within 1 of the anchor", kPage, Map{{"title", "IH"}},
       title_pass([](Pass& p) { p.bounds_local = std::array<float, 4>{120, 100, 300, 250}; p.max_width = 200; }),
       title_with("IH")},
      {"x0 right of the anchor: beyond 1 of the anchor", kPage, Map{{"title", "LH"}},
       title_pass([](Pass& p) { p.bounds_local = std::array<float, 4>{120, 100, 300, 250}; p.max_width = 200; }),
       "!" + fit + "81, limit 200" + fit_tail},
      // Spans.
      {"a pass the page lacks", kPage, Map{{"title", "Ho"}}, title_pass([](Pass& p) { p.id = "ghost"; }),
       "!Missing SVG text pass: ghost"},
      {"a pass naming a text element", kPage, Map{{"title", "Ho"}}, title_pass([](Pass& p) { p.id = "plain-text"; }),
       "!Template slot must reference a plain tspan."},
      {"a nested tspan", kPage, Map{{"nested", "Ho"}}, no_change, "!Template slot must reference a plain tspan."},
      {"two slots sharing a pass", kPage, Map{{"duo", "oH"}, {"title", "Ho"}},
       [](std::vector<Slot>& s) { s[0].passes[0] = s[2].passes[0]; }, "!Overlapping text slot passes."},
      // Two passes, each measured with its own face: "oH" is 101 wide in the regular face and
      // 116 in the bold one, so each limit holds only for its own face.
      {"an outline and a fill pass", kPage, Map{{"duo", "oH"}}, no_change,
       page_with({{"<tspan id=\"duo-outline\" stroke=\"#000\" x=\"100\" y=\"600\">HH</tspan>",
                   "<tspan id=\"duo-outline\" stroke=\"#000\" x=\"100\" y=\"600\">oH</tspan>"},
                  {"<tspan id=\"duo-fill\" font-weight=\"700\" x=\"100\" y=\"600\">HH</tspan>",
                   "<tspan id=\"duo-fill\" font-weight=\"700\" x=\"100\" y=\"600\">oH</tspan>"}})},
      {"the fill pass is measured bold", kPage, Map{{"duo", "oH"}},
       [](std::vector<Slot>& s) { s[2].passes[1].max_width = 112; },
       "!Text in duo exceeds its original ink bounds (width 116, limit 112" + fit_tail},
      {"several slots in one splice", kPage, Map{{"duo", "oH"}, {"fixed", "Ho"}, {"title", "Ho"}}, no_change,
       page_with({{kTitleSpan, "<tspan id=\"title\" fill=\"#112233\" x=\"100\" y=\"200\">Ho</tspan>"},
                  {"<tspan id=\"duo-outline\" stroke=\"#000\" x=\"100\" y=\"600\">HH</tspan>",
                   "<tspan id=\"duo-outline\" stroke=\"#000\" x=\"100\" y=\"600\">oH</tspan>"},
                  {"<tspan id=\"duo-fill\" font-weight=\"700\" x=\"100\" y=\"600\">HH</tspan>",
                   "<tspan id=\"duo-fill\" font-weight=\"700\" x=\"100\" y=\"600\">oH</tspan>"}})},
  };
  // The shared-pass case is built so that nothing else can refuse it: "Ho" is 101 wide and fits
  // the borrowed limit of 102. In the case with several slots the map is sorted as duo, fixed,
  // title, while the page holds title, fixed, duo. The title's new span is shorter than the old
  // one, so splicing has to allow for offsets that move.
  for (const Case& c : cases) {
    // Built anew for each case, so that a pass whose anchor or bounds were removed does not leak
    // into the cases after it.
    std::vector<Slot> slots = page_slots();
    c.change(slots);
    auto r = replace_copy(c.svg, slots, c.map, SlotFonts::get().fonts());
    // A refusal is compared through its full text, so a case fails when the right text is refused
    // for the wrong reason.
    if (c.expected.starts_with("!")) {
      EXPECT_EQ(outcome(r), refused(c.expected.substr(1))) << c.what;
    } else {
      // A fatal check, because the result is dereferenced on the next line. An unexpected refusal
      // therefore ends the table at that case.
      ASSERT_TRUE(r) << c.what << ": " << outcome(r);
      EXPECT_EQ(*r, c.expected) << c.what;
    }
  }
}

// The float nearest to 100.1 is about 100.0999985, and printing it through double would show those
// digits. The expected "100.1" is the shortest text that reads back as the same float.
TEST(ReplaceCopy, AnchorAndBaselineAreWrittenAsShortestFloats) {
  std::vector<Slot> slots = page_slots();
  Pass& p = slots[0].passes[0];
  p.anchor_x = 100.1f;
  p.baseline_y = 200.25f;
  // Roomy bounds around the moved line, so that this test depends on the number format and not on
  // the ink check.
  p.bounds_local = std::array<float, 4>{100, 100, 300, 250};
  auto r = replace_copy(kPage, slots, {{"title", "Ho"}}, SlotFonts::get().fonts());
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, page_with({{kTitleSpan, "<tspan id=\"title\" fill=\"#112233\" x=\"100.1\" y=\"200.25\">Ho</tspan>"}}));
}

// --- range_markup ---------------------------------------------------------------------------

const std::vector<Font>& pack_fonts() {
  // Lists the same two files that `face` names, with weights 400 and 700. A run that asks for 900
  // or for italic finds no exact entry, which the refusal cases rely on.
  static const std::vector<Font> fonts = {{"Slot Sans", "fonts/regular.ttf", "", 400, false},
                                          {"Slot Sans", "fonts/bold.ttf", "", 700, false}};
  return fonts;
}

// Builds the expected tspan of one styled run. Size and spacing are strings, so the number format
// is tested too. `fill` is either empty or a whole attribute with its leading blank, and `text`
// must already be escaped.
std::string run_tspan(const std::string& size, int weight, const std::string& spacing, const std::string& fill,
                      const std::string& text) {
  return "<tspan data-editor-run=\"true\" font-family=\"&quot;Slot Sans&quot;\" font-size=\"" + size +
         "\" font-weight=\"" + std::to_string(weight) + "\" font-style=\"normal\" letter-spacing=\"" + spacing + "\"" +
         fill + ">" + text + "</tspan>";
}

// Checks the markup of a line cut into runs together with its advance, the pen movement including
// letter spacing after the last character. "H&o H" gives 2350 / 10 = 235, plus 5 * 3 for spacing,
// so 250; the escaped ampersand still counts as one character.
TEST(RangeMarkup, SegmentsByRunWithTheirAdvances) {
  // Sets weight and size but neither colour nor spacing. Its tspan therefore carries no fill and
  // takes the spacing of the line.
  TextRun bold_small;
  bold_small.font_weight = 700;
  bold_small.font_size = 80;
  // The opposite mix: colour and spacing are its own, while weight and size fall back to the base
  // pass.
  TextRun red;
  red.color = "#FF0000";
  red.letter_spacing = 5;
  struct Case {
    const char* what;
    std::string line;
    std::uint64_t offset;
    std::vector<TextRun> runs;
    // Divides the sizes and spacings given by the runs and the line, but not the font size of the
    // base pass. At scale 2 a run size of 80 is written as 40 and a spacing of 6 as 3, while the
    // red run without a size of its own keeps 100.
    float scale;
    float spacing;
    std::string markup;  // or "!" and the refusal
    float advance;
  };
  // Takes the run by value, so the templates above stay unchanged and can be placed at other
  // ranges. `end` is exclusive: with an offset of 10, a run from 0 to 11 covers just the first
  // character of the line.
  auto at = [](TextRun r, std::uint64_t start, std::uint64_t end) {
    r.start = start;
    r.end = end;
    return r;
  };
  // Regular advances: H 600, o 500, & 400, space 250; bold: H 700, o 550 (per 1000 units).
  const Case cases[] = {
      {"no runs", "H&o H", 0, {}, 1, 3, "H&amp;o H", (600 + 400 + 500 + 250 + 600) / 10.0f + 5 * 3},
      {"no runs, spacing over scale", "Ho", 0, {}, 4, 6, "Ho", 110 + 2 * 1.5f},
      {"run, plain, run", "HoHoHo", 0, {at(bold_small, 0, 2), at(red, 4, 6)}, 2, 6,
       run_tspan("40", 700, "3", "", "Ho") + "Ho" + run_tspan("100", 400, "2.5", " fill=\"#FF0000\"", "Ho"),
       (700 + 550) * 40 / 1000.0f + 2 * 3 + 110 + 2 * 3 + 110 + 2 * 2.5f},
      {"runs count from the block, not the line", "HoHo", 10, {at(red, 0, 11), at(bold_small, 11, 13)}, 1, 0,
       run_tspan("100", 400, "5", " fill=\"#FF0000\"", "H") + run_tspan("80", 700, "0", "", "oH") + "o",
       60 + 5 + (550 + 700) * 80 / 1000.0f + 50},
      {"the first covering run wins", "Ho", 0, {at(red, 0, 2), at(bold_small, 0, 2)}, 1, 0,
       run_tspan("100", 400, "5", " fill=\"#FF0000\"", "Ho"), 110 + 10},
      {"a run face the pack lacks", "HoHo", 0, {at([] { TextRun r; r.font_weight = 900; return r; }(), 1, 2)}, 1, 0,
       "!Text range uses an unavailable exact font face.", 0},
      {"an italic run without an italic face", "HoHo", 0, {at([] { TextRun r; r.font_style = "italic"; return r; }(), 2, 3)},
       1, 0, "!Text range uses an unavailable exact font face.", 0},
      {"a glyph the run face lacks", "H&", 0, {at(bold_small, 0, 2)}, 1, 0,
       "!Font Slot Sans lacks a requested glyph in slot base.", 0},
  };
  // Its id turns up in the refusal for a missing glyph. The "H&" case fails because the bold face
  // has no ampersand; the regular face, which the base uses, does have one.
  const Pass base = face("base", 400, 100);
  for (const Case& c : cases) {
    auto r = range_markup(c.line, c.offset, base, c.runs, c.scale, c.spacing, pack_fonts(), SlotFonts::get().fonts());
    if (c.markup.starts_with("!")) {
      EXPECT_EQ(outcome(r), refused(c.markup.substr(1))) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << outcome(r);
    EXPECT_EQ(r->markup, c.markup) << c.what;
    // Compares within a few units in the last place, as the expected sum may add its terms in
    // another order. For "run, plain, run" it is 50 + 6 + 110 + 6 + 110 + 5 = 287.
    EXPECT_FLOAT_EQ(r->advance, c.advance) << c.what;
  }
}

// --- styled_opening -------------------------------------------------------------------------

TEST(StyledOpening, LeavesOutWhatTheEditReplacesAndAppendsInOrder) {
  // The three elements differ in what an edit meets: "a" already carries xml:space, "b" holds an
  // old value for each attribute that can be overridden plus one with entities, and "c" is a tspan
  // with a prefixed link.
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
      "<text id=\"a\" xml:space=\"preserve\" fill=\"#000000\" font-size=\"20\" x=\"5\">x</text>"
      "<text id=\"b\" transform=\"translate(1 2)\" fill=\"red\" letter-spacing=\"1\" font-family=\"Old\" "
      "font-weight=\"400\" font-style=\"normal\" font-size=\"9\" data-note=\"a &amp; &lt;b&gt;\">y</text>"
      "<tspan id=\"c\" xlink:href=\"#a\" font-size=\"3\">z</tspan>"
      "</svg>";
  auto doc = xml::parse(svg);
  ASSERT_TRUE(doc) << doc.error();
  // Looks an element up by a linear scan over the nodes. An unknown id is recorded as a failure
  // and yields kNoNode, because a fatal assertion cannot be used in a function that returns a
  // value.
  auto element = [&](const std::string& id) {
    for (xml::NodeId n = 0; n < doc->size(); ++n) {
      if (const xml::Attribute* a = doc->attribute(n, "id"); a && a->value == id) return n;
    }
    ADD_FAILURE() << id;
    return xml::kNoNode;
  };
  BlockEdit colour;
  colour.color = "#ABCDEF";
  BlockEdit all;
  all.color = "#010203";
  all.font_family = "New \"Face\"";
  all.font_weight = 700;
  all.font_style = "italic";
  all.font_size = 12.5f;
  all.letter_spacing = -0.25f;
  // The curve is not written as an attribute. On a text element its visible effect here is that
  // xml:space="preserve" is added when it is not there yet.
  all.curve = 30;
  BlockEdit curved;
  curved.curve = -10;
  // With nothing set, no attribute may be dropped; an old value is removed just when a new one
  // takes its place.
  BlockEdit nothing;
  struct Case {
    const char* what;
    std::string id;
    BlockEdit edit;
    // Without a value the element's own transform stays where it is. With one, the old transform
    // is left out and the new one is appended.
    std::optional<std::string_view> transform;
    std::string expected;
  };
  // Old attributes must go when new ones are appended, since XML forbids the same name twice in a
  // tag. The remaining ones keep their order, so changing the colour of "a" moves fill from the
  // middle to the end. The new ones follow as fill, family, weight, style, size, letter spacing,
  // transform and xml:space.
  const Case cases[] = {
      {"a colour edit, xml:space kept with its prefix", "a", colour, std::nullopt,
       "<text id=\"a\" xml:space=\"preserve\" font-size=\"20\" x=\"5\" fill=\"#ABCDEF\">"},
      {"every override and a transform, in their order", "b", all, "rotate(5 1 1)",
       "<text id=\"b\" data-note=\"a &amp; &lt;b&gt;\" fill=\"#010203\" font-family=\"&quot;New \\&quot;Face\\&quot;&quot;\" "
       "font-weight=\"700\" font-style=\"italic\" font-size=\"12.5\" letter-spacing=\"-0.25\" transform=\"rotate(5 1 1)\" "
       "xml:space=\"preserve\">"},
      {"a curve on a text that already preserves blanks", "a", curved, std::nullopt,
       "<text id=\"a\" xml:space=\"preserve\" fill=\"#000000\" font-size=\"20\" x=\"5\">"},
      {"a curve on a tspan adds nothing; a linked name loses its prefix", "c", curved, std::nullopt,
       "<tspan id=\"c\" href=\"#a\" font-size=\"3\">"},
      {"no edit keeps every attribute", "b", nothing, std::nullopt,
       "<text id=\"b\" transform=\"translate(1 2)\" fill=\"red\" letter-spacing=\"1\" font-family=\"Old\" "
       "font-weight=\"400\" font-style=\"normal\" font-size=\"9\" data-note=\"a &amp; &lt;b&gt;\">"},
  };
  for (const Case& c : cases) EXPECT_EQ(styled_opening(*doc, element(c.id), c.edit, c.transform), c.expected) << c.what;
}

// --- curve_line -----------------------------------------------------------------------------

// The path of every case in 32-bit floats as numpy computes them: [x0, y0, x1] for a straight
// path, [x0, ye, r, large, sweep, x1] for an arc. Sine and cosine are taken in double and rounded.
constexpr const char* kCurveOracle = R"(
import json, math, sys
import numpy as np
f = np.float32
out = []
for x, y, width, size, curve in json.loads(sys.stdin.read()):
    L = max(f(width), f(size) * f(0.25))
    if abs(f(curve)) < f(0.001):
        out.append([float(f(x) - f(0.1) * L), float(f(y)), float(f(x) + f(1.1) * L)])
        continue
    cx = f(x) + f(0.5) * L
    th = abs(f(curve)) * f(0.017453292)
    r = L / th
    h = f(0.6) * th
    s = f(1) if curve > 0 else f(-1)
    sin_h, cos_h = f(math.sin(float(h))), f(math.cos(float(h)))
    ye = f(y) + s * r * (f(1) - cos_h)
    out.append([float(cx - r * sin_h), float(ye), float(r), 1 if f(2) * h > f(math.pi) else 0,
                1 if curve > 0 else 0, float(cx + r * sin_h)])
print(json.dumps(out))
)";

// The numbers of "M{} {}H{}" or "M{} {}A{} {} 0 {} {} {} {}", in the oracle's layout.
std::vector<double> path_numbers(const std::string& d) {
  // Turning the command letters into blanks leaves a plain list of numbers. A straight path gives
  // three; an arc gives nine, which are x0, y, r, r, the rotation, two flags, x1 and y. Any other
  // count is returned whole, so the size check in the caller fails on it.
  std::vector<double> n;
  std::string s = d;
  for (char& ch : s) {
    if (ch == 'M' || ch == 'H' || ch == 'A') ch = ' ';
  }
  std::istringstream in(s);
  for (double v; in >> v;) n.push_back(v);
  if (n.size() == 9) return {n[0], n[1], n[2], n[5], n[6], n[7]};  // r twice, the rotation and ye again out
  return n;
}

// Compares each path with the same arithmetic done in 32-bit floats, then checks the arcs by
// geometry that does not depend on those formulas: the side to which the ends bend and the length
// along the curve.
TEST(CurveLine, PathsAgainstFloat32Arithmetic) {
  struct Case {
    const char* what;
    float x, y, width, size, curve;
  };
  // The path spans 1.2 times the curve angle, so 150 degrees gives exactly a half circle and 150.5
  // gives 180.6, which needs the large-arc flag. A line of width 5 at size 100 counts as 25 long,
  // a quarter of the size, so its straight path runs from -2.5 to 27.5.
  const Case cases[] = {
      {"no curve", 10, 20, 100, 40, 0},
      {"below 0.001 is straight", 10, 20, 100, 40, 0.0005f},
      {"a negative curve below 0.001", 10, 20, 100, 40, -0.0009f},
      {"a short line is a quarter of the size long", 0, 0, 5, 100, 0.0001f},
      {"a gentle arch", 12.5f, 300, 240, 48, 1},
      {"an arch", 40, 500, 321.25f, 60, 30},
      {"a bowl", 40, 500, 321.25f, 60, -30},
      {"a quarter turn", -20, 100, 80, 24, 90},
      {"150 degrees is a small arc", 40, 500, 300, 60, 150},
      {"just over 150 is a large arc", 40, 500, 300, 60, 150.5f},
      {"a full arch", 40, 500, 300, 60, 180},
      {"a full bowl", 40, 500, 300, 60, -180},
      {"a short line curved", 0, 0, 5, 100, 45},
  };
  // The columns follow the order in which the script unpacks them. A float survives the way
  // through JSON unchanged, so both sides start from the same 32-bit values.
  nlohmann::json input = nlohmann::json::array();
  for (const Case& c : cases) input.push_back({c.x, c.y, c.width, c.size, c.curve});
  const nlohmann::json expected = nlohmann::json::parse(test::python_oracle(kCurveOracle, input.dump()), nullptr, false);
  // Stops before the loop, which indexes the answers by case number.
  ASSERT_TRUE(expected.is_array() && expected.size() == std::size(cases));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Pass p = face("p", 400, c.size);
    // The text is empty because a ready line is passed: its markup goes into the textPath as it is
    // and its advance stands for the measured width. The glyphs of the face have no influence on
    // these paths.
    auto r = curve_line(SlotFonts::get().fonts(), p, "", "path-1", c.curve, c.x, c.y, RunMarkup{"<m/>", c.width});
    ASSERT_TRUE(r) << c.what << ": " << outcome(r);
    const std::string prefix = "<defs><path id=\"path-1\" d=\"";
    ASSERT_TRUE(r->path_definition.starts_with(prefix) && r->path_definition.ends_with("\"/></defs>")) << r->path_definition;
    // The 10 is the length of the closing quote, slash, bracket and end tag that follow the path
    // data, so `d` holds the path data alone.
    const std::string d = r->path_definition.substr(prefix.size(), r->path_definition.size() - prefix.size() - 10);
    EXPECT_EQ(r->text_path, "<textPath href=\"#path-1\" startOffset=\"50%\" text-anchor=\"middle\"><m/></textPath>");
    const std::vector<double> got = path_numbers(d);
    const auto& want = expected[i];
    ASSERT_EQ(got.size(), want.size()) << c.what << ": " << d;
    const bool straight = want.size() == 3;
    EXPECT_EQ(d.find(straight ? 'H' : 'A') != std::string::npos, true) << c.what << ": " << d;
    if (straight) {
      // Straight path text is "M{x0} {y}H{x1}".
      EXPECT_EQ(d.find(' '), d.rfind(' ')) << d;
    } else {
      // Looks for rotation and both flags as literal text. Read as numbers, a flag written as 1.0
      // would pass, though SVG allows a single digit there.
      EXPECT_NE(d.find(" 0 " + std::to_string(want[3].get<int>()) + " " + std::to_string(want[4].get<int>()) + " "),
                std::string::npos)
          << c.what << ": " << d;
    }
    // Arc ends come from adding or subtracting multiples of the radius, so their rounding error
    // follows the radius and not the result. The gentle arch has r = 240 / 0.01745, about 13751,
    // while its x0 is near -11.5; a tolerance taken from x0 alone would be far too strict.
    const double r_scale = straight ? 0 : std::fabs(want[2].get<double>());
    for (std::size_t k = 0; k < want.size(); ++k) {
      const double w = want[k].get<double>();
      // Four float steps at the largest magnitude involved, about 0.0066 for the gentle arch. The
      // floor of 1.0 keeps the tolerance above zero when the expected number is 0.
      const double tol = 4 * FLT_EPSILON * std::max({std::fabs(w), r_scale, 1.0});
      EXPECT_NEAR(got[k], w, tol) << c.what << " number " << k << ": " << d;
    }
    if (!straight) {
      // An arch ends below its middle (y grows downwards), a bowl above it.
      if (c.curve > 0) EXPECT_GT(got[1], c.y) << c.what;
      else EXPECT_LT(got[1], c.y) << c.what;
      // The arc's length is 1.2 times the line's.
      const double length = std::max(c.width, c.size * 0.25f);
      // Recovers the angle from chord = 2 * r * sin(angle / 2). At 150 degrees the chord equals
      // the diameter, and rounding could push the ratio just above 1, where asin returns NaN;
      // hence the cap.
      const double theta = 2 * std::asin(std::min(1.0, (got[5] - got[0]) / (2 * got[2])));
      // asin yields the smaller of the two arcs over a chord, so a path with the large flag takes
      // the rest of the circle.
      const double arc = got[2] * (want[3].get<int>() ? 2 * M_PI - theta : theta);
      EXPECT_NEAR(arc, 1.2 * length, 1e-3 * length) << c.what;
    }
  }
}

// Fixes the complete texts, including an id that needs escaping both where it is defined and where
// it is referenced, and then the refusals.
TEST(CurveLine, ExactTextsAndRefusals) {
  const Pass p = face("p", 400, 40);
  // 10 - 0.1 * 100 and 10 + 1.1 * 100 round to whole numbers in 32 bits.
  auto straight = curve_line(SlotFonts::get().fonts(), p, "", "a&b", 0.0005f, 10, 20, RunMarkup{"x", 100});
  ASSERT_TRUE(straight) << outcome(straight);
  EXPECT_EQ(straight->path_definition, "<defs><path id=\"a&amp;b\" d=\"M0 20H120\"/></defs>");
  EXPECT_EQ(straight->text_path, "<textPath href=\"#a&amp;b\" startOffset=\"50%\" text-anchor=\"middle\">x</textPath>");

  // Without a ready line the text is checked, escaped and measured: "H&o" is 150 wide at 100.
  auto own = curve_line(SlotFonts::get().fonts(), face("p", 400, 100), "H&o", "c", 0, 0, 0);
  ASSERT_TRUE(own) << outcome(own);
  EXPECT_EQ(own->path_definition, "<defs><path id=\"c\" d=\"M-15 0H165\"/></defs>");
  EXPECT_EQ(own->text_path, "<textPath href=\"#c\" startOffset=\"50%\" text-anchor=\"middle\">H&amp;o</textPath>");

  const std::string range = "Text curve must be between -180 and 180 degrees.";
  struct Case {
    const char* what;
    std::string text;
    float curve;
    std::string expected;
  };
  // Both limits are inclusive. NaN needs its own case because every ordered comparison with it is
  // false: a check that merely asks whether the curve is below -180 or above 180 would let it
  // pass.
  const Case cases[] = {
      {"beyond 180", "H", 180.5f, refused(range)},
      {"beyond -180", "H", -181, refused(range)},
      {"not a number", "H", std::numeric_limits<float>::quiet_NaN(), refused(range)},
      {"infinite", "H", std::numeric_limits<float>::infinity(), refused(range)},
      {"the range before the glyphs", "A", 200, refused(range)},
      {"a glyph the face lacks", "HA", 10, refused("Font Slot Sans lacks a requested glyph in slot p.")},
      {"-180 is inside", "H", -180, "ok"},
  };
  // No ready line is passed here, so the text itself is checked against the face. "A" exists in
  // neither face, which lets the case with curve 200 show that the range is tested first.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(curve_line(SlotFonts::get().fonts(), p, c.text, "c", c.curve, 0, 0)), c.expected) << c.what;
  }
}

}  // namespace slots_test
}  // namespace
}  // namespace zorv::carousel_templates
