#pragma once
// Small TrueType fixtures made by python3-fonttools' fontBuilder, written into a folder: each
// face has .notdef, "A" (U+0041, also mapped from U+1F600 so that the cmap needs format 12) and
// "eacute" (U+00E9), with advances 500, 600 and 550 at 1000 units per em.

#include <filesystem>
#include <string>

#include "support/python_oracle.hpp"

namespace zorv::test {

// Writes, into `dir`: regular.ttf ("Fixture Sans", 400), bold.ttf ("Fixture Sans", 700 only),
// mac-italic.ttf (italic only in head.macStyle), oblique.ttf (OS/2 v4 fsSelection bit 9, 500),
// typo.ttf (name ID 16 "Fixture Typo", ID 1 "Fixture Typo Light", 300), pair.ttc (two faces:
// "Fixture Pair" 400 and 700) and empty.ttf (no font at all). Answers python's output.
inline std::string write_font_fixtures(const std::filesystem::path& dir) {
  static const char* script = R"(
import sys, os
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.ttCollection import TTCollection
out = sys.argv[1] if len(sys.argv) > 1 else sys.stdin.read().strip()
def build(family, style, weight, fs_sel=0x40, mac_style=0, typo=None, os2_version=4):
    fb = FontBuilder(1000, isTTF=True)
    names = [".notdef", "A", "eacute"]
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({0x41: "A", 0xE9: "eacute", 0x1F600: "A"})
    pen = TTGlyphPen(None)
    pen.moveTo((0, 0)); pen.lineTo((0, 500)); pen.lineTo((500, 0)); pen.closePath()
    glyph = pen.glyph()
    fb.setupGlyf({n: glyph for n in names})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (600, 0), "eacute": (550, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    n = {"familyName": family, "styleName": style}
    if typo: n["typographicFamily"] = typo
    fb.setupNameTable(n)
    fb.setupOS2(usWeightClass=weight, fsSelection=fs_sel, version=os2_version)
    fb.setupPost()
    fb.font["head"].macStyle = mac_style
    return fb.font
build("Fixture Sans", "Regular", 400).save(os.path.join(out, "regular.ttf"))
build("Fixture Sans", "Bold", 700, fs_sel=0x20, mac_style=1).save(os.path.join(out, "bold.ttf"))
build("Fixture Mac", "Italic", 400, fs_sel=0, mac_style=2).save(os.path.join(out, "mac-italic.ttf"))
build("Fixture Oblique", "Oblique", 500, fs_sel=0x200).save(os.path.join(out, "oblique.ttf"))
build("Fixture Typo Light", "Regular", 300, typo="Fixture Typo").save(os.path.join(out, "typo.ttf"))
c = TTCollection()
c.fonts = [build("Fixture Pair", "Regular", 400), build("Fixture Pair", "Bold", 700, fs_sel=0x20)]
c.save(os.path.join(out, "pair.ttc"))
open(os.path.join(out, "empty.ttf"), "wb").write(b"not a font at all")
print("ok")
)";
  return python_oracle(script, dir.string());
}

}  // namespace zorv::test
