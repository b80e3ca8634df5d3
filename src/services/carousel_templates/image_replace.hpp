#pragma once
// zorv::carousel_templates image_replace: project images put into a page's image slots. Each
// replacement is read from the project's "images" folder (one regular file reached without links,
// at most 40 MiB, through the bitmap caps), scaled to the slot's pixel size and embedded as a PNG
// data URL, so the page stays one self-contained document. Plain slots take a centre-cropped
// cover; cutouts a fit centred on a transparent canvas, their private mask dropped. The page text
// is parsed once and changed only by splicing. Pure apart from reading the files; any thread.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/paint_units.hpp"
#include "carousel_templates/selection.hpp"
#include "core/error.hpp"

namespace zorv::carousel_templates {

// The most replacement entries one call takes.
inline constexpr std::size_t kMaxImageReplacements = 30;

// `svg` (a page, or a paint unit's wrapper) with every entry (slot id -> file name) applied in
// ascending key order. An empty map answers `svg` unchanged and needs no project. The first
// failing entry ends the call; nothing is written anywhere.
[[nodiscard]] std::expected<std::string, AppError> replace_images(
    std::string_view svg, const std::map<std::string, std::string>& replacements,
    std::optional<std::string_view> project);

// The image edits of single paint units (`defs` is the page's definitions markup): first each
// layer copy's own replacement, in the order of the copies, then every crop in key order. A crop
// keeps the bitmap's pixel size: the kept rectangle is scaled back to cover it (Lanczos3, centre
// cut), and a cutout's mask is multiplied into the pixels and dropped from its group. On a
// refusal the units may already be partly changed: callers drop them.
[[nodiscard]] std::expected<void, AppError> image_edit_units(std::vector<PaintUnit>& units, std::string_view defs,
                                                             const Selection& selection,
                                                             std::optional<std::string_view> project);

// The empty `image` element that takes the place of `image` (children included): every attribute
// but those whose local name is `href`, in order under its local name, then `href` as a PNG data
// URL of `png`.
std::string rewritten_image(const xml::Document& doc, xml::NodeId image, std::string_view png);

}  // namespace zorv::carousel_templates
