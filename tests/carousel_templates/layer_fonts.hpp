#pragma once
// Shared by the added-layer and text-path tests: three faces of "Layer Sans" made by fontTools
// (400, 700 and 700 italic, boxes for printable ASCII, advance 600 and a space of 250 at 1000
// units per em, each face's box a different width so that the face drawn shows), and the
// render's database of exactly those files. Made once per test program.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "carousel_templates/manifest.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "fonts/faces.hpp"
#include "fonts/fontdb.hpp"
#include "support/file_bytes.hpp"
#include "support/python_oracle.hpp"

namespace zorv::carousel_templates::testing {

inline constexpr const char* kLayerFaces = R"(
import os, sys
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
out = sys.stdin.read().strip()
def box(w):
    pen = TTGlyphPen(None)
    pen.moveTo((50, 0)); pen.lineTo((50, 700)); pen.lineTo((50 + w, 700)); pen.lineTo((50 + w, 0)); pen.closePath()
    return pen.glyph()
def build(name, style, weight, fs_sel, ink):
    cps = {c: "g%02x" % c for c in range(0x21, 0x7f)}
    order = [".notdef", "space"] + list(cps.values())
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    cmap = {c: g for c, g in cps.items()}
    cmap[0x20] = "space"
    fb.setupCharacterMap(cmap)
    glyphs = {g: box(ink) for g in cps.values()}
    glyphs[".notdef"] = TTGlyphPen(None).glyph()
    glyphs["space"] = TTGlyphPen(None).glyph()
    fb.setupGlyf(glyphs)
    metrics = {g: (600, 50) for g in cps.values()}
    metrics[".notdef"] = (600, 0)
    metrics["space"] = (250, 0)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Layer Sans", "styleName": style})
    fb.setupOS2(usWeightClass=weight, fsSelection=fs_sel, version=4, sTypoAscender=800, sTypoDescender=-200,
                usWinAscent=800, usWinDescent=200)
    fb.setupPost()
    fb.save(os.path.join(out, name))
build("regular.ttf", "Regular", 400, 0x40, 400)
build("bold.ttf", "Bold", 700, 0x20, 500)
build("bold-italic.ttf", "Bold Italic", 700, 0x21, 300)
print("ok")
)";

class LayerFonts {
 public:
  static const LayerFonts& get() {
    static const LayerFonts made;
    return made;
  }
  const RenderFonts& db() const { return db_; }
  // Inter-like list order: regular, bold, bold italic.
  const std::vector<Font>& list() const { return list_; }
  const std::filesystem::path& dir() const { return folder_.dir(); }

 private:
  LayerFonts() : folder_("zorv-layer-fonts", kLayerFaces) {
    EXPECT_EQ(folder_.answer(), "ok\n");
    std::vector<std::vector<std::uint8_t>> files;
    for (const char* name : {"regular.ttf", "bold.ttf", "bold-italic.ttf"}) {
      const std::string s = test::slurp(folder_.dir() / name);
      files.emplace_back(s.begin(), s.end());
      for (fontfaces::Face& f : fontfaces::faces(files.back())) db_.faces.push_back(std::move(f));
    }
    db_.db = fontdb::fontdb_exact(files).db;
    list_ = {{"Layer Sans", "fonts/regular.ttf", "", 400, false},
             {"Layer Sans", "fonts/bold.ttf", "", 700, false},
             {"Layer Sans", "fonts/bold-italic.ttf", "", 700, true}};
  }
  test::OracleFolder folder_;
  RenderFonts db_;
  std::vector<Font> list_;
};

}  // namespace zorv::carousel_templates::testing
