#pragma once
// zorv::carousel_templates relayout: a source text block set anew inside its text box. The block
// keeps its box, its source typography (the edit's fields win) and the text element of its first
// line; the new text is wrapped by measuring each candidate line once, spaced and aligned, and
// written as one `tspan` per line, or laid on curves (curved_text). Page-sized clips of a clipped
// block are dropped first (viewport_clip). Every refusal is the client error of `invalid`; the
// units are edited in place and a caller drops them after an error. Pure function of its
// arguments; any thread (the font database is only read).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "carousel_templates/manifest.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

// The units whose layer draws `block_id` rewritten with `edit.text`, and those layers' text set
// to it. Refusals come in this order: the text box ("Missing source text box.", "Invalid source
// text box."), the typography ("Text block has no mapped source typography.", "Text block lacks
// original font size.", "Text block refers to an unavailable exact font.", "Invalid source block
// font size."), the glyphs, the measuring, each unit (its clip, its parse, each element's
// alignment "Invalid source text transform." and curve), and last "Source text block has no
// independently mapped paint units.". `defs` is the page's definitions markup.
[[nodiscard]] std::expected<void, AppError> relayout(const nlohmann::json& block, std::string_view block_id,
                                                     const BlockEdit& edit, std::span<PaintUnit> units,
                                                     std::string_view defs, const Page& page,
                                                     std::span<const Font> fonts, const RenderFonts& db);

// The document one candidate line is measured in: a 6000 x 2500 `svg` whose one `text` (id
// "wrap") sets `candidate` at x 0 and baseline 1000 in that family, size, weight and style.
std::string wrap_measurement_svg(std::string_view family, float size, std::uint16_t weight,
                                 std::string_view style, std::string_view candidate);

}  // namespace zorv::carousel_templates
