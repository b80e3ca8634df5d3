#pragma once
// The template page tools of the design server: get_carousel_template (a pack's manifest, a page's
// thumbnail, or its image slots with their policy and thumbnails) and render_carousel_template (a
// page with the agent's edits previewed at a third of its size). Both run on the dispatcher's
// blocking pool, any thread, and write nothing but the thumbnail cache. Failures throw AppError.

#include <nlohmann/json_fwd.hpp>

namespace zorv::looks {

// The trimmed `pack_id` (Client 400 "pack_id required." when missing, not a string or blank);
// without a page (`page_id` missing, not a string or blank) the pack's manifest as its JSON value.
// With a page: `thumbnail` true gives the page's cached thumbnail {"thumbnail": data URL} (before
// the editable test); `editable` true answers a Config error until editor documents exist;
// otherwise {"image_slots": [...]}. The pack's, the page's and the bitmaps' errors pass through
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
// non-blank `title` ("Export requires a carousel title.") and then answers a Config error until
// template carousels exist. Render errors pass through unchanged; more than 30 frames, checked
// after each page, is "A carousel can export at most 30 slides at once.".
nlohmann::json h_render_carousel_template(const nlohmann::json& args);

}  // namespace zorv::looks
