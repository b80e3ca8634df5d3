/*
 * Builds the new contents of a carousel deck and normalises the overlay settings of its slides.
 * add_slides checks its arguments first, then under the write lock loads the project's carousels,
 * edits the chosen deck in memory and saves the whole list back. Overlay values pass through the
 * clamps on the way in, so an unusable one is dropped or pulled into range instead of failing the
 * call.
 */
#include "carousel/slides.hpp"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "carousel/store.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace zorv::carousel {

namespace {

// Returns the set's own spelling, so " black " gives "black" while "Black" gives nothing.
std::optional<std::string> in_set(const std::optional<std::string>& value, std::initializer_list<std::string_view> set) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = text::trim(*value);
  for (std::string_view canonical : set) {
    if (trimmed == canonical) return std::string(canonical);
  }
  return std::nullopt;
}

// NaN (which the tools never pass on) is kept out of the stored range too.
float clamp(float v, float lo, float hi) { return v >= lo ? (v <= hi ? v : hi) : lo; }

}  // namespace

std::optional<std::string> clamp_overlay_font(const std::optional<std::string>& value) {
  return in_set(value, {"inter", "editorial"});
}
std::optional<std::string> clamp_overlay_color(const std::optional<std::string>& value) {
  return in_set(value, {"white", "black"});
}
std::optional<std::string> clamp_overlay_align(const std::optional<std::string>& value) {
  return in_set(value, {"left", "center"});
}
std::optional<float> clamp_overlay_size(std::optional<float> value) {
  if (!value) return std::nullopt;
  // 10 becomes 24 and 200 becomes 96; NaN fails the first comparison in clamp and so becomes 24.
  return clamp(*value, 24.0F, 96.0F);
}
std::optional<float> clamp_overlay_fraction(std::optional<float> value) {
  if (!value) return std::nullopt;
  return clamp(*value, 0.0F, 1.0F);
}

Carousel add_slides(std::string_view project_id, std::string_view carousel_id, const std::vector<NewSlide>& slides,
                    bool replace, const std::optional<std::string>& expected_updated_at) {
  if (slides.empty()) throw AppError::client(400, "add_carousel_slides requires a non-empty slides array.");
  for (std::size_t i = 0; i < slides.size(); ++i) {
    // The kind is compared untrimmed, unlike status and the overlay names, so " image" is refused.
    const std::string& kind = slides[i].kind;
    if (kind != "image" && kind != "text") {
      throw AppError::client(400, fmt::format("slide {} kind must be one of {} (got \"{}\").", i + 1, "image, text", kind));
    }
  }
  // A missing stamp and a blank one both end up empty here. Without replace the stamp is not
  // looked at again.
  const std::string_view expected = expected_updated_at ? text::trim(*expected_updated_at) : std::string_view();
  if (replace && expected.empty()) {
    throw AppError::client(428, "Replacing a carousel requires expected_updated_at from get_carousel.");
  }

  // Held until after save: a writer that takes the same lock cannot change the list between this
  // read and the write, which would overwrite its change.
  const std::lock_guard<std::mutex> held(write_lock());
  std::vector<Carousel> carousels = list(project_id);
  // deck must point into carousels, since save writes that list; adding or removing carousels
  // before then could leave the pointer dangling.
  Carousel* deck = find(carousels, carousel_id);
  if (deck == nullptr) throw not_found(carousel_id);
  if (replace) {
    if (expected != deck->updated_at) {
      throw AppError::client(
          409, "Carousel changed since it was read \u2014 call get_carousel and rebuild from the latest deck.");
    }
    deck->slides.clear();
  }

  // Taken from the highest order, not the slide count: orders 0, 2 and 5 give 6. A deck that is
  // empty or was just cleared starts at 0.
  std::uint32_t next = 0;
  for (const CarouselSlide& s : deck->slides) next = std::max(next, s.order + 1);
  for (const NewSlide& in : slides) {
    CarouselSlide slide;
    // Drawn again while a slide of the deck (those added by this call included) has the id: the
    // slide operations take the first match, so a second slide under a taken id is lost to them.
    slide.id = mint_unused_id([&](std::string_view id) {
      return std::any_of(deck->slides.begin(), deck->slides.end(), [&](const CarouselSlide& s) { return s.id == id; });
    });
    slide.order = next++;
    slide.kind = in.kind;
    slide.template_ = in.template_;
    slide.asset_filename = in.asset_filename;
    slide.source_filename = in.source_filename ? in.source_filename : in.asset_filename;
    slide.headline = in.headline;
    slide.body = in.body;
    const std::string_view status = in.status ? text::trim(*in.status) : std::string_view();
    // A missing or blank status gets the default; other text is stored trimmed, with no check
    // against a set.
    slide.status = status.empty() ? default_slide_status() : std::string(status);
    slide.overlay_font = clamp_overlay_font(in.overlay_font);
    slide.overlay_color = clamp_overlay_color(in.overlay_color);
    slide.overlay_align = clamp_overlay_align(in.overlay_align);
    slide.overlay_size = clamp_overlay_size(in.overlay_size);
    slide.overlay_x = clamp_overlay_fraction(in.overlay_x);
    slide.overlay_y = clamp_overlay_fraction(in.overlay_y);
    deck->slides.push_back(std::move(slide));
  }
  deck->updated_at = timefmt::now_rfc3339();
  // Copied after the stamp is renewed, so the caller receives the new updated_at.
  Carousel copy = *deck;
  save(project_id, carousels);
  return copy;
}

}  // namespace zorv::carousel
