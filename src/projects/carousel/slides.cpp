/*
 * Changes decks by reading a project's whole carousel list, editing one deck in memory and saving
 * the whole list again. The changing operations hold write_lock() across all of that, so two edits
 * cannot overwrite each other's result. The deck pointer refers into the loaded list, which is why
 * saving the list stores the edit. An exception thrown before save leaves the file as it was, even
 * when the in-memory deck is half changed. The remaining functions only read a deck or compute
 * values from their arguments.
 */
#include "carousel/slides.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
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

// Gives back the canonical spelling, not the caller's text: " white " becomes "white", while
// "White" gives nothing. An absent value and one outside the set look the same to the caller.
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
// 200 becomes 96 and 10 becomes 24. NaN fails the first comparison in clamp and so becomes the
// lower bound, 24.
std::optional<float> clamp_overlay_size(std::optional<float> value) {
  if (!value) return std::nullopt;
  return clamp(*value, 24.0F, 96.0F);
}
// Positions are fractions: 1.5 becomes 1, and -0.2 or NaN becomes 0.
std::optional<float> clamp_overlay_fraction(std::optional<float> value) {
  if (!value) return std::nullopt;
  return clamp(*value, 0.0F, 1.0F);
}

Carousel add_slides(std::string_view project_id, std::string_view carousel_id, const std::vector<NewSlide>& slides,
                    bool replace, const std::optional<std::string>& expected_updated_at) {
  if (slides.empty()) throw AppError::client(400, "add_carousel_slides requires a non-empty slides array.");
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::string& kind = slides[i].kind;
    // The kind is compared untrimmed, so " image" is refused. This differs from status, which is
    // trimmed further down.
    if (kind != "image" && kind != "text") {
      throw AppError::client(400, fmt::format("slide {} kind must be one of {} (got \"{}\").", i + 1, "image, text", kind));
    }
  }
  // A view into the caller's string, which outlives the call. A missing stamp and a blank one both
  // end up empty, so the replace check treats them alike.
  const std::string_view expected = expected_updated_at ? text::trim(*expected_updated_at) : std::string_view();
  if (replace && expected.empty()) {
    throw AppError::client(428, "Replacing a carousel requires expected_updated_at from get_carousel.");
  }

  // Taken before the list is read and held until it is saved, so the stamp compared below cannot
  // go stale between the check and the write.
  const std::lock_guard<std::mutex> held(write_lock());
  std::vector<Carousel> carousels = list(project_id);
  Carousel* deck = find(carousels, carousel_id);
  if (deck == nullptr) throw not_found(carousel_id);
  if (replace) {
    if (expected != deck->updated_at) {
      throw AppError::client(
          409, "Carousel changed since it was read \u2014 call get_carousel and rebuild from the latest deck.");
    }
    // Clearing comes before the order scan below, so a replaced deck numbers its slides from 0
    // again.
    deck->slides.clear();
  }

  std::uint32_t next = 0;
  // Continues after the highest order, not after the slide count: stored orders 0, 1 and 5 make
  // the next slide 6, which keeps added slides last in swipe order.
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
    // Without a source of its own, the slide takes its image as the source. A later render then
    // finds the source filled and replaces only the asset, so the original image name is kept.
    slide.source_filename = in.source_filename ? in.source_filename : in.asset_filename;
    slide.headline = in.headline;
    slide.body = in.body;
    const std::string_view status = in.status ? text::trim(*in.status) : std::string_view();
    // The stored status is free text: a non-blank value is kept trimmed, whatever it says, and a
    // blank or missing one becomes "draft".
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
  // A separate copy for the caller, since the deck itself belongs to the local list and ends with
  // this call.
  Carousel copy = *deck;
  save(project_id, carousels);
  return copy;
}

}  // namespace zorv::carousel

