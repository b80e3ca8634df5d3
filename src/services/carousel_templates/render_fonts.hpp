#pragma once
// zorv::carousel_templates render_fonts: the one private set of faces a template render or editor
// document works with (the pack's declared fonts, then the project's imported fonts; never the
// system's), and the two font queries the text stages rely on: exact-face glyph coverage and the
// plain advance of a run of text. Values are immutable once built; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "carousel_templates/manifest.hpp"
#include "core/error.hpp"
#include "fonts/faces.hpp"
#include "fonts/fontdb.hpp"
#include "fonts/outlines.hpp"

namespace zorv::carousel_templates {

// The faces of one render: the fontconfig database the rasteriser sets text with, and the same
// faces as their tables state them, in the database's order (pack files, then project files),
// with the file each face's glyph outlines are read from (beside `faces`; its place in the file
// is Face::index). A face without its file has no outlines: its text is always set as text.
struct RenderFonts {
  fontdb::FontDbHandle db;
  std::vector<fontfaces::Face> faces;
  std::vector<fontoutlines::FileHandle> outlines;
};
using RenderFontsHandle = std::shared_ptr<const RenderFonts>;

struct WorkingFonts {
  Manifest manifest;  // the pack's manifest with one Font appended per project font loaded
  RenderFontsHandle fonts;
};

// The working manifest and its font database. `pack_dir` is the pack's folder; with a project,
// its imported fonts are added after the pack's (a face equal in family, weight and italic to one
// already listed is neither read nor added) under the path "project-font/<file>".
[[nodiscard]] std::expected<WorkingFonts, AppError> project_fonts(
    const std::filesystem::path& pack_dir, const Manifest& manifest,
    std::optional<std::string_view> project);

// The settings every template SVG is parsed with for measuring and drawing: exactly this
// database, no base, so that only data: images load.
struct SvgOptions {
  fontdb::FontDbHandle fonts;
};
SvgOptions options(const RenderFonts& fonts);

// The exact face of the pass (family, weight, italic exactly when font_style is "italic") exists
// and has a glyph for every character of `text` that is not Unicode White_Space.
[[nodiscard]] std::expected<void, AppError> check_glyphs(const RenderFonts& fonts, const Pass& pass,
                                                         std::string_view text);

// The advance of `text` in the face that best matches the pass, in user units: the sum of the
// glyphs' horizontal advances times font_size over units per em; no kerning, no letter spacing.
[[nodiscard]] std::expected<float, AppError> text_advance(const RenderFonts& fonts, const Pass& pass,
                                                          std::string_view text);

// The outline of `code_point` in the face text_advance measures the pass in, where drawing it
// draws what the drawing library sets for the character: that face has the pass's weight and
// style itself (nothing synthesised), a glyph for the character and a plain outline of it.
// Nothing otherwise (the character falls back to another face, or the face has no outlines).
// `scale` turns the outline's font units into user units at the pass's size.
struct GlyphOutline {
  const fontoutlines::Outline* outline = nullptr;
  float scale = 0;
};
std::optional<GlyphOutline> glyph_outline(const RenderFonts& fonts, const Pass& pass, char32_t code_point);

}  // namespace zorv::carousel_templates
