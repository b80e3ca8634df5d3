#pragma once
// Long runs of SVG text handed to librsvg in pieces. librsvg turns each run of text (the
// characters between two tags) into one path and fills it, in time that grows with the square of
// the run's glyphs: a note holding one word of 100,000 characters took minutes to draw. A run of
// more than kWholeRunChars characters keeps its first kWholeRunChars as they are and goes on in
// child <tspan> elements of about kPieceChars characters: the same characters in the same places,
// set as one run except for kerning and shaping across a cut. Cuts fall only between two letters
// or digits of left-to-right scripts (never beside white space, a mark, an entity or a bidi
// control), and only in runs without right-to-left text.
//
// Only markup this reader understands is changed: runs directly inside <text> or <tspan> (under a
// <text>) whose elements set no per-character positions, rotation, text length, direction or
// inline style. A document with a <style> element, a DOCTYPE with an internal subset, invalid
// UTF-8 or markup it cannot follow is left alone.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::board_render::internal {

inline constexpr std::size_t kWholeRunChars = 256;
inline constexpr std::size_t kPieceChars = 24;

// The document with its long runs in pieces; nothing when it has none or is left alone.
std::optional<std::string> split_long_text_runs(std::string_view svg);

}  // namespace zorv::board_render::internal