namespace zorv::carousel {

namespace {

// Only builds the error; callers throw it.
AppError no_slide(std::string_view slide_id, std::string_view carousel_id) {
  return AppError::client(
      404, fmt::format("No slide \"{}\" in carousel \"{}\" \u2014 get_carousel lists the slide ids.", slide_id, carousel_id));
}

// The pointer refers into deck.slides, so it is valid only until that vector grows or is replaced.
// With repeated ids the first stored slide is the one found.
CarouselSlide* find_slide(Carousel& deck, std::string_view slide_id) {
  for (CarouselSlide& s : deck.slides) {
    if (s.id == slide_id) return &s;
  }
  return nullptr;
}

// Keeps the list free of repeats and in the order names were first added, so rendering to the same
// file name again does not lengthen it.
void add_rendered(Carousel& deck, const std::string& name) {
  auto& names = deck.rendered_asset_filenames;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Turns blank text into an absent value, which lets update_slide clear an image field when it is
// given "" or spaces.
std::optional<std::string> trimmed_or_none(const std::string& value) {
  const std::string_view t = text::trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A decimal number as a 32-bit float, the whole text (a leading "+" allowed).
std::optional<float> parse_f32(std::string_view s) {
  // std::from_chars does not accept a leading plus sign, so one is removed by hand. The next check
  // refuses a second one, as in "++1".
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  float v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Both checks are needed: from_chars stops quietly at the first character it cannot use, so
  // "16px" would otherwise pass as 16, and a value out of float range is reported only through the
  // error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Carousel update_slide(std::string_view project_id, std::string_view carousel_id, std::string_view slide_id,
                      const SlideUpdate& update) {
  const std::lock_guard<std::mutex> held(write_lock());
  std::vector<Carousel> carousels = list(project_id);
  Carousel* deck = find(carousels, carousel_id);
  if (deck == nullptr) throw not_found(carousel_id);
  CarouselSlide* slide = find_slide(*deck, slide_id);
  if (slide == nullptr) throw no_slide(slide_id, carousel_id);
  // Presence is what counts, not content: an empty headline is stored as an empty string and does
  // not clear the field.
  if (update.headline) slide->headline = update.headline;
  if (update.body) slide->body = update.body;
  // The test is on the incoming value, the assignment on the clamped one. "arial" is present but
  // outside the set, so it removes the slide's font, while an absent font leaves it alone.
  if (update.overlay_font) slide->overlay_font = clamp_overlay_font(update.overlay_font);
  if (update.overlay_color) slide->overlay_color = clamp_overlay_color(update.overlay_color);
  if (update.overlay_align) slide->overlay_align = clamp_overlay_align(update.overlay_align);
  if (update.overlay_size) slide->overlay_size = clamp_overlay_size(update.overlay_size);
  if (update.overlay_x) slide->overlay_x = clamp_overlay_fraction(update.overlay_x);
  if (update.overlay_y) slide->overlay_y = clamp_overlay_fraction(update.overlay_y);
  if (update.asset_filename) slide->asset_filename = trimmed_or_none(*update.asset_filename);
  if (update.source_filename) slide->source_filename = trimmed_or_none(*update.source_filename);
  if (update.status) {
    // Status is a plain string with no absent state, so blank text cannot clear it and is ignored.
    if (auto status = trimmed_or_none(*update.status)) slide->status = std::move(*status);
  }
  deck->updated_at = timefmt::now_rfc3339();
  Carousel copy = *deck;
  save(project_id, carousels);
  return copy;
}

Carousel assign_slide_assets(std::string_view project_id, std::string_view carousel_id,
                             const std::vector<SlideAsset>& assignments) {
  if (assignments.empty()) throw AppError::client(400, "render_carousel_slides rendered nothing to assign.");
  const std::lock_guard<std::mutex> held(write_lock());
  std::vector<Carousel> carousels = list(project_id);
  Carousel* deck = find(carousels, carousel_id);
  if (deck == nullptr) throw not_found(carousel_id);
  // A full pass over the ids comes first, so the second loop can use the result of find_slide
  // without a null check.
  for (const SlideAsset& a : assignments) {
    if (find_slide(*deck, a.slide_id) == nullptr) throw no_slide(a.slide_id, carousel_id);
  }
  for (const SlideAsset& a : assignments) {
    CarouselSlide* slide = find_slide(*deck, a.slide_id);
    // Fills the source before the asset is overwritten; the other way round the original name
    // would be lost. With asset "a.png" and no source, rendering "r1.png" gives source "a.png" and
    // asset "r1.png". A second render "r2.png" changes only the asset, and both rendered names
    // stay in the deck's list.
    if (!slide->source_filename || text::trim(*slide->source_filename).empty()) {
      slide->source_filename = slide->asset_filename;
    }
    slide->asset_filename = a.filename;
    slide->status = "ready";
    add_rendered(*deck, a.filename);
  }
  deck->updated_at = timefmt::now_rfc3339();
  Carousel copy = *deck;
  save(project_id, carousels);
  return copy;
}

Carousel save_template_document(std::string_view project_id, const std::optional<std::string>& carousel_id,
                                const std::optional<std::string>& expected_updated_at, std::string_view title,
                                std::string_view aspect, const TemplateDocument& document,
                                const std::vector<NewSlide>& slides) {
  const std::string_view trimmed_title = text::trim(title);
  if (trimmed_title.empty() || slides.empty() || slides.size() > 30 || document.version != 1) {
    throw AppError::client(400, "A template carousel needs a title and 1 to 30 rendered slides.");
  }
  const std::lock_guard<std::mutex> held(write_lock());
  std::vector<Carousel> carousels = list(project_id);
  Carousel* deck = nullptr;
  if (carousel_id) {
    deck = find(carousels, *carousel_id);
    if (deck == nullptr) throw AppError::client(404, "Carousel was not found in this project.");
    // The stamp is compared exactly, without the trimming add_slides does. A missing stamp for an
    // existing deck gives the same 409 as an outdated one.
    if (!expected_updated_at || *expected_updated_at != deck->updated_at) {
      throw AppError::client(409, "Carousel changed. Reopen it before saving again.");
    }
  } else {
    Carousel fresh;
    // Checked against the ids of all decks in the project, because find would not reach a second
    // deck under the same id.
    fresh.id = mint_unused_id([&](std::string_view id) { return find(carousels, id) != nullptr; });
    fresh.title = std::string(trimmed_title);
    fresh.aspect = std::string(aspect);
    fresh.created_at = timefmt::now_rfc3339();
    fresh.updated_at = fresh.created_at;
    carousels.push_back(std::move(fresh));
    // The address is taken after push_back, which may move the decks to new storage.
    deck = &carousels.back();
  }
  // Has to run before the slides are replaced below, since the image names of the old template
  // slides are read from them. Slides without a template are passed over, so their images are not
  // recorded as rendered.
  for (const CarouselSlide& s : deck->slides) {
    if (s.template_ && s.asset_filename) add_rendered(*deck, *s.asset_filename);
  }
  // Built beside the old slides, not in place, because the old ids are still read by position
  // inside the loop.
  std::vector<CarouselSlide> rebuilt;
  rebuilt.reserve(slides.size());
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const NewSlide& in = slides[i];
    // May throw after earlier slides were handled and names added; those changes exist only in the
    // loaded list, which is then dropped unsaved.
    if (!in.template_ || !in.asset_filename) throw AppError::client(400, "Template document has an unrendered slide.");
    add_rendered(*deck, *in.asset_filename);
    CarouselSlide slide;
    // Saving five slides over a deck of three keeps the first three ids and mints two. Saving two
    // over three keeps two ids, and the third slide disappears.
    if (i < deck->slides.size()) {
      slide.id = deck->slides[i].id;
    } else {
      // Unused among the deck's slides, old and rebuilt: a repeated id would hide a slide from
      // every operation that takes the first match.
      const auto has = [&](const std::vector<CarouselSlide>& list, std::string_view id) {
        return std::any_of(list.begin(), list.end(), [&](const CarouselSlide& s) { return s.id == id; });
      };
      slide.id = mint_unused_id([&](std::string_view id) { return has(deck->slides, id) || has(rebuilt, id); });
    }
    slide.order = static_cast<std::uint32_t>(i);
    slide.kind = "image";
    slide.status = "ready";
    // Only the template and image are taken from the given slide. Its texts, overlay settings,
    // kind, status and source are not read, and the new slide starts with those texts and overlays
    // empty.
    slide.template_ = in.template_;
    slide.asset_filename = in.asset_filename;
    slide.source_filename = in.asset_filename;
    rebuilt.push_back(std::move(slide));
  }
  deck->title = std::string(trimmed_title);
  deck->aspect = std::string(aspect);
  deck->slides = std::move(rebuilt);
  deck->template_document = document;
  deck->updated_at = timefmt::now_rfc3339();
  Carousel copy = *deck;
  save(project_id, carousels);
  return copy;
}

// Sorts pointers, so no slide is copied and the stored sequence stays as it is. Orders may have
// gaps or repeats; only their relative size matters, and the stable sort settles ties.
std::vector<const CarouselSlide*> ordered_slides(const Carousel& carousel) {
  std::vector<const CarouselSlide*> out;
  out.reserve(carousel.slides.size());
  for (const CarouselSlide& s : carousel.slides) out.push_back(&s);
  std::stable_sort(out.begin(), out.end(), [](const CarouselSlide* a, const CarouselSlide* b) { return a->order < b->order; });
  return out;
}

// Slides without an image leave no gap in the result, so a frame's index can differ from its
// slide's order: orders 0, 1 and 2 with no image at 1 give two frames.
std::vector<std::pair<std::string, std::string>> export_frames(const Carousel& carousel) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const CarouselSlide* s : ordered_slides(carousel)) {
    if (!s->asset_filename) continue;
    const std::string_view name = text::trim(*s->asset_filename);
    if (!name.empty()) out.emplace_back(s->id, std::string(name));
  }
  return out;
}

// Two digits is a minimum, not a limit: 7 gives "slide-07.png" for "png", and 100 gives
// "slide-100.png".
std::string slide_export_name(std::uint64_t number, std::string_view extension) {
  return fmt::format("slide-{:02}.{}", number, extension);
}

FrameSize aspect_dimensions(std::string_view aspect) {
  constexpr FrameSize kSquare{1080, 1080};
  const std::size_t colon = aspect.find(':');
  if (colon == std::string_view::npos) return kSquare;
  const std::string_view rest = aspect.substr(colon + 1);
  const std::optional<float> first = parse_f32(text::trim(aspect.substr(0, colon)));
  // With no second colon, find gives npos and substr takes the whole rest; "4:5:9" is read as
  // "4:5".
  const std::optional<float> second = parse_f32(text::trim(rest.substr(0, rest.find(':'))));
  // Written as negated comparisons so that NaN, for which every ordering test is false, also falls
  // back to the square.
  if (!first || !second || !(*first > 0) || !(*second > 0)) return kSquare;
  // "4:5" gives 5 * 1080 / 4 = 1350, and "16:9" gives 607.5, which rounds to 608.
  const float height = std::round(*second * 1080.0F / *first);
  // Conversion saturates, as the frame size sets no bound of its own.
  if (!(height < 4294967296.0F)) return {1080, std::numeric_limits<std::uint32_t>::max()};
  // The value is known to fit 32 bits here, because larger ones have already returned. A very wide
  // aspect such as "5000:1" rounds to 0 and is raised to 1, so the height is never zero.
  return {1080, std::max<std::uint32_t>(1, static_cast<std::uint32_t>(height))};
}

}  // namespace zorv::carousel
