// The faces of a render: CSS matching of a pass's face, the exact-face glyph check with its
// white-space skip, plain advances against fontTools' own cmap and hmtx, and the working manifest
// and database that a pack's fonts and a project's imported fonts make together.
#include "carousel_templates/render_fonts.hpp"

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "carousel/carousel_fonts.hpp"
#include "carousel_templates/blank_pack.hpp"
#include "carousel_templates/pack_store.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "pack_helpers.hpp"
#include "registry/projects.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"
#include "support/temp_root.hpp"

namespace zorv::carousel_templates {
namespace {

namespace fs = std::filesystem;
using testing::outcome;
using testing::refused;

// Each fixture file is one face made by fontBuilder; the script answers, per file, the units per
// em, the cmap and the hmtx advances as fontTools reads them back, and the kerning of A V.
constexpr const char* kFaceBuilder = R"(
import json, os, sys
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont
out = sys.stdin.read().strip()
def build(name, family, advances, weight=400, style="Regular", fs_sel=0x40, width=5, upem=1000,
          kern=None, revision=1.0):
    cps = {"space": 0x20, "A": 0x41, "V": 0x56, "a": 0x61}
    order = [".notdef"] + [g for g in cps if g in advances]
    fb = FontBuilder(upem, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({cps[g]: g for g in order[1:]})
    pen = TTGlyphPen(None)
    pen.moveTo((0, 0)); pen.lineTo((0, 500)); pen.lineTo((500, 0)); pen.closePath()
    fb.setupGlyf({g: pen.glyph() for g in order})
    fb.setupHorizontalMetrics({g: (advances.get(g, upem // 2), 0) for g in order})
    fb.setupHorizontalHeader(ascent=upem * 4 // 5, descent=-upem // 5)
    fb.setupNameTable({"familyName": family, "styleName": style})
    fb.setupOS2(usWeightClass=weight, usWidthClass=width, fsSelection=fs_sel, version=4)
    fb.setupPost()
    fb.font["head"].fontRevision = revision
    if kern:
        fb.addOpenTypeFeatures("feature kern { pos A V %d; } kern;" % kern)
    fb.save(os.path.join(out, name))
build("sans.ttf", "Test Sans", {"space": 520, "A": 1400, "V": 1320, "a": 1100}, upem=2048, kern=-300)
build("sans-italic.ttf", "Test Sans", {"A": 1300, "V": 1250}, style="Italic", fs_sel=0x01, upem=2048)
build("bold-only.ttf", "Bold Only", {"A": 720, "V": 680}, weight=700, style="Bold", fs_sel=0x20)
build("italic-only.ttf", "Italic Only", {"A": 610, "V": 590}, style="Italic", fs_sel=0x01)
build("slanted.ttf", "Slanted", {"A": 640}, style="Oblique", fs_sel=0x200)
for w in (300, 500, 700):
    build("weight-%d.ttf" % w, "Weights", {"A": w}, weight=w)
for w in (3, 7, 5):
    build("width-%d.ttf" % w, "Widths", {"A": 100 * w}, width=w)
for w in (7, 3):
    build("off-width-%d.ttf" % w, "Off Widths", {"A": 100 * w}, width=w)
build("sans-rev2.ttf", "Test Sans", {"A": 1000, "V": 1000}, upem=2048, revision=2.0)
build("display-a.ttf", "Proj Display", {"A": 610})
build("display-b.ttf", "Proj Display", {"A": 620}, revision=2.0)
build("display-bold.ttf", "Proj Display", {"A": 730}, weight=700, style="Bold", fs_sel=0x20)
facts = {}
for name in sorted(os.listdir(out)):
    f = TTFont(os.path.join(out, name))
    kern = 0
    if "GPOS" in f:
        for lookup in f["GPOS"].table.LookupList.Lookup:
            for sub in lookup.SubTable:
                for pair in sub.PairSet[0].PairValueRecord:
                    kern = pair.Value1.XAdvance
    facts[name] = {"upem": f["head"].unitsPerEm,
                   "cmap": {str(cp): g for cp, g in f.getBestCmap().items()},
                   "hmtx": {g: m[0] for g, m in f["hmtx"].metrics.items()},
                   "kern": kern}
print(json.dumps(facts))
)";

// Made once per test program (python is slow under the sanitizers), removed when it ends.
class Fixtures {
 public:
  // The static local is built on the first call and the language lets only one thread run that
  // build, so the script runs once however many tests ask. All tests share the same files through
  // a const reference, and a test that needs to alter a font works on its own copy.
  static const Fixtures& get() {
    static const Fixtures made;
    return made;
  }
  fs::path at(const std::string& name) const { return folder_.dir() / name; }
  std::vector<std::uint8_t> bytes(const std::string& name) const {
    const std::string s = test::slurp(at(name));
    return {s.begin(), s.end()};
  }
  // The advance of `text` in the file's face by fontTools' tables: cmap, then hmtx.
  float advance(const std::string& name, std::u32string_view text, float size) const {
    // `at` throws for a file name the script did not build, so a mistyped name ends the test
    // instead of measuring as zero.
    const auto& f = facts_.at(name);
    std::uint64_t units = 0;
    for (char32_t c : text) {
      // JSON object keys are strings, and the script writes each code point in decimal, so 'A' is
      // looked up as "65".
      const std::string key = std::to_string(static_cast<std::uint32_t>(c));
      // A character without a cmap entry adds nothing, so "A" followed by an emoji measures as "A"
      // alone. The check must also come before the lookup below, because operator[] on a const
      // JSON object has undefined behaviour for an absent key.
      if (!f["cmap"].contains(key)) continue;
      units += f["hmtx"][f["cmap"][key].get<std::string>()].get<std::uint64_t>();
    }
    // Units are summed as integers and scaled once at the end. In sans.ttf "AV" is 1400 + 1320 =
    // 2720 units, which at size 48 and 2048 units per em gives 63.75. The kern pair of -300 is
    // left out on purpose of the comparison; with it the answer would be 56.71875.
    return static_cast<float>(units) * size / f["upem"].get<float>();
  }
  // Zero means the file has no GPOS table, which is so for each file built without a `kern`
  // argument.
  int kern(const std::string& name) const { return facts_.at(name)["kern"].get<int>(); }

 private:
  Fixtures() : folder_("zorv-render-fonts", kFaceBuilder) {
    // With exceptions turned off, unreadable output gives a discarded value, which is not an
    // object, so the failure is reported by the expectation below. That has to be an EXPECT, since
    // gtest's fatal assertions cannot be used in a constructor.
    facts_ = nlohmann::json::parse(folder_.answer(), nullptr, false);
    EXPECT_TRUE(facts_.is_object()) << "the face builder answered no facts";
  }
  test::OracleFolder folder_;
  nlohmann::json facts_;
};

// The faces of the files, in their order, as the render's font set holds them.
RenderFonts faces_of(const std::vector<std::string>& files) {
  // Only `faces` is filled here; the database and the outlines keep their defaults. The result
  // therefore suits check_glyphs and text_advance, while tests of options() or glyph_outline()
  // take their set from project_fonts.
  RenderFonts out;
  for (const std::string& name : files) {
    auto faces = fontfaces::faces(Fixtures::get().bytes(name));
    // One face per file keeps positions in `faces` equal to positions in `files`, which the tests
    // of order rely on.
    EXPECT_EQ(faces.size(), 1u) << name;
    std::move(faces.begin(), faces.end(), std::back_inserter(out.faces));
  }
  return out;
}

// The id "p1" is the slot named in the expected glyph refusals, so the two must change together.
// The style is passed on exactly as given, since the table tells "italic" and "Italic" apart.
Pass pass_of(std::string family, std::uint16_t weight, std::string style, float size = 48) {
  Pass p;
  p.id = "p1";
  p.font_family = std::move(family);
  p.font_weight = weight;
  p.font_style = std::move(style);
  p.font_size = size;
  return p;
}

// One table for both queries: what check_glyphs answers, and which file's face text_advance
// measures (or its refusal).
TEST(RenderFonts, ExactFaceGlyphsAndAdvancesOfTheMatchedFace) {
  // Without a kern pair the plain and the kerned sum of "AV" would be equal, and the first row of
  // the table could not tell them apart.
  ASSERT_NE(Fixtures::get().kern("sans.ttf"), 0) << "the plain sum of A V shows only with a kern pair";
  // The order of the files matters. width-3 and width-7 stand before width-5, and off-width-7
  // before off-width-3, so a matcher that merely took the first face of a family would fail the
  // two width rows.
  const RenderFonts fonts =
      faces_of({"sans.ttf", "sans-italic.ttf", "bold-only.ttf", "italic-only.ttf", "slanted.ttf",
                "weight-300.ttf", "weight-500.ttf", "weight-700.ttf", "width-3.ttf", "width-7.ttf",
                "width-5.ttf", "off-width-7.ttf", "off-width-3.ttf"});
  const std::string style_weight = "Missing exact font style/weight: ";
  // One request and both answers to it. The two can differ: check_glyphs wants a face with exactly
  // the asked style and weight, while text_advance settles for the nearest one, so a row may hold
  // a refusal next to a file name.
  struct Case {
    const char* what;
    std::string family;
    std::uint16_t weight;
    std::string style;
    std::u32string text;
    std::string glyphs;       // "ok" or the refusal's message
    std::string measured_in;  // the file whose face measures, or the refusal's message
  };
  // The "Weights" family has 300, 500 and 700 only. A request from 400 to 500 tries heavier
  // weights up to 500 first, so 400 and 450 measure in 500; a request below 400 goes lighter
  // first, so 350 takes 300, and 200 has nothing lighter and takes 300 from above; a request over
  // 500 goes heavier first, so 600 takes 700, and 800 has to come back down to it. Width is not
  // part of exactness: "Off Widths" has no normal width, yet its glyph check answers "ok".
  const Case cases[] = {
      {"two letters, no kerning", "Test Sans", 400, "normal", U"AV", "ok", "sans.ttf"},
      {"letters and a space", "Test Sans", 400, "normal", U"Va a", "ok", "sans.ttf"},
      {"an emoji", "Test Sans", 400, "normal", U"A\U0001F600", "Font Test Sans lacks a requested glyph in slot p1.", "sans.ttf"},
      {"a zero-width space is no white space", "Test Sans", 400, "normal", U"A\u200B",
       "Font Test Sans lacks a requested glyph in slot p1.", "sans.ttf"},
      {"white space only", "Test Sans", 400, "normal", U"\t\n\r\v\f \u0085\u00A0\u1680\u2003\u2028\u2029\u202F\u205F\u3000",
       "ok", "sans.ttf"},
      {"empty", "Test Sans", 400, "normal", U"", "ok", "sans.ttf"},
      {"italic asks for the italic face", "Test Sans", 400, "italic", U"AV", "ok", "sans-italic.ttf"},
      {"Italic asks for the upright face", "Test Sans", 400, "Italic", U"AV", "ok", "sans.ttf"},
      {"oblique asks for the upright face", "Test Sans", 400, "oblique", U"AV", "ok", "sans.ttf"},
      {"family in another case", "test SANS", 400, "normal", U"A", "ok", "sans.ttf"},
      {"Italic on an italic-only family", "Italic Only", 400, "Italic", U"A", style_weight + "Italic Only", "italic-only.ttf"},
      {"oblique on an italic-only family", "Italic Only", 400, "oblique", U"A", style_weight + "Italic Only", "italic-only.ttf"},
      {"italic on an italic-only family", "Italic Only", 400, "italic", U"AV", "ok", "italic-only.ttf"},
      {"bold-only family at 400", "Bold Only", 400, "normal", U"AV", style_weight + "Bold Only", "bold-only.ttf"},
      {"bold-only family at 700", "Bold Only", 700, "normal", U"AV", "ok", "bold-only.ttf"},
      {"an oblique face is never italic", "Slanted", 400, "italic", U"A", style_weight + "Slanted", "slanted.ttf"},
      {"an oblique face is never upright", "Slanted", 400, "normal", U"A", style_weight + "Slanted", "slanted.ttf"},
      {"400 takes 500 before lighter", "Weights", 400, "normal", U"A", style_weight + "Weights", "weight-500.ttf"},
      {"450 takes 500", "Weights", 450, "normal", U"A", style_weight + "Weights", "weight-500.ttf"},
      {"600 takes heavier first", "Weights", 600, "normal", U"A", style_weight + "Weights", "weight-700.ttf"},
      {"800 falls back to lighter", "Weights", 800, "normal", U"A", style_weight + "Weights", "weight-700.ttf"},
      {"350 takes lighter first", "Weights", 350, "normal", U"A", style_weight + "Weights", "weight-300.ttf"},
      {"200 falls back to heavier", "Weights", 200, "normal", U"A", style_weight + "Weights", "weight-300.ttf"},
      {"exact weight among several", "Weights", 500, "normal", U"A", "ok", "weight-500.ttf"},
      {"the normal width among others", "Widths", 400, "normal", U"A", "ok", "width-5.ttf"},
      {"narrower before wider", "Off Widths", 400, "normal", U"A", "ok", "off-width-3.ttf"},
      {"absent family", "Nope", 400, "normal", U"A", "Missing exact font family: Nope", "Missing curve font."},
      {"a fallback list is no family", "Nope, Test Sans", 400, "normal", U"A",
       "Missing exact font family: Nope, Test Sans", "Missing curve font."},
  };
  for (const Case& c : cases) {
    std::string utf8;
    // Both queries take UTF-8, while the fixtures' own advance goes by code point, so the table
    // holds UTF-32 and is encoded here.
    for (char32_t ch : c.text) text::append_utf8(utf8, ch);
    const Pass pass = pass_of(c.family, c.weight, c.style);
    const auto glyphs = check_glyphs(fonts, pass, utf8);
    EXPECT_EQ(outcome(glyphs), c.glyphs == "ok" ? "ok" : refused(c.glyphs)) << c.what;
    const auto advance = text_advance(fonts, pass, utf8);
    // The file ending tells the two kinds of expectation apart, so a refusal message in this
    // column must not end in ".ttf".
    if (c.measured_in.ends_with(".ttf")) {
      // The value is dereferenced on the next line, so an empty result has to stop the test here;
      // the message carries the refusal that came instead.
      ASSERT_TRUE(advance.has_value()) << c.what << ": " << outcome(advance);
      EXPECT_FLOAT_EQ(*advance, Fixtures::get().advance(c.measured_in, c.text, pass.font_size)) << c.what;
    } else {
      EXPECT_EQ(outcome(advance), refused(c.measured_in)) << c.what;
    }
  }
}

TEST(RenderFonts, AdvanceScalesWithSizeAndAddsNoLetterSpacing) {
  const RenderFonts fonts = faces_of({"sans.ttf"});
  for (float size : {1.0f, 12.5f, 72.0f}) {
    const auto advance = text_advance(fonts, pass_of("Test Sans", 400, "normal", size), "AVA");
    ASSERT_TRUE(advance.has_value());
    // The literals repeat the advances and units per em that the script gives sans.ttf. "AVA" is
    // 4120 units, so size 72 gives 144.84375 and size 1 gives about 2.01; spacing of a fixed
    // amount per letter would show most clearly at the small size.
    EXPECT_FLOAT_EQ(*advance, (1400.0f + 1320.0f + 1400.0f) * size / 2048.0f) << size;
  }
}

TEST(RenderFonts, FirstOfEqualFacesInDatabaseOrderWins) {
  // Two faces equal in family, width, style and weight: the database's order decides.
  const RenderFonts fonts = faces_of({"display-b.ttf", "display-a.ttf"});
  const auto advance = text_advance(fonts, pass_of("Proj Display", 400, "normal", 10), "A");
  ASSERT_TRUE(advance.has_value());
  // At size 10 the "A" of display-b measures 6.2 and that of display-a 6.1, so the width alone
  // tells which face was chosen.
  EXPECT_FLOAT_EQ(*advance, Fixtures::get().advance("display-b.ttf", U"A", 10));
}

// Gives each test a pack with one font, a manifest that describes it, and a new project with no
// fonts in it. Tests then call place() to import fonts into the project and project_fonts() to
// join both sides, and compare the resulting manifest through entries() and entry().
class WorkingFontsTest : public test::TempRootTest {
 protected:
  void SetUp() override {
    project_id_ = registry::create_project_inner("Fonts", std::nullopt, false).id;
    project_ = carousel_fonts::project_path(project_id_);
    pack_ = root() / "carousel-templates" / "pack";
    fs::create_directories(pack_ / "fonts");
    // The pack gets a copy, so a test can overwrite its font without touching the fixtures that
    // later tests read.
    fs::copy_file(Fixtures::get().at("sans.ttf"), pack_ / "fonts" / "sans.ttf");
    // The manifest is built in memory and handed to project_fonts directly; it is not written to
    // the pack's folder. Its font path is relative to that folder, and its checksum must be that
    // of the file copied above or the pack is refused.
    manifest_.pack_id = "pack";
    manifest_.fonts.push_back(Font{"Test Sans", "fonts/sans.ttf",
                                   hash::sha256_hex(Fixtures::get().bytes("sans.ttf")), 400, false});
  }
  // Places a fixture in the project's fonts folder under the name an import gives it.
  carousel_fonts::ProjectFont place(const std::string& fixture) const {
    // The name comes from the parser, as in an import, because listing a project's fonts refuses a
    // file whose name is not its checksum. copy_file without options throws if the target exists,
    // so one test can place a given fixture only once.
    const auto faces = carousel_fonts::parse(Fixtures::get().bytes(fixture));
    fs::create_directories(project_ / std::string(carousel_fonts::kFontsDir));
    fs::copy_file(Fixtures::get().at(fixture), project_ / faces.front().path);
    return faces.front();
  }
  // Flattens each font to one line, such as "Test Sans 400 fonts/sans.ttf" followed by the
  // checksum, so that whole manifests compare in order and a failure prints readable text.
  static std::vector<std::string> entries(const Manifest& m) {
    std::vector<std::string> out;
    for (const Font& f : m.fonts) {
      out.push_back(f.family + " " + std::to_string(f.weight) + (f.italic ? " italic " : " ") + f.path +
                    " " + f.sha256);
    }
    return out;
  }
  // The line expected in a working manifest for an imported font. It must keep the same layout as
  // entries(), and adds the "project-font/" prefix that the working manifest puts before a
  // project's path.
  static std::string entry(const carousel_fonts::ProjectFont& f) {
    return f.family + " " + std::to_string(f.weight) + (f.italic ? " italic " : " ") + "project-font/" +
           f.path + " " + f.sha256;
  }

  std::string project_id_;
  fs::path project_;
  fs::path pack_;
  // Describes the pack as SetUp leaves it. Tests that need another checksum change a copy.
  Manifest manifest_;
};

TEST_F(WorkingFontsTest, WithoutProjectThePacksManifestAndDatabase) {
  place("display-bold.ttf");  // a project's fonts are not looked at without the project
  const auto working = project_fonts(pack_, manifest_, std::nullopt);
  ASSERT_TRUE(working.has_value()) << outcome(working);
  EXPECT_EQ(manifest_compact(working->manifest), manifest_compact(manifest_));
  ASSERT_EQ(working->fonts->faces.size(), 1u);
  EXPECT_EQ(working->fonts->faces[0].families, std::vector<std::string>{"Test Sans"});
  EXPECT_EQ(fontdb::configured_families(*working->fonts->db), std::vector<std::string>{"Test Sans"});
  // This compares pointers: the render options must refer to the very database of the set, not to
  // an equal one.
  EXPECT_EQ(options(*working->fonts).fonts, working->fonts->db);
}

TEST_F(WorkingFontsTest, ProjectFacesJoinAfterThePacksAndEqualFacesAreSkipped) {
  // This file shares family, style, weight and width with the pack's face but has other bytes and
  // advances. Skipping it therefore depends on what the face is, not on its checksum.
  const auto same_as_pack = place("sans-rev2.ttf");
  const auto a = place("display-a.ttf");
  const auto b = place("display-b.ttf");
  const auto bold = place("display-bold.ttf");
  // The listing goes by file name, the checksum: whichever of the two equal faces sorts first
  // is the one loaded.
  const auto& first = a.path < b.path ? a : b;
  const std::string first_file = a.path < b.path ? "display-a.ttf" : "display-b.ttf";

  const auto working = project_fonts(pack_, manifest_, project_id_);
  ASSERT_TRUE(working.has_value()) << outcome(working);
  std::vector<std::string> expected = entries(manifest_);
  // The project's faces come in file-name order, and the names are checksums.
  const bool first_sorts_first = first.path < bold.path;
  expected.push_back(entry(first_sorts_first ? first : bold));
  expected.push_back(entry(first_sorts_first ? bold : first));
  EXPECT_EQ(entries(working->manifest), expected);
  for (const Font& f : working->manifest.fonts) {
    EXPECT_NE(f.sha256, same_as_pack.sha256) << "a project face equal to a pack face was added";
  }

  // The database holds the pack's face and the two project faces loaded, in the same order.
  const RenderFonts& fonts = *working->fonts;
  // Four files were placed but only two join the pack's face: sans-rev2 equals that face, and one
  // of display-a and display-b equals the other.
  ASSERT_EQ(fonts.faces.size(), 3u);
  EXPECT_EQ(fontdb::configured_families(*fonts.db),
            (std::vector<std::string>{"Test Sans", "Proj Display", "Proj Display"}));
  EXPECT_EQ(options(fonts).fonts, fonts.db);

  // Measured with the pack's face, the first project face and the bold one.
  struct Case {
    std::string family;
    std::uint16_t weight;
    std::string file;
  };
  // The order of these rows is used again further down, where `at` gives the database position of
  // each row's face.
  const Case cases[] = {
      {"Test Sans", 400, "sans.ttf"},
      {"Proj Display", 400, first_file},
      {"Proj Display", 700, "display-bold.ttf"},
  };
  for (const Case& c : cases) {
    const Pass pass = pass_of(c.family, c.weight, "normal", 20);
    EXPECT_EQ(outcome(check_glyphs(fonts, pass, "A")), "ok") << c.file;
    const auto advance = text_advance(fonts, pass, "A");
    ASSERT_TRUE(advance.has_value()) << c.file;
    // For "Test Sans" this is 1400 * 20 / 2048 = 13.671875. Had the project's sans-rev2 replaced
    // the pack's face, its 1000 units would give 9.765625.
    EXPECT_FLOAT_EQ(*advance, Fixtures::get().advance(c.file, U"A", 20)) << c.file;
  }

  // Each face's outlines come from its own file; only an exact face draws from them.
  ASSERT_EQ(fonts.outlines.size(), 3u);
  EXPECT_NE(fonts.outlines[0], fonts.outlines[1]);
  EXPECT_NE(fonts.outlines[1], fonts.outlines[2]);
  // The cases' faces in database order: the pack's, then the project's in file-name order.
  const std::size_t at[] = {0, first_sorts_first ? 1u : 2u, first_sorts_first ? 2u : 1u};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto outline = glyph_outline(fonts, pass_of(cases[i].family, cases[i].weight, "normal", 20), U'A');
    ASSERT_TRUE(outline.has_value()) << cases[i].file;
    const std::size_t k = at[i];
    EXPECT_EQ(outline->outline, fontoutlines::outline(*fonts.outlines[k], 0, *fonts.faces[k].glyph(U'A')));
    // The scale turns font units into the pass's size, so it follows each face's own units per em:
    // 20 / 2048 for the pack's face and 20 / 1000 for the project's.
    EXPECT_FLOAT_EQ(outline->scale, 20.0F / fonts.faces[k].units_per_em) << cases[i].file;
  }
  // Measuring falls back to a near face but drawing does not. For weight 600 text_advance would
  // use the 700 face, while glyph_outline must give nothing.
  EXPECT_FALSE(glyph_outline(fonts, pass_of("Proj Display", 600, "normal", 20), U'A')) << "drawn as 700";
  EXPECT_FALSE(glyph_outline(fonts, pass_of("Proj Display", 400, "italic", 20), U'A')) << "no italic face";
  EXPECT_FALSE(glyph_outline(fonts, pass_of("Proj Display", 400, "normal", 20), U'Z')) << "no such glyph";
}

TEST_F(WorkingFontsTest, TheSameFilesShareOneDatabaseAndChangedFilesAreCheckedAndBuiltAgain) {
  const auto pack_only = project_fonts(pack_, manifest_, std::nullopt);
  const auto again = project_fonts(pack_, manifest_, std::nullopt);
  ASSERT_TRUE(pack_only && again) << outcome(pack_only);
  // Equality of the handles means one shared set, not two sets with equal contents. `pack_only`
  // stays in scope to the end so that later sets can be compared with it.
  EXPECT_EQ(again->fonts, pack_only->fonts) << "the same files build one database";

  place("display-bold.ttf");
  const auto with_project = project_fonts(pack_, manifest_, project_id_);
  const auto with_project_again = project_fonts(pack_, manifest_, project_id_);
  ASSERT_TRUE(with_project && with_project_again) << outcome(with_project);
  EXPECT_NE(with_project->fonts, pack_only->fonts);
  // The pack's face and the bold one just placed.
  EXPECT_EQ(with_project->fonts->faces.size(), 2u);
  EXPECT_EQ(with_project_again->fonts, with_project->fonts);
  EXPECT_EQ(entries(with_project_again->manifest), entries(with_project->manifest));

  // Another file under the same path: still checked against the manifest, then its own database.
  fs::copy_file(Fixtures::get().at("sans-rev2.ttf"), pack_ / "fonts" / "sans.ttf",
                fs::copy_options::overwrite_existing);
  // manifest_ still holds the old checksum, so the set already built for this path must not be
  // handed out in place of checking the file.
  EXPECT_EQ(outcome(project_fonts(pack_, manifest_, std::nullopt)), refused("Font checksum mismatch: Test Sans"));
  // Only the checksum changes; path, family and weight stay the same. A new set below therefore
  // shows that sharing goes by the files' contents and not just by their paths.
  Manifest changed = manifest_;
  changed.fonts[0].sha256 = hash::sha256_hex(Fixtures::get().bytes("sans-rev2.ttf"));
  const auto rebuilt = project_fonts(pack_, changed, std::nullopt);
  ASSERT_TRUE(rebuilt) << outcome(rebuilt);
  EXPECT_NE(rebuilt->fonts, pack_only->fonts);
  EXPECT_EQ(fontdb::configured_families(*rebuilt->fonts->db), std::vector<std::string>{"Test Sans"});
}

TEST_F(WorkingFontsTest, RendersThatAskAtOnceForOneSetShareOneBuild) {
  // Files no other case of this program builds into a set, so that the set is built here.
  Manifest m;
  m.pack_id = "pack";
  for (const char* file : {"italic-only.ttf", "bold-only.ttf"}) {
    fs::copy_file(Fixtures::get().at(file), pack_ / "fonts" / file, fs::copy_options::overwrite_existing);
    const auto faces = fontfaces::faces(Fixtures::get().bytes(file));
    // Family, weight and style are read from the face itself, so the manifest agrees with the file
    // without repeating the script's values.
    m.fonts.push_back(Font{faces.front().families.front(), std::string("fonts/") + file,
                           hash::sha256_hex(Fixtures::get().bytes(file)), faces.front().weight,
                           faces.front().italic});
  }
  constexpr int kRenders = 8;
  // Both vectors have their full size before the threads start, and each thread writes only its
  // own element, so no lock is needed.
  std::vector<RenderFontsHandle> got(kRenders);
  std::vector<std::string> failures(kRenders);
  // The count must equal the number of threads: each waits here until all have arrived, so that
  // the calls overlap, and a higher count would leave them waiting forever.
  std::latch start(kRenders);
  {
    // The inner block ends the threads' lifetime: each jthread joins when destroyed, so all writes
    // are finished before the results are read below.
    std::vector<std::jthread> renders;
    for (int i = 0; i < kRenders; ++i) {
      // `i` is captured by value because the loop goes on changing it while the threads run; the
      // rest is shared by reference and outlives them.
      renders.emplace_back([&, i] {
        start.arrive_and_wait();
        auto working = project_fonts(pack_, m, std::nullopt);
        // Outcomes are stored and judged later on the main thread, since a fatal assertion in here
        // would leave only the lambda and not the test.
        if (working) got[i] = working->fonts;
        else failures[i] = outcome(working);
      });
    }
  }
  for (int i = 0; i < kRenders; ++i) {
    // The first round proves got[0] is set before later rounds compare with it; otherwise eight
    // empty handles would count as equal.
    ASSERT_TRUE(got[i]) << failures[i];
    EXPECT_EQ(got[i], got[0]) << "render " << i << " built the set again";
  }
  EXPECT_EQ(got[0]->faces.size(), 2u);
}

TEST_F(WorkingFontsTest, EveryFaceTheBlankPackDeclaresIsItsOwnExactMatch) {
  ASSERT_TRUE(ensure_blank_pack().has_value());
  // The qualified name picks the namespace's root() and not a member function that the fixture
  // inherits.
  const fs::path dir = carousel_templates::root() / "zorv-blank";
  const auto manifest = load_at(dir);
  ASSERT_TRUE(manifest.has_value()) << outcome(manifest);
  // Nothing was placed in the project, so the faces asked for below can come only from the pack.
  const auto working = project_fonts(dir, *manifest, project_id_);
  ASSERT_TRUE(working.has_value()) << outcome(working);
  // An empty list would let the loop below pass without checking a single face.
  ASSERT_FALSE(manifest->fonts.empty());
  for (const Font& f : manifest->fonts) {
    // Each font is asked for by the family, weight and style it declares. Since check_glyphs
    // accepts no near match, "ok" shows that the file's own data agrees with the manifest.
    const Pass pass = pass_of(f.family, f.weight, f.italic ? "italic" : "normal");
    EXPECT_EQ(outcome(check_glyphs(*working->fonts, pass, "Hello, world \u2014 123")), "ok")
        << f.family << " " << f.weight;
    const auto advance = text_advance(*working->fonts, pass, "Hello");
    ASSERT_TRUE(advance.has_value()) << f.family;
    EXPECT_GT(*advance, 0) << f.family;
  }
}

TEST_F(WorkingFontsTest, FailuresOfThePackAndTheProjectPassUnchanged) {
  {
    const auto working = project_fonts(pack_, manifest_, std::string_view("no-such-project"));
    EXPECT_EQ(outcome(working), "request rejected (404): Project no-such-project not found");
  }
  {
    // A file in the fonts folder whose name is not its checksum fails the listing.
    fs::create_directories(project_ / std::string(carousel_fonts::kFontsDir));
    fs::copy_file(Fixtures::get().at("display-a.ttf"),
                  project_ / std::string(carousel_fonts::kFontsDir) / (std::string(64, 'a') + ".ttf"));
    // The file holds a proper font, so only its name, sixty-four times 'a', can be the reason for
    // the refusal.
    EXPECT_EQ(outcome(project_fonts(pack_, manifest_, project_id_)),
              refused("Project font filename does not match its contents."));
  }
  {
    // The misnamed file from the block above is still in the project, so both sides are now wrong.
    // The expected message is the pack's, which shows that the pack's checksums are judged before
    // the project's fonts are listed; the order of these blocks is therefore part of the test.
    Manifest bad = manifest_;
    bad.fonts[0].sha256 = std::string(64, '0');
    EXPECT_EQ(outcome(project_fonts(pack_, bad, project_id_)), refused("Font checksum mismatch: Test Sans"));
  }
}

}  // namespace
}  // namespace zorv::carousel_templates
