#pragma once
// The template page tool of the design server, get_carousel_template: a pack's manifest, or a
// page's image slots with their policy and thumbnails. Read-only; runs on the dispatcher's
// blocking pool, any thread. Failures throw AppError.

#include <nlohmann/json_fwd.hpp>

namespace zorv::looks {

// The trimmed `pack_id` (Client 400 "pack_id required." when missing, not a string or blank);
// without a page (`page_id` missing, not a string or blank) the pack's manifest as its JSON value.
// With a page: `thumbnail` true, then `editable` true, answer Config errors until page thumbnails
// and editor documents exist; otherwise {"image_slots": [...]}. The pack's, the page's and the
// bitmaps' errors pass through unchanged.
nlohmann::json h_get_carousel_template(const nlohmann::json& args);

}  // namespace zorv::looks
