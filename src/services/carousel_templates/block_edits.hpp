#pragma once
// zorv::carousel_templates block_edits: a render's block edits carried into the paint units of
// the page. Each edit is checked, the block's editability decided, its units rewritten in the
// source layout (rich and glyph-positions blocks) or handed to the re-layout, and the text and
// tspan openings of every edited block restyled, with the block's new text and style recorded on
// its layers. Every refusal is the client error of `invalid`; the first one ends the call and the
// caller drops the units, which may then be partly rewritten. Pure function of its arguments; any
// thread (the font database is only read).

#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "carousel_templates/manifest.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

// The most bytes, and lines (pieces of the text split at every "\n"), of an edited block's text.
inline constexpr std::size_t kMaxBlockEditBytes = 20000;
inline constexpr std::size_t kMaxBlockEditLines = 100;

// The edits applied in ascending order of block id, then the restyling of the edited blocks'
// units and their styled runs. `page` is the page as layer copies extended it; `fonts` are the
// working manifest's and `db` its font database. Refuses "Unknown source text block.", the
// checkers' messages, "This source text block cannot be edited safely." and "Curved source text
// keeps its original baseline; added line breaks require a separate text layer.", and passes on
// the errors of the rich rewrite and of the re-layout, which uniform blocks and every edit with a
// curve take. `defs` is the page's definitions markup; unit fragments are parsed without it.
[[nodiscard]] std::expected<void, AppError> apply_block_edits(
    std::vector<PaintUnit>& units, std::string_view defs, const Page& page,
    const std::map<std::string, BlockEdit>& edits, std::span<const Font> fonts, const RenderFonts& db);

}  // namespace zorv::carousel_templates
