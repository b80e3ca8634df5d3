#pragma once
// The template page tools of the design server: get_carousel_template (a pack's manifest, a page's
// thumbnail, its image slots with their policy and thumbnails, or its editable document),
// render_carousel_template (a page with the agent's edits previewed at a third of its size, or
// pages exported at full size as the slides of a deck) and extract_carousel_template_image (a
// page's picture kept as a project image). They run on the dispatcher's blocking pool, any
// thread. Failures throw AppError.

#include <cstddef>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "carousel_templates/selection.hpp"
#include "core/test_override.hpp"

namespace zorv::looks {

// The trimmed `pack_id` (Client 400 "pack_id required." when missing, not a string or blank);
// without a page (`page_id` missing, not a string or blank) the pack's manifest as its JSON value.
// With a page: `thumbnail` true gives the page's cached thumbnail {"thumbnail": data URL} (before
// the editable test); `editable` true answers the page's editor document for the `selection`
// (template_editor_selection) in the resolved project, with image slots unless
// `include_image_slots` is the boolean false and without `svg` when `include_svg` is the boolean
// false; otherwise {"image_slots": [...]}. The pack's, the page's and the bitmaps' errors pass through
// unchanged.
nlohmann::json h_get_carousel_template(const nlohmann::json& args);

// The project resolved first (its failure wins over every argument error); then `pages`, 1 to 30
// page objects ("Choose between 1 and 30 template pages."), each with a non-blank `page_id`
// ("page_id required.", also for an entry that is not an object), its own `pack_id` or the
// top-level one, and the eight edit fields read as Selection fields (a present key of the wrong
// type, null included, is the record reader's Json error). A preview (`preview` anything but the
// boolean false) takes exactly one page ("Preview accepts one source page at a time.") and
// answers {"frames": [{"height", "src", "width"}...], "image_slots": [...]}, the page rendered at
// the float nearest 1/3 with the project's fonts and images; it writes nothing. An export needs a
// non-blank `title` ("Export requires a carousel title.") and renders at full size; every frame
// must have the first one's "W:H" ("All pages in a carousel must use the same dimensions.",
// before any file is written). Each frame is saved as "template-<uuid>.png" and the deck stored
// with carousel::save_template_document (the trimmed `carousel_id` and `expected_updated_at`;
// one image slide "ready" per frame, the page selections as the template document), answering
// {"carousel", "carouselId", "rendered": true}. Any failure after the first save removes every
// file the call saved. Render errors pass through unchanged; more than 30 frames, checked after
// each page, is "A carousel can export at most 30 slides at once.".
nlohmann::json h_render_carousel_template(const nlohmann::json& args);

// The trimmed `pack_id`, `page_id` and `image_slot_id` in that order ("<key> required."), the
// selection, the project, then carousel_templates::extract_image: {"assetFilename", "height",
// "width"}.
nlohmann::json h_extract_carousel_template_image(const nlohmann::json& args);

// The `selection` member (missing: {}; anything but an object, null included: "Invalid template
// selection.") with `pack_id` and `page_id` set to the given ids, read as a Selection (a field of
// the wrong type is the record reader's Json error).
carousel_templates::Selection template_editor_selection(const nlohmann::json& args, std::string_view pack_id,
                                                        std::string_view page_id);

// Tests only: called with each frame's position before the export saves it (to fail a save).
inline constinit TestOverride<std::function<void(std::size_t)>> template_export_save_hook;

}  // namespace zorv::looks
