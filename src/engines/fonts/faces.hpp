#pragma once
// zorv::fontfaces: the faces of a font file as its own tables state them: family names, weight,
// style, units per em, glyph lookup (cmap) and horizontal advances (hmtx). Read straight from the
// sfnt tables (TrueType, OpenType CFF, collections; WOFF2 decoded first), so the answer is the
// file's own, never a font matcher's guess.
//
// Pure functions over bytes; a Face is a plain value. Any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorv::fontfaces {

struct Face {
  // Name ID 16 (typographic family) before name ID 1 (family), over every platform and
  // language, US English first; each name once.
  std::vector<std::string> families;
  std::uint16_t weight = 400;   // OS/2 usWeightClass (400 without an OS/2 table)
  bool italic = false;          // OS/2 fsSelection bit 0 or head.macStyle bit 1
  bool oblique = false;         // OS/2 fsSelection bit 9, OS/2 version 4 or later
  std::uint16_t width = 5;      // OS/2 usWidthClass, 1 ultra-condensed to 9 ultra-expanded (5 normal)
  std::uint16_t units_per_em = 0;
  std::uint32_t index = 0;      // the face's place in its file: 0, or its index in a collection

  // The glyph of a code point, or nothing when the font has none for it (glyph 0 included).
  std::optional<std::uint32_t> glyph(char32_t code_point) const;
  // The advance width of a glyph in font units; nothing beyond the font's glyphs.
  std::optional<std::uint16_t> advance(std::uint32_t glyph) const;

  // The cmap as ranges of consecutive code points mapped to consecutive glyphs, sorted.
  struct Range {
    char32_t first = 0;
    char32_t last = 0;
    std::uint32_t first_glyph = 0;
  };
  std::vector<Range> cmap;
  std::vector<std::uint16_t> advances;  // one per glyph
};

// Every face of a font file, in the file's order; empty when the bytes are no font.
std::vector<Face> faces(std::span<const std::uint8_t> bytes);

}  // namespace zorv::fontfaces
