#pragma once
// render_carousel_slides of the design server: a deck's slides turned into finished project
// images. Template slides are rendered again from their saved selection (one render per page and
// edits, shared by every slice cut from it), text slides typeset on the client's colour, image
// slides with copy get it burned into their first picture. Each image is saved as
// "render_carousel_<slide id>.png" and all are assigned to their slides at the end, which marks
// them ready. Runs on the dispatcher's blocking pool, any thread. Failures throw AppError.

#include <cstdint>
#include <functional>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "board_render/raster.hpp"
#include "carousel/records.hpp"
#include "carousel/slides.hpp"
#include "core/test_override.hpp"

namespace zorv::looks {

// Whether an image slide has copy that no render burned in yet: not a text or template slide,
// a headline or body that is not blank, and its asset still the source picture itself.
bool image_copy_unrendered(const carousel::CarouselSlide& slide);

// The slide's headline and body burned into `picture` at `size`, with the slide's overlay
// settings, exactly as render_carousel_slides draws an image slide. Throws AppError::Config as
// board_render::burn_image_overlay does.
board_render::Raster burn_slide_copy(const carousel::CarouselSlide& slide, std::span<const std::uint8_t> picture,
                                     carousel::FrameSize size);

// The project, then the deck (`carousel_id`, else `carouselId`; Client 400 "render_carousel_slides
// requires carousel_id." without one; the store's 404 for an unknown deck); `slide_ids` and
// `slideIds` (string elements, untrimmed) narrow the slides, empty meaning all. Answers
// {"aspect", "carousel", "carouselId", "fileId", "height", "note", "rendered", "skipped",
// "width"}. A template render failure, "Invalid saved template slice.", a failure to draw or save
// a text or template slide, and the final assignment fail the call; text slides without copy,
// image slides without a usable source and overlay failures are skipped with their reason.
nlohmann::json h_render_carousel_slides(const nlohmann::json& args);

// Tests only: called before each template page render of a call.
inline constinit TestOverride<std::function<void()>> slides_template_render_hook;

}  // namespace zorv::looks
