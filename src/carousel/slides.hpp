#pragma once
// zorv::carousel slide operations: appending slides to a deck (or replacing all of them under the
// deck's updatedAt) and the clamps that keep overlay settings in their value sets.
//
// Threads: any; the changing operations take write_lock() from their read to the end of their
// write, after the checks that need no file. Failures throw AppError; a failed call writes
// nothing.

#include <optional>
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

// The trimmed value when it is exactly one of the set ("inter"/"editorial", "white"/"black",
// "left"/"center"; case counts), else nothing.
std::optional<std::string> clamp_overlay_font(const std::optional<std::string>& value);
std::optional<std::string> clamp_overlay_color(const std::optional<std::string>& value);
std::optional<std::string> clamp_overlay_align(const std::optional<std::string>& value);
// The overlay size within 24..96 and a position within 0..1; nothing stays nothing.
std::optional<float> clamp_overlay_size(std::optional<float> value);
std::optional<float> clamp_overlay_fraction(std::optional<float> value);

}  // namespace zorv::carousel
