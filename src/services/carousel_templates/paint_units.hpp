#pragma once
// zorv::carousel_templates paint_units: a page SVG cut into paint units, the smallest pieces of
// artwork the editor moves, scales, turns, fades, hides and restacks on their own. Each unit is
// an editor layer record and a self-contained SVG fragment; units are measured on the drawn page
// and assembled back into one page SVG with their layer edits applied. Every refusal is the
// client error of `invalid`. Pure functions over their arguments; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"
#include "json/json.hpp"

namespace zorv::carousel_templates {

// One layer as the editor lists it and as layer edits address it. Written only; the JSON form
// lists the keys in ascending order and leaves out absent optional keys.
struct EditorLayer {
  std::string id;    // unique within one unit list
  std::string kind;  // "text", "image" or "shape"
  std::string name;  // the text, else "Composite artwork", "Image" or "Artwork"
  std::array<float, 4> bounds{};  // x, y, width, height on the unedited page; 0 until measured
  std::uint64_t source_order = 0;  // creation order, also the default stacking order
  bool editable = true;
  std::optional<std::array<float, 4>> rendered_bounds;  // as drawn after edits
  std::optional<bool> overflow;  // rendered_bounds beyond bounds by more than 0.5 on a side
  std::optional<TextStyle> text_style;
  std::optional<std::string> reason;  // set on fused groups
  std::optional<std::string> text;
  std::optional<std::string> image_slot_id;
  std::optional<std::string> text_block_id;
  std::optional<std::string> text_slot_id;
  bool operator==(const EditorLayer&) const = default;
};

// A layer and its fragment: the opening tags of the enclosing groups (without their ids), the
// unit's elements exactly as in the source, and the matching closing tags.
struct PaintUnit {
  EditorLayer layer;
  std::string markup;
  bool operator==(const PaintUnit&) const = default;
};

// The page's definitions markup (every outermost `defs` element, in document order) and its
// units in creation order.
struct SourceUnits {
  std::string defs;
  std::vector<PaintUnit> units;
};

inline constexpr std::string_view kFusedReason =
    "Shared opacity or mask: move this composited artwork together.";

// True for an element whose local name is one of path, rect, line, text, image, circle,
// ellipse, polygon, polyline or use (exact case, any namespace).
bool paint_tag(const xml::Node& node);

// The element ancestors of `node`, nearest first, up to (without) the first `svg` element.
std::vector<xml::NodeId> wrapping_elements(const xml::Document& doc, xml::NodeId node);

// The page cut into units; the error of validate_svg when the text is not a valid page.
[[nodiscard]] std::expected<SourceUnits, AppError> source_units(std::string_view svg,
                                                                const Page& page);

// A new page SVG (the page's view box size, origin 0 0) of the definitions and the units in
// stacking order, each in a group "editor-layer-<id>" carrying its edit's transform, opacity and
// display. Refuses "Unknown source layer: <id>" for an edit naming no unit (the first such key)
// and "Invalid layer transform." for an edit out of range.
[[nodiscard]] std::expected<std::string, AppError> assemble_units(
    const Page& page, std::string_view defs, std::span<const PaintUnit> units,
    const std::map<std::string, LayerEdit>& layer_edits);

// The units later stages edit: those of `source` measured on the drawn page, or, when `edited`
// (the page after text and image replacements) differs, those of `edited` carrying the measured
// layer of the source unit with the same id ("Edited source changed layer identity." when one
// has none). A drawing that fails to parse is a refusal with the drawing library's text.
[[nodiscard]] std::expected<SourceUnits, AppError> editable_units(std::string_view source,
                                                                  std::string_view edited,
                                                                  const Page& page,
                                                                  const RenderFonts& fonts);

// Draws the units unedited and sets `rendered_bounds` and `overflow` of every unit whose group
// was drawn; the others keep both absent. Nothing changes on failure.
[[nodiscard]] std::expected<void, AppError> measured_layers(std::span<PaintUnit> units,
                                                            const Page& page,
                                                            std::string_view defs,
                                                            const RenderFonts& fonts);

// The overflow rule of measured_layers: a rendered box beyond `bounds` by more than 0.5 on any
// side (x, y, width, height).
bool layer_overflows(const std::array<float, 4>& bounds, const std::array<float, 4>& rendered);

}  // namespace zorv::carousel_templates

template <> struct zorv::json::Describe<zorv::carousel_templates::EditorLayer> {
  static void write_json(Writer& w, const zorv::carousel_templates::EditorLayer& v);
};
