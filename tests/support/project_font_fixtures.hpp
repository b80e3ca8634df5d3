/*
 * Builds small real fonts on demand by handing an embedded Python script to python_oracle, so the
 * tests need no binary fonts in the source tree. The caller gives a folder and the name of a set;
 * both travel on the script's standard input, and the script saves the files there. The folder
 * must exist already, since the script only opens files in it. What comes back is the script's
 * output, not a list of files.
 */
#pragma once
// Font files for the project-font tests, made by python3-fonttools' fontBuilder (python3-brotli
// for WOFF2) into a folder. Each face has .notdef and "A" at 1000 units per em.

#include <filesystem>
#include <string>

#include "support/python_oracle.hpp"

namespace zorv::test {

// The raw string ends at the first closing parenthesis followed directly by a double quote, so the
// Python text must never hold that pair; backslash escapes reach Python untouched. OS/2 version 4
// is needed because the oblique bit 0x200 is defined only from that version. The files pair up
// around edges: family names of 256 and 257 characters, or regular.ttf and regular-rev2.ttf with
// the same names and weight but another fontRevision. The padding alone is 20971520 - 8192 =
// 20963328 bytes a file, so the 14 padded files need nearly 280 MiB of disk.
inline constexpr const char* kProjectFontBuilder = R"(
import sys, os
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.ttLib.ttCollection import TTCollection
from fontTools.ttLib.tables.DefaultTable import DefaultTable
def build(family, weight=400, style="Regular", fs_sel=0x40, cff=False, revision=1.0, pad=0, drop_names=False):
    fb = FontBuilder(1000, isTTF=not cff)
    names = [".notdef", "A"]
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({0x41: "A"})
    if cff:
        pen = T2CharStringPen(500, None)
        pen.moveTo((0, 0)); pen.lineTo((0, 500)); pen.lineTo((500, 0)); pen.closePath()
        cs = pen.getCharString()
        fb.setupCFF("FixturePS", {"FullName": family}, {n: cs for n in names}, {})
    else:
        pen = TTGlyphPen(None)
        pen.moveTo((0, 0)); pen.lineTo((0, 500)); pen.lineTo((500, 0)); pen.closePath()
        g = pen.glyph()
        fb.setupGlyf({n: g for n in names})
    fb.setupHorizontalMetrics({".notdef": (500, 0), "A": (600, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": family, "styleName": style})
    fb.setupOS2(usWeightClass=weight, fsSelection=fs_sel, version=4)
    fb.setupPost()
    fb.font["head"].fontRevision = revision
    if drop_names:
        fb.font["name"].names = [n for n in fb.font["name"].names if n.nameID not in (1, 16)]
    if pad:
        t = DefaultTable("zpad"); t.data = b"\x5a" * pad; fb.font["zpad"] = t
    return fb.font
out, what = sys.stdin.read().split()
p = lambda name: os.path.join(out, name)
if what == "basic":
    build("Fixture Sans").save(p("regular.ttf"))
    build("Fixture Sans", revision=2.0).save(p("regular-rev2.ttf"))
    build("Fixture Sans", 700, "Bold", fs_sel=0x20).save(p("bold.ttf"))
    build("Fixture Sans", 400, "Italic", fs_sel=0x01).save(p("italic.ttf"))
    build("Fixture Cff", cff=True).save(p("cff.otf"))
    c = TTCollection(); c.fonts = [build("Fixture Pair"), build("Fixture Pair", 700, "Bold", fs_sel=0x20)]
    c.save(p("pair.ttc"))
    f = build("Fixture Web"); f.flavor = "woff"; f.save(p("web.woff"))
    f = build("Fixture Web"); f.flavor = "woff2"; f.save(p("web.woff2"))
    open(p("three.bin"), "wb").write(b"\x00\x01\x00")
    build("Fixture Oblique", 500, "Oblique", fs_sel=0x200).save(p("oblique.ttf"))
    build("Fixture Nameless", drop_names=True).save(p("nameless.ttf"))
    build("F" * 256).save(p("family256.ttf"))
    build("F" * 257).save(p("family257.ttf"))
    build("Fixture\x07Bell").save(p("control.ttf"))
    open(p("garbage.ttf"), "wb").write(b"\x00\x01\x00\x00" + bytes(range(256)) * 4)
    for i in range(65):
        build("Fixture Many %02d" % i).save(p("many-%02d.ttf" % i))
elif what == "padded":
    for i in range(14):
        build("Fixture Padded %02d" % i, pad=20 * 1024 * 1024 - 8192).save(p("padded-%02d.ttf" % i))
print("ok")
)";

// Writes the fixtures of one kind into `dir`: "basic" (regular.ttf, regular-rev2.ttf, bold.ttf,
// italic.ttf, cff.otf, pair.ttc, web.woff, web.woff2, three.bin, oblique.ttf, nameless.ttf,
// family256.ttf, family257.ttf, control.ttf, garbage.ttf, many-00.ttf ... many-64.ttf) or
// "padded" (padded-00.ttf ... padded-13.ttf, each just under 20 MiB).
inline std::string write_project_font_fixtures(const std::filesystem::path& dir, const std::string& what) {
  // The script splits its input on whitespace into exactly two words, so a folder path with a
  // space makes it fail. An unknown set name writes nothing and still prints ok. A script failure
  // is recorded as a non-fatal test failure, so the caller goes on.
  return python_oracle(kProjectFontBuilder, dir.string() + " " + what);
}

}  // namespace zorv::test
