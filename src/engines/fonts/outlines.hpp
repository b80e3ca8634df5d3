#pragma once
// zorv::fontoutlines: the glyph outlines of a font file as FreeType reads them, unscaled and
// unhinted (font units, y up), for drawing a glyph as a path where a text element would cost a
// text layout of its own. Each outline is read once per face and glyph and kept with the file.
//
// A File is shared and immutable to its users: any thread, several at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zorv::fontoutlines {

// One glyph's contours: `verbs` holds 'M' (start a contour: one point), 'L' (one point), 'Q'
// (control and end point), 'C' (two controls and the end point) and 'Z' (close the contour);
// `points` holds their points as x, y pairs. Every contour is closed.
struct Outline {
  std::string verbs;
  std::vector<std::int32_t> points;
};

class File;
using FileHandle = std::shared_ptr<const File>;

// A font file for reading outlines (TrueType or CFF sfnt, a collection, or WOFF2, decoded here).
// Reading is lazy: nothing is parsed before the first outline is asked for.
FileHandle open(std::vector<std::uint8_t> bytes);

// The outline of glyph `glyph` of face `face` (its index in the file), or nullptr when it cannot
// be drawn from its outline as it stands: no such face or glyph, a glyph that is no outline
// (bitmap), a face with variations or colour glyphs (drawn otherwise than its default outlines),
// or FreeType cannot be loaded. A blank glyph has an empty outline. The pointer lives as long as
// the file.
const Outline* outline(const File& file, std::uint32_t face, std::uint32_t glyph);

}  // namespace zorv::fontoutlines
