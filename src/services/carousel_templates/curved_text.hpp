#pragma once
// zorv::carousel_templates curved_text: the lines of a re-laid block set on arcs (or straight
// paths) by curve_line. The line's text element gains an appended transform into the curve space,
// where the x axis runs along the block's text box at the scale of the line's own units, and the
// lines start at the pass's source anchor there, one line spacing apart. Blocks whose source lines
// differ in style keep the source faces and colours per segment. Every refusal is the client
// error of `invalid`; all arithmetic is in 32-bit floats. Pure; any thread (the font database is
// only read).

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

// The transform appended to a line's element (S0 … S5 in SVG matrix order) and the pass's anchor
// in that space.
struct CurveSpace {
  std::array<float, 6> matrix{};
  float u = 0;
  float v = 0;
};

// From the block's first-line `matrix` M (six numbers, else "Curved text needs its original
// transform.") and its `source_transform` T (six numbers, else the identity): M⁻¹ · T · scale(k)
// with k the x scale of M over that of T, and M(anchor) taken back through T and k. Refuses
// singular transforms ("Cannot curve a singular text transform.") and non-finite results
// ("Invalid source curve coordinates.").
[[nodiscard]] std::expected<CurveSpace, AppError> source_curve_space(const nlohmann::json& block,
                                                                     const Pass& pass);

// What the re-layout hands over for one curved text element.
struct CurvedElement {
  const xml::Document& doc;
  xml::NodeId text = xml::kNoNode;  // the `text` element
  const Pass& pass;                 // the pass found in it
  float x0 = 0;                     // the anchor element's first x
  const nlohmann::json& block;
  std::string_view block_id;
  const BlockEdit& edit;  // as the user sent it (sizes in points)
  std::span<const std::string> lines;
  float line_spacing = 0;  // already divided by the ratio
  float ratio = 1;         // source points per unit of the pass
};

// The element's replacement: the path definitions of every line ("editor-curve-{block}-{pass}-{i}"),
// the restyled opening with the curve-space transform appended to its own, the text paths and
// "</text>". Errors of override_pass, validate_text_treatment, check_glyphs, text_advance,
// source_range_markup and curve_line pass through; a mixed block refuses "Curved text is missing
// source styles." (no `lines` array) and "Missing curved source run." (no lines).
[[nodiscard]] std::expected<std::string, AppError> curved_element(const CurvedElement& in,
                                                                  std::span<const Font> fonts,
                                                                  const RenderFonts& db);

}  // namespace zorv::carousel_templates
