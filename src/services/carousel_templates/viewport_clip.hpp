#pragma once
// zorv::carousel_templates viewport_clip: a text frame that the design tool clipped to the page
// carries a `clip-path` onto a rectangle exactly the page's size. Before such a block is set anew
// those references are dropped from its unit, so the frame can move without being cut off at its
// old place; every other clip stays, and the definitions are never changed. Pure; any thread.

#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zorv::carousel_templates {

// `markup` (one unit's fragment) without the `clip-path` attributes that point at a page-sized
// clip path of `defs` (the page's definitions markup) on a page of `width` x `height`. A clip
// counts only in its exact converter form: no transform or objectBoundingBox units on the
// clipPath, one `path` child drawn "M0 0H{w}V{h}H0Z", a path transform that is absent, not a
// matrix, or a pure scale. Refuses a fragment that does not parse (the reader's text) and a
// referenced clip whose rectangle path has a matrix holding a piece that is no number ("Invalid
// viewport clip transform."): the matrix decides whether the rectangle is the page's, so it is
// read before the size is compared.
[[nodiscard]] std::expected<std::string, AppError> without_viewport_clip(std::string_view defs,
                                                                         std::string_view markup, float width,
                                                                         float height);

}  // namespace zorv::carousel_templates
