#pragma once
// zorv::board_render item styles and tables shared by the SVG and HTML writers: the resolved
// presentation of an item, note fills, group tints, review status chips, node titles, checklist
// lines of note text, and image references (embedded or relative). Pure except image_href, which
// reads files of the images folder; nothing here fails (absent results instead). Any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "types/board_records.hpp"

namespace zorv::board_render {

using types::BoardImageFit;
using types::BoardPresentationRole;
using types::BoardTextAlign;

// The resolved style of one item.
struct Presentation {
  std::string color;       // CSS colour text
  std::string background;  // "#rrggbb" or "transparent"
  float font_size = 14;
  float line_height = 1.5;
  float padding = 0;  // never negative, at most half the item's size less one
  float radius = 0;
  std::uint16_t weight = 400;
  BoardImageFit fit = BoardImageFit::Contain;
  bool text_role = false;  // title, subtitle, heading, body, caption, swatch
  BoardTextAlign align = BoardTextAlign::Left;
  BoardPresentationRole role = BoardPresentationRole::Image;
};

// Absent when the item has no presentation, an invalid one or an empty one; otherwise the stated
// values over the defaults of the role (stated, else by kind: note, frame, else image).
std::optional<Presentation> presentation(const types::BoardItem& item);

// A note's fill by its colour name ("#ffffff" for any other name or none).
std::string_view note_fill(const std::optional<std::string>& color);
// A group's tint (red, green, blue) by its colour name.
std::array<std::uint8_t, 3> group_tint(std::string_view color);

struct StatusChip {
  std::string_view colour;
  std::string_view glyph;
  std::string_view label;
};
// pick, maybe, review, denied, approved; nothing for any other status.
std::optional<StatusChip> status_chip(std::string_view status);

// The display title of a node item (empty for an item without node data).
std::string node_title(const types::BoardItem& item);

// (checked, rest) when the line is a checklist line ("[ ]", "[x]" or "[X]", then white space).
// `rest` points into `line`.
std::optional<std::pair<bool, std::string_view>> checklist_line(std::string_view line);

// Embedded file bytes a document may still spend on images.
inline constexpr std::uint64_t kEmbedBudget = 256ull << 20;
// Files above this size are never embedded.
inline constexpr std::uint64_t kEmbedFileLimit = 20ull << 20;
struct ImageBudget {
  std::uint64_t left = kEmbedBudget;
};

// The reference of an item's image `src`: nothing for an unsafe name; "images/<src>" (escaped)
// when not inlining; inlining, a data URI when the file is a regular file in the folder (no link),
// at most 20 MiB, a raster whose header stays within 16,000 pixels a side and 40 megapixels, and
// the budget still holds its size (which it then spends); the "images/" form for a file that is
// too large or not such a raster, or once the budget is spent; nothing when the file cannot be
// opened or read, or no folder was given.
std::optional<std::string> image_href(std::string_view src, const std::filesystem::path* images_folder,
                                      bool inline_images, ImageBudget& budget);
// With a budget of its own.
std::optional<std::string> image_href(std::string_view src, const std::filesystem::path* images_folder,
                                      bool inline_images);
// The media type of a file name by its extension.
std::string_view mime_of(std::string_view name);

}  // namespace zorv::board_render
