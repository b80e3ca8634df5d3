#pragma once
// zorv::carousel_templates text_path_flatten: the drawing library sets no text on a path, so
// before a template page is drawn or measured, every line that our own writers lay on a path
// (a `text` holding `textPath`s that point at the straight "M x y H x" or arc "M x y A r r 0 f f
// x y" paths of curve_line, centred on their middle) is placed glyph by glyph instead, from the
// faces' own advances plus letter spacing: each character moved to its place along the path and
// turned to the path's direction there, drawn as the path of its outline in the face its style
// resolves to (a text element costs the drawing library a text layout of its own), or set as a
// `text` of its own where the outline would draw otherwise (a face the style only approximates, a
// character the face lacks, text-only or path-only properties, a style sheet). Only the copy
// handed to the drawing library changes; what is kept or shown holds the `textPath` as written. A
// document holding any other `textPath` is left as it is. Pure; any thread.

#include <string>
#include <string_view>

#include "carousel_templates/render_fonts.hpp"

namespace zorv::carousel_templates {

// `svg` with its text on paths laid out glyph by glyph, or `svg` itself when it holds no
// `textPath` of our forms (or one of another form, or does not parse).
std::string flatten_text_paths(std::string_view svg, const RenderFonts& fonts);

}  // namespace zorv::carousel_templates
