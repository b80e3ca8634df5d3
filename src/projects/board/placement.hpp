#pragma once
// zorv::board placement: where new items go on a board when no person chose the spot, and the
// size an image item gets. Pure functions over the caller's item list; they never load or save.
//
// Geometry: board units as 32-bit floats, x to the right and y downwards; an item covers (x, y)
// to (x + w, y + h). Every computation is done in 32-bit floats, one rounding per operation, a
// product before its sum, so that coordinates come out exactly the same everywhere. The bounds
// are ±kBoardBound on both axes; rectangles overlap only with strict inequalities (touching
// items do not). Every item passed is an obstacle, whatever its kind. Callers pass finite sizes
// and gaps (item validation sees to it; the callers in the system pass a gap of 24).
// Reentrant. The scans of place_free and place_near test each candidate only against the items
// near it (a grid of cells built per call), with the same answers as testing every item.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "types/board_records.hpp"

namespace zorv::board {

inline constexpr float kBoardBound = 50000;
inline constexpr std::uint32_t kPlaceFreeCellBudget = 100000;
inline constexpr int kPlaceNearRings = 64;

struct Point {
  float x = 0;
  float y = 0;
  bool operator==(const Point&) const = default;
};

struct Extent {
  float w = 0;
  float h = 0;
  bool operator==(const Extent&) const = default;
};

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// A free spot on a grid anchored at the content's top-left corner, with a pitch of the largest
// item (the new one included) plus the gap and ceil(sqrt(items + 1)) columns, scanned row by row
// over at most kPlaceFreeCellBudget cells; else the content's left edge one gap below its bottom,
// clamped into the bounds (without an overlap test). (60, 60) on an empty board.
Point place_free(std::span<const types::BoardItem> items, float w, float h, float gap);
// (x, y) when it is inside the bounds and free; else the first free cell of the square rings 1 to
// kPlaceNearRings around it (pitch: the new item's own size plus the gap; each ring row by row
// from the top, left to right); else place_free.
Point place_near(std::span<const types::BoardItem> items, float x, float y, float w, float h,
                 float gap);
// Grid positions below all content (or from (60, 60) on an empty board), ceil(sqrt(n)) columns,
// a pitch of the largest size plus the gap; no overlap or bounds test.
std::vector<Point> place_free_batch(std::span<const types::BoardItem> items,
                                    std::span<const Extent> sizes, float gap);
// The largest x + w over the items that are not stale claim frames; none without such items.
std::optional<float> content_right_edge(std::span<const types::BoardItem> items);

// The pixel size from an image's header, by its name's extension (lower-cased): a PNG's IHDR, a
// JPEG's first baseline (C0) or progressive (C2) frame header; 800 by 600 for any other
// extension, a header that cannot be read or a zero side. Never reads outside `bytes`.
PixelSize guess_dimensions(std::string_view name, std::span<const std::uint8_t> bytes);
// The size an image item of that pixel size gets in a 240 by 240 box (a zero height counts as
// square).
Extent fit_display_size(std::uint32_t width, std::uint32_t height);

}  // namespace zorv::board
