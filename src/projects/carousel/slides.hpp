#pragma once
// zorv::carousel slide operations: appending slides to a deck (or replacing all of them under the
// deck's updatedAt), changing one slide, recording rendered images on slides, saving a deck made
// from template pages; the read-only helpers of rendering and export (swipe order, frames, export
// names, frame size) and the clamps that keep overlay settings in their value sets.
//
// Threads: any; the changing operations take write_lock() from their read to the end of their
// write, after the checks that need no file. Failures throw AppError; a failed call writes
// nothing.

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "carousel/records.hpp"

namespace zorv::carousel {

// One slide to add, filled by the tools from the agent's arguments.
struct NewSlide {
  std::string kind;
  std::optional<types::Selection> template_;
  std::optional<std::string> asset_filename;
  std::optional<std::string> headline;
  std::optional<std::string> body;
  std::optional<std::string> status;
  std::optional<std::string> overlay_font;
  std::optional<float> overlay_size;
  std::optional<float> overlay_x;
  std::optional<float> overlay_y;
  std::optional<std::string> overlay_color;
  std::optional<std::string> overlay_align;
  std::optional<std::string> source_filename;
};

// Appends the slides (orders continuing after the highest present, ids unused in the deck), or
// with `replace` first removes every slide when the trimmed `expected_updated_at` is the deck's
// updatedAt byte for byte. Refusals, in order: an empty list (400), a kind other than "image" or
// "text" (400, numbered from 1), replace without a stamp (428), all before the file is read; then
// an unknown deck (404) and a stale stamp (409). Answers the updated deck.
Carousel add_slides(std::string_view project_id, std::string_view carousel_id, const std::vector<NewSlide>& slides,
                    bool replace, const std::optional<std::string>& expected_updated_at);

// The change to one slide: every field optional, an absent one leaves the slide's field as it is.
struct SlideUpdate {
  std::optional<std::string> headline;
  std::optional<std::string> body;
  std::optional<std::string> overlay_font;
  std::optional<float> overlay_size;
  std::optional<float> overlay_x;
  std::optional<float> overlay_y;
  std::optional<std::string> overlay_color;
  std::optional<std::string> overlay_align;
  std::optional<std::string> asset_filename;
  std::optional<std::string> source_filename;
  std::optional<std::string> status;
};

// Applies the update to the first slide with that id: texts untrimmed, overlay values clamped (a
// font, colour or alignment outside its set clears it), asset and source trimmed (blank clears),
// status trimmed (blank keeps it). Stamps and writes even when no field is present. 404 for an
// unknown deck or slide.
Carousel update_slide(std::string_view project_id, std::string_view carousel_id, std::string_view slide_id,
                      const SlideUpdate& update);

// One rendered image for one slide.
struct SlideAsset {
  std::string slide_id;
  std::string filename;
};
// Records each image on its slide (the earlier image kept as the source when the slide had none,
// status "ready", the name added once to renderedAssetFilenames). Every slide id is checked before
// anything changes. 400 for an empty list (before the file is read), 404 for an unknown deck or
// slide.
Carousel assign_slide_assets(std::string_view project_id, std::string_view carousel_id,
                             const std::vector<SlideAsset>& assignments);

// Saves a deck made from template pages: a new deck without `carousel_id`, else the existing one
// when `expected_updated_at` is its updatedAt byte for byte. The slides are rebuilt one per given
// slide (ids reused position by position, new ones unused in the deck), the document replaced and
// the images of replaced template slides kept in renderedAssetFilenames. 400 before the file is
// read for a blank title, a slide count outside 1..30 or a document version other than 1; then
// 404, 409, and 400 for a slide without a template or an image.
Carousel save_template_document(std::string_view project_id, const std::optional<std::string>& carousel_id,
                                const std::optional<std::string>& expected_updated_at, std::string_view title,
                                std::string_view aspect, const TemplateDocument& document,
                                const std::vector<NewSlide>& slides);

// The deck's slides by `order`, ties in stored order. The pointers live as long as the deck.
std::vector<const CarouselSlide*> ordered_slides(const Carousel& carousel);
// (slide id, trimmed image name) of every slide with a non-blank image, in swipe order.
std::vector<std::pair<std::string, std::string>> export_frames(const Carousel& carousel);
// "slide-" and the number with at least two digits, ".", the extension: slide-03.png.
std::string slide_export_name(std::uint64_t number, std::string_view extension);

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};
// 1080 wide; the height from "W:H" (parts trimmed, anything after a second colon ignored, 32-bit
// arithmetic, halves rounded away from zero, at least 1). 1080 x 1080 when the aspect has no colon
// or a part does not parse or is not above 0. No upper bound: callers refuse what they cannot draw.
FrameSize aspect_dimensions(std::string_view aspect);

// The trimmed value when it is exactly one of the set ("inter"/"editorial", "white"/"black",
// "left"/"center"; case counts), else nothing.
std::optional<std::string> clamp_overlay_font(const std::optional<std::string>& value);
std::optional<std::string> clamp_overlay_color(const std::optional<std::string>& value);
std::optional<std::string> clamp_overlay_align(const std::optional<std::string>& value);
// The overlay size within 24..96 and a position within 0..1; nothing stays nothing.
std::optional<float> clamp_overlay_size(std::optional<float> value);
std::optional<float> clamp_overlay_fraction(std::optional<float> value);

}  // namespace zorv::carousel
