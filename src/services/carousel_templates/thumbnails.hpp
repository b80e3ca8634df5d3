#pragma once
// zorv::carousel_templates thumbnails: small previews of installed template pages, rendered once
// at one eighth of the slide size and served from the cache ".thumbnails/<pack>/<page>.png" in
// the templates root from then on, without consulting the pack again. Cached files are never
// refreshed or removed: an installed pack's artwork never changes. Any thread; two requests for
// one page may both render, and both write the same image atomically.

#include <expected>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/test_override.hpp"

namespace zorv::carousel_templates {

// {"thumbnail": "data:image/png;base64,..."} of the page. Both ids must be template identifiers
// ("Invalid template identifier.", before anything is read). Without a cache file the page is
// rendered at scale 0.125 without a project (its errors pass through; a page without slices is
// "No template thumbnail.") and its first frame written to the cache; a failed write is the
// answer although the image was rendered.
[[nodiscard]] std::expected<nlohmann::json, AppError> thumbnail(std::string_view pack_id,
                                                                std::string_view page_id);

// Tests only: called each time a thumbnail is about to be rendered.
inline constinit TestOverride<std::function<void()>> thumbnail_render_hook;

}  // namespace zorv::carousel_templates
