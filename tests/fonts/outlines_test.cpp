// Glyph outlines read with FreeType against fontTools' own reading of the same glyphs: quadratic
// TrueType contours with implied on-curve points, cubic CFF ones, the faces of a collection, and
// the glyphs that have no outline to draw (no such glyph or face, a variable face, no font).
#include "fonts/outlines.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"

namespace zorv::fontoutlines {
namespace {
namespace outlines_test {

namespace fs = std::filesystem;

// Builds the fixture files into the folder read from standard input and answers, per file and
// glyph, the contours as fontTools' BasePen splits them: implied on-curve points made explicit,
// each contour closed by a line back to its start where it does not end there.
constexpr const char* kBuilder = R"(
import json, os, sys
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.pens.basePen import BasePen
from fontTools.ttLib import TTFont, TTCollection
out = sys.stdin.read().strip()
def square(pen, x0, y0, x1, y1):
    pen.moveTo((x0, y0)); pen.lineTo((x0, y1)); pen.lineTo((x1, y1)); pen.lineTo((x1, y0)); pen.closePath()
def draw_o(pen, quadratic):
    # an outer ring and an inner one wound the other way
    if quadratic:
        pen.moveTo((300, 0)); pen.qCurveTo((560, 0), (600, 350), (560, 700), (300, 700))
        pen.qCurveTo((40, 700), (0, 350), (40, 0), (300, 0)); pen.closePath()
        pen.moveTo((300, 100)); pen.qCurveTo((150, 100), (120, 350), (150, 600), (300, 600))
        pen.qCurveTo((450, 600), (480, 350), (450, 100), (300, 100)); pen.closePath()
    else:
        pen.moveTo((300, 0)); pen.curveTo((480, 0), (600, 160), (600, 350)); pen.curveTo((600, 540), (480, 700), (300, 700))
        pen.curveTo((120, 700), (0, 540), (0, 350)); pen.lineTo((0, 300)); pen.curveTo((0, 120), (120, 0), (300, 0)); pen.closePath()
        square(pen, 250, 250, 350, 450)
def build(name, ttf, cut=0, variable=False):
    order = [".notdef", "space", "I", "o"]
    fb = FontBuilder(1000, isTTF=ttf)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({0x20: "space", 0x49: "I", 0x6F: "o"})
    if ttf:
        glyphs = {}
        for g in order:
            pen = TTGlyphPen(None)
            if g == "I": square(pen, 100, 0, 200, 700 - cut)
            if g == "o": draw_o(pen, True)
            if g == ".notdef": square(pen, 0, 0, 500, 700)
            glyphs[g] = pen.glyph()
        fb.setupGlyf(glyphs)
    else:
        charstrings = {}
        for g in order:
            pen = T2CharStringPen(600, None)
            if g == "I": square(pen, 100, 0, 200, 700 - cut)
            if g == "o": draw_o(pen, False)
            if g == ".notdef": square(pen, 0, 0, 500, 700)
            charstrings[g] = pen.getCharString()
        fb.setupCFF("Outline" + name.replace(".", ""), {"FullName": "Outline"}, charstrings, {})
    fb.setupHorizontalMetrics({g: (600, 0) for g in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Outline", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    if variable:
        fb.setupFvar([("wght", 100, 400, 900, "Weight")], [])
    fb.save(os.path.join(out, name))
    return fb.font
class Reader(BasePen):
    def __init__(self):
        super().__init__(None); self.verbs = ""; self.points = []; self.start = None; self.at = None
    def _pt(self, *pts):
        for p in pts: self.points += [round(p[0]), round(p[1])]
        self.at = pts[-1]
    def _moveTo(self, p): self.verbs += "M"; self._pt(p); self.start = p
    def _lineTo(self, p): self.verbs += "L"; self._pt(p)
    def _qCurveToOne(self, c, p): self.verbs += "Q"; self._pt(c, p)
    def _curveToOne(self, c1, c2, p): self.verbs += "C"; self._pt(c1, c2, p)
    def _closePath(self):
        if self.at != self.start: self._lineTo(self.start)
        self.verbs += "Z"
    _endPath = _closePath
build("quad.ttf", True)
build("cubic.otf", False)
build("variable.ttf", True, variable=True)
build("second.ttf", True, cut=50)
collection = TTCollection()
collection.fonts = [TTFont(os.path.join(out, "quad.ttf")), TTFont(os.path.join(out, "second.ttf"))]
collection.save(os.path.join(out, "pair.ttc"))
facts = {}
for name in ("quad.ttf", "cubic.otf", "second.ttf"):
    f = TTFont(os.path.join(out, name))
    gs = f.getGlyphSet()
    facts[name] = {}
    for g in ("I", "o", "space"):
        r = Reader(); gs[g].draw(r)
        facts[name][g] = {"glyph": f.getGlyphID(g), "verbs": r.verbs, "points": r.points}
print(json.dumps(facts))
)";

// Runs the Python builder once and serves both tests from its folder: bytes() reads a font file,
// facts() holds what fontTools said about the glyphs.
class Fixtures {
 public:
  static const Fixtures& get() {
    // A function-local static is made at the first call and then kept, so the builder runs once
    // for the process however many tests ask.
    static const Fixtures made;
    return made;
  }
  // The file is read anew at each call, so the builder's folder has to outlive the tests; the
  // static instance sees to that by owning it.
  std::vector<std::uint8_t> bytes(const std::string& name) const {
    const std::string s = test::slurp(folder_.dir() / name);
    return {s.begin(), s.end()};
  }
  const nlohmann::json& facts() const { return facts_; }

 private:
  Fixtures() : folder_("zorv-outlines", kBuilder) {
    // Parsing without exceptions turns a builder that failed into a value that is no object. The
    // expectation in the constructor reports it only once, which is why each test asserts facts()
    // again before using it.
    facts_ = nlohmann::json::parse(folder_.answer(), nullptr, false);
    EXPECT_TRUE(facts_.is_object()) << "the font builder answered no facts";
  }
  test::OracleFolder folder_;
  nlohmann::json facts_;
};

// Lines that go nowhere carry no shape; either reader may write one where a contour closes.
Outline without_empty_lines(const Outline& o) {
  Outline out;
  std::size_t at = 0;
  for (char verb : o.verbs) {
    // Number of points a verb takes: none for Z, one for M and L, two for Q, three for C. The
    // points are stored flat as x, y, so a verb uses 2 * n numbers; "MLLZ" comes with 3 points, or
    // 6 numbers.
    const std::size_t n = verb == 'Z' ? 0 : verb == 'Q' ? 2 : verb == 'C' ? 3 : 1;
    // A line is empty when it ends at the last point written. The test for 'L' comes first because
    // a closing Z has no numbers of its own, so o.points[at] may lie past the end there. Comparing
    // with out rather than o gives the same result, since a dropped line ends where the point
    // before it was.
    const bool empty = verb == 'L' && out.points.size() >= 2 && out.points[out.points.size() - 2] == o.points[at] &&
                       out.points.back() == o.points[at + 1];
    if (!empty) {
      out.verbs += verb;
      out.points.insert(out.points.end(), o.points.begin() + static_cast<long>(at),
                        o.points.begin() + static_cast<long>(at + 2 * n));
    }
    // The position moves on for a dropped line too, or the verbs that follow would read the wrong
    // points.
    at += 2 * n;
  }
  return out;
}

// Compares verbs and points of three glyphs per face: a straight one, a curved one with an inner
// contour and one with nothing in it. Lines of no length are taken out on both sides first, so
// what remains must match exactly.
TEST(FontOutlines, ContoursAsFontToolsReadsThem) {
  const nlohmann::json& facts = Fixtures::get().facts();
  ASSERT_TRUE(facts.is_object());
  struct Case {
    const char* file;
    std::uint32_t face;
    const char* as;  // the file whose answer the face's glyphs are
  };
  // The two faces of the collection differ in "I", which is 700 units high in quad.ttf and 700 -
  // 50 = 650 in second.ttf. A reader that ignored the face index would therefore fail on face 1.
  const Case cases[] = {
      {"quad.ttf", 0, "quad.ttf"},   {"cubic.otf", 0, "cubic.otf"},
      {"pair.ttc", 0, "quad.ttf"},   {"pair.ttc", 1, "second.ttf"},
  };
  for (const Case& c : cases) {
    const FileHandle file = open(Fixtures::get().bytes(c.file));
    for (const char* glyph : {"I", "o", "space"}) {
      SCOPED_TRACE(std::string(c.file) + " face " + std::to_string(c.face) + " " + glyph);
      const auto& want = facts[c.as][glyph];
      const Outline* got = outline(*file, c.face, want["glyph"].get<std::uint32_t>());
      // This holds for "space" as well: a glyph without contours gives an outline with no verbs
      // and no points. Null is kept for the cases of the next test, where there is nothing to
      // read.
      ASSERT_NE(got, nullptr);
      Outline expected{want["verbs"].get<std::string>(), want["points"].get<std::vector<std::int32_t>>()};
      const Outline a = without_empty_lines(*got), b = without_empty_lines(expected);
      EXPECT_EQ(a.verbs, b.verbs);
      EXPECT_EQ(a.points, b.points);
      // The curves must keep their own kind: cubic in the .otf, quadratic in the TrueType files
      // and in the collection made from them. An outline flattened to lines would have neither
      // letter.
      if (std::string_view(glyph) == "o") {
        EXPECT_NE(got->verbs.find(std::string_view(c.file).ends_with(".otf") ? 'C' : 'Q'), std::string::npos);
      }
      // Asking again answers the outline already read.
      EXPECT_EQ(outline(*file, c.face, want["glyph"].get<std::uint32_t>()), got);
    }
  }
}

// Each refusal is a null pointer, not an exception. The same glyph that quad.ttf gives is used for
// the missing face and for the variable face, so the glyph index cannot be the cause there.
TEST(FontOutlines, NothingWhereThereIsNoOutlineToDraw) {
  ASSERT_TRUE(Fixtures::get().facts().is_object());
  const std::uint32_t i = Fixtures::get().facts()["quad.ttf"]["I"]["glyph"].get<std::uint32_t>();
  const FileHandle quad = open(Fixtures::get().bytes("quad.ttf"));
  // The builder orders the glyphs .notdef, space, I, o, so the valid indices are 0 to 3 and 4 is
  // the first one beyond.
  EXPECT_EQ(outline(*quad, 0, 4), nullptr) << "beyond the face's glyphs";
  EXPECT_EQ(outline(*quad, 1, i), nullptr) << "a face the file does not have";
  EXPECT_NE(outline(*quad, 0, i), nullptr);
  // This file draws the same glyphs as quad.ttf and differs only in its name and its weight axis,
  // so the axis is what makes the answer null.
  EXPECT_EQ(outline(*open(Fixtures::get().bytes("variable.ttf")), 0, i), nullptr) << "a face with variations";
  // open() gives a handle even for bytes that are no font, and outline() then answers null. The
  // temporary handle lives until the end of the statement, long enough for the call.
  EXPECT_EQ(outline(*open({'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't'}), 0, 1), nullptr);
  EXPECT_EQ(outline(*open({}), 0, 1), nullptr);
}

}  // namespace outlines_test
}  // namespace
}  // namespace zorv::fontoutlines
