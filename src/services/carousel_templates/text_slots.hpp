#pragma once
// zorv::carousel_templates text_slots: new copy written into a page's text slots, measured with
// each pass's exact face and refused when its ink would leave the box the source line occupied
// (the font size never changes), and the markup writers of restyled text: lines with styled runs,
// restyled opening tags and lines laid on a path. Every refusal is the client error of `invalid`.
// Pure functions of their arguments; any thread, several at once (the font database is only
// read).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

// The longest replacement of one slot, in Unicode scalar values.
inline constexpr std::size_t kMaxReplacementChars = 500;

// One attribute copied into new markup: ` name="value"` under its local name (no prefix), the
// value escaped. Text slots and image replacements write every kept attribute through it.
void append_copied_attribute(std::string& out, std::string_view local, std::string_view value);

// The throw-away document one line is laid out in to read its ink box: a 6000 x 2500 `svg` whose
// one `text` (id "measure") sets `text` in the pass's family, size, weight and style with its
// baseline at y = 1000.
std::string measurement_svg(const Pass& pass, std::string_view text);

// The ink box of `text` laid out in measurement_svg: the bounds of its glyph outlines (stroke
// left out) in that document's coordinates, the baseline at y = 1000 and the line starting at
// x = 0. Nothing when the renderer drew no glyph. A document the parser refuses is a client error
// with the parser's text.
struct InkBox {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;
};
[[nodiscard]] std::expected<std::optional<InkBox>, AppError> measure_ink(const RenderFonts& fonts,
                                                                         const Pass& pass,
                                                                         std::string_view text);

// `svg` with the copy of every changed slot spliced in, one fresh `tspan` per pass at the byte
// range of the old one. Keys are visited in ascending byte order; a replacement equal to the
// slot's text changes nothing. An empty map answers a copy of `svg` without parsing it. Refusals
// come in the order the checks run (the page, then key by key and pass by pass); errors of
// validate_svg, check_glyphs and the measuring parser pass through (a parser refusal as a client
// error with the parser's text).
[[nodiscard]] std::expected<std::string, AppError> replace_copy(
    std::string_view svg, std::span<const Slot> slots,
    const std::map<std::string, std::string>& replacements, const RenderFonts& fonts);

// A line of text with styled runs, and its advance in user units.
struct RunMarkup {
  std::string markup;
  float advance = 0;
};

// The line (which starts `offset` characters into its block) cut into segments by the first run
// covering each character; plain segments are escaped text set in `base`, run segments styled
// `tspan`s whose face must be one of `pack_fonts` exactly. Run sizes and every letter spacing are
// divided by `scale`; the advance sums each segment's text_advance and its spacing per character.
// Without `measured` the advance is left 0 (the faces are still checked as for measuring, so the
// refusals are the same).
[[nodiscard]] std::expected<RunMarkup, AppError> range_markup(
    std::string_view line, std::uint64_t offset, const Pass& base, std::span<const TextRun> runs,
    float scale, float letter_spacing, std::span<const Font> pack_fonts, const RenderFonts& fonts,
    bool measured = true);

// The opening tag of `element` restyled by `edit`: its attributes in order without those the edit
// (or `transform`) replaces, then the edit's overrides in a fixed order, then xml:space
// "preserve" on a curved `text` that has none.
std::string styled_opening(const xml::Document& doc, xml::NodeId element, const BlockEdit& edit,
                           std::optional<std::string_view> transform);
// The same for an element named `local` with `attributes`, whose `text` has an xml:space
// attribute of its own when `has_xml_space`.
std::string styled_opening(std::string_view local, std::span<const xml::Attribute> attributes, bool has_xml_space,
                           const BlockEdit& edit, std::optional<std::string_view> transform);

// A line laid on a path: the `defs` holding the path (id `path_id`) and the `textPath` element.
struct CurveMarkup {
  std::string path_definition;
  std::string text_path;
};

// `text` (or the ready markup and width from range_markup) on a path 1.2 times the line's length
// around its middle: straight below 0.001 degrees, otherwise a circular arc through (x + L/2, y)
// that bends into an arch for a positive curve and into a bowl for a negative one.
[[nodiscard]] std::expected<CurveMarkup, AppError> curve_line(
    const RenderFonts& fonts, const Pass& pass, std::string_view text, std::string_view path_id,
    float curve, float x, float y, std::optional<RunMarkup> ready = std::nullopt);

}  // namespace zorv::carousel_templates
