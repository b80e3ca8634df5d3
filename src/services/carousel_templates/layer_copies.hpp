#pragma once
// zorv::carousel_templates layer_copies: duplicates of a page's own layers, each an independent
// paint unit whose element ids and internal references are renamed after the copy, with a text
// slot or text block and an image slot of its own; the copied texts' replacements; and the checks
// of named layer groups, which change nothing. Every refusal is the client error of `invalid`.
// Pure functions over their arguments; any thread.

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/manifest.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/render_fonts.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

inline constexpr std::size_t kMaxLayerCopies = 100;
inline constexpr std::size_t kMaxLayerGroups = 100;
inline constexpr std::size_t kMaxGroupNameBytes = 200;

// Parses a wrapped fragment; a reader error is a refusal carrying the reader's own text.
[[nodiscard]] std::expected<xml::Document, AppError> parse_fragment(std::string_view wrapped_text);

// Appends one unit per copy to `units`, in list order, each cut from `svg` (the page as stored in
// the pack) with the current bounds of its source, and answers `page` with the copies' text
// slots and blocks appended. An empty list answers `page` without looking at `svg`. On a refusal
// `units` may already hold earlier copies: callers drop it.
[[nodiscard]] std::expected<Page, AppError> copy_layers(std::vector<PaintUnit>& units, const Page& page,
                                                        std::span<const LayerCopy> copies, std::string_view svg);

// Writes the selection's replacement texts keyed by a copy's id into that copy's own text slot
// (`slots` are those of the page copy_layers answered). A copy made through a text block has no
// slot of its own and is refused.
[[nodiscard]] std::expected<void, AppError> copy_text_replacements(std::vector<PaintUnit>& units,
                                                                   std::string_view defs,
                                                                   std::span<const Slot> slots,
                                                                   const Selection& selection,
                                                                   const RenderFonts& fonts);

// The groups against the final unit list: valid unique ids, names of at most 200 bytes, at least
// two members, and every member a layer of the list named once over all groups.
[[nodiscard]] std::expected<void, AppError> validate_groups(std::span<const PaintUnit> units,
                                                            std::span<const LayerGroup> groups);

}  // namespace zorv::carousel_templates
