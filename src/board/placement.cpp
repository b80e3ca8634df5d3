/*
 * Chooses positions for new board items and sizes for images shown on the board. place_near tries
 * the wanted spot, then rings of cells around it, and hands over to place_free, which scans a grid
 * laid over the existing content and finally falls back to a spot below it. place_free_batch lays
 * out a whole group under the content without testing for free cells. Image sizes come from header
 * bytes alone, with a fixed size when these give none. The placing functions expect finite
 * numbers, which only asserts check.
 */
#include "board/placement.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>

#include "board/board_edits.hpp"
#include "core/text.hpp"

namespace zorv::board {

namespace {

constexpr Point kEmptyBoardSpot{60, 60};

struct Rect {
  float x, y, w, h;
};

Rect rect_of(const types::BoardItem& item) { return {item.x, item.y, item.w, item.h}; }

bool inside_bounds(const Rect& r) {
  return r.x >= -kBoardBound && r.y >= -kBoardBound && r.x + r.w <= kBoardBound &&
         r.y + r.h <= kBoardBound;
}

// Strict comparisons: rectangles that share just an edge do not overlap, as with 0 to 100 beside
// 100 to 200. The gap plays no part here; place_free and place_near apply it through the grid
// pitch.
bool overlaps(const Rect& a, const Rect& b) {
  return a.x + a.w > b.x && b.x + b.w > a.x && a.y + a.h > b.y && b.y + b.h > a.y;
}

bool is_free(std::span<const types::BoardItem> items, const Rect& r) {
  return std::none_of(items.begin(), items.end(),
                      [&](const types::BoardItem& item) { return overlaps(r, rect_of(item)); });
}

// The product, then the sum, each rounded to a float on its own.
float grid_coordinate(float index, float pitch, float origin) {
  const float offset = index * pitch;
  return offset + origin;
}

struct Content {
  float min_x, min_y, bottom, max_w, max_h;
};

// Over a non-empty item list; the maxima start from the given size.
Content content_of(std::span<const types::BoardItem> items, float w, float h) {
  // Starts from the first item rather than zero, so content lying wholly at positive or negative
  // coordinates keeps its true edges.
  Content c{items.front().x, items.front().y, items.front().y + items.front().h, w, h};
  for (const types::BoardItem& item : items) {
    const float bottom = item.y + item.h;
    c.min_x = std::min<float>(c.min_x, item.x);
    c.min_y = std::min<float>(c.min_y, item.y);
    c.bottom = std::max(c.bottom, bottom);
    c.max_w = std::max<float>(c.max_w, item.w);
    c.max_h = std::max<float>(c.max_h, item.h);
  }
  return c;
}

// Called only inside asserts, so a build with NDEBUG leaves it unused.
[[maybe_unused]] bool all_finite(std::span<const types::BoardItem> items) {
  return std::all_of(items.begin(), items.end(), [](const types::BoardItem& i) {
    return std::isfinite(i.x.value) && std::isfinite(i.y.value) && std::isfinite(i.w.value) &&
           std::isfinite(i.h.value);
  });
}

// The caller makes sure that at + 3 is inside the span; be16 likewise needs at + 1.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::size_t{b[at]} << 8) | std::size_t{b[at + 1]};
}

constexpr PixelSize kUnknownSize{800, 600};

PixelSize png_size(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // 24 bytes cover the signature (8), the first chunk's length and type (4 each) and its width and
  // height (4 each), so the read at 20 ends on byte 23.
  if (b.size() < 24 || !std::equal(std::begin(kSignature), std::end(kSignature), b.begin())) {
    return kUnknownSize;
  }
  const std::uint32_t w = be32(b, 16), h = be32(b, 20);
  if (w == 0 || h == 0) return kUnknownSize;
  return {w, h};
}

// Segment by segment from just after the start-of-image marker. Every position the loop stands
// on keeps at least 8 bytes after it, which covers each read below.
PixelSize jpeg_size(std::span<const std::uint8_t> b) {
  const std::size_t len = b.size();
  if (len < 11) return kUnknownSize;
  std::size_t i = 2;
  for (;;) {
    std::size_t next;
    if (b[i] == 0xFF) {
      const std::uint8_t marker = b[i + 1];
      // Baseline and progressive frame headers. After the marker come a 2-byte length and 1 byte
      // of precision, so height stands at i + 5 and width at i + 7.
      if ((marker == 0xC0 || marker == 0xC2) && i + 9 < len) {
        const auto h = static_cast<std::uint32_t>(be16(b, i + 5));
        const auto w = static_cast<std::uint32_t>(be16(b, i + 7));
        if (w != 0 && h != 0) return {w, h};
      }
      if (i + 3 >= len) return kUnknownSize;
      // The segment length counts its own two bytes but not the marker: a marker at 2 with length
      // 16 leads to 20. Even a length of 0 moves on by 2, so the loop ends.
      next = i + 2 + be16(b, i + 2);
    } else {
      next = i + 1;
    }
    if (next + 8 >= len) return kUnknownSize;
    i = next;
  }
}

}  // namespace

Point place_free(std::span<const types::BoardItem> items, float w, float h, float gap) {
  assert(std::isfinite(w) && std::isfinite(h) && std::isfinite(gap) && all_finite(items));
  if (items.empty()) return kEmptyBoardSpot;
  const Content c = content_of(items, w, h);
  // A cell fits the largest item as well as the new one. With one 100x100 item at (0, 0), a new
  // 50x50 and gap 20, cells are 120 apart in two columns: the first is taken, so (120, 0) is the
  // answer if it lies within the bounds.
  const float cell_w = c.max_w + gap;
  const float cell_h = c.max_h + gap;
  const float root = std::sqrt(static_cast<float>(items.size() + 1));
  const auto cols = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(root)));
  std::uint32_t cell = 0;
  for (std::uint32_t row = 0; cell < kPlaceFreeCellBudget; ++row) {
    const float y = grid_coordinate(static_cast<float>(row), cell_h, c.min_y);
    if (y > kBoardBound) break;
    if (y < -kBoardBound || y + h > kBoardBound) {
      // A row outside the bounds is charged to the budget like a tested one, which limits the walk
      // when content lies far out. The min stops cell exactly at the budget.
      cell += std::min(cols, kPlaceFreeCellBudget - cell);
      continue;
    }
    for (std::uint32_t col = 0; col < cols && cell < kPlaceFreeCellBudget; ++col, ++cell) {
      const Rect r{grid_coordinate(static_cast<float>(col), cell_w, c.min_x), y, w, h};
      if (inside_bounds(r) && is_free(items, r)) return {r.x, r.y};
    }
  }
  // Last resort, placed without a free test, so after clamping it may cover an item. The inner max
  // keeps the upper limit from falling below the lower one for an oversized item, since std::clamp
  // requires ordered limits.
  const float x = std::clamp(c.min_x, -kBoardBound, std::max(-kBoardBound, kBoardBound - w));
  const float y =
      std::clamp(c.bottom + gap, -kBoardBound, std::max(-kBoardBound, kBoardBound - h));
  return {x, y};
}

Point place_near(std::span<const types::BoardItem> items, float x, float y, float w, float h,
                 float gap) {
  assert(std::isfinite(x) && std::isfinite(y) && std::isfinite(w) && std::isfinite(h) &&
         std::isfinite(gap) && all_finite(items));
  const Rect wanted{x, y, w, h};
  if (inside_bounds(wanted) && is_free(items, wanted)) return {x, y};
  const float pitch_w = w + gap;
  const float pitch_h = h + gap;
  for (int ring = 1; ring <= kPlaceNearRings; ++ring) {
    for (int dy = -ring; dy <= ring; ++dy) {
      const bool edge_row = std::abs(dy) == ring;
      // Inner rows of a ring hold only its left and right cells.
      for (int dx = -ring; dx <= ring; dx += edge_row ? 1 : 2 * ring) {
        // Ring 1 has 8 cells and ring 2 has 16, tried from the top row down and left to right, so
        // the first free one wins within the nearest ring.
        const Rect r{grid_coordinate(static_cast<float>(dx), pitch_w, x),
                     grid_coordinate(static_cast<float>(dy), pitch_h, y), w, h};
        if (inside_bounds(r) && is_free(items, r)) return {r.x, r.y};
      }
    }
  }
  return place_free(items, w, h, gap);
}

std::vector<Point> place_free_batch(std::span<const types::BoardItem> items,
                                    std::span<const Extent> sizes, float gap) {
  assert(std::isfinite(gap) && all_finite(items));
  std::vector<Point> out;
  if (sizes.empty()) return out;
  float max_w = 0, max_h = 0;
  for (const Extent& s : sizes) {
    assert(std::isfinite(s.w) && std::isfinite(s.h));
    max_w = std::max(max_w, s.w);
    max_h = std::max(max_h, s.h);
  }
  const float cell_w = gap + max_w;
  const float cell_h = gap + max_h;
  Point origin = kEmptyBoardSpot;
  if (!items.empty()) {
    const Content c = content_of(items, 0, 0);
    // One gap below the lowest bottom edge: with a gap of zero or more the batch cannot overlap
    // existing items.
    origin = {c.min_x, c.bottom + gap};
  }
  // Five sizes give three columns; index 4 then lands in column 1, row 1.
  const auto cols = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<float>(sizes.size()))));
  out.reserve(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    out.push_back({grid_coordinate(static_cast<float>(i % cols), cell_w, origin.x),
                   grid_coordinate(static_cast<float>(i / cols), cell_h, origin.y)});
  }
  return out;
}

std::optional<float> content_right_edge(std::span<const types::BoardItem> items) {
  std::optional<float> edge;
  for (const types::BoardItem& item : items) {
    if (is_stale_claim_frame(item)) continue;
    const float right = item.x + item.w;
    edge = edge ? std::max(*edge, right) : right;
  }
  return edge;
}

PixelSize guess_dimensions(std::string_view name, std::span<const std::uint8_t> bytes) {
  const std::size_t dot = name.rfind('.');
  // A name without a dot is taken whole as the extension, so "png" counts as a PNG.
  const std::string ext =
      text::to_ascii_lowercase(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext == "png") return png_size(bytes);
  if (ext == "jpg" || ext == "jpeg") return jpeg_size(bytes);
  return kUnknownSize;
}

Extent fit_display_size(std::uint32_t width, std::uint32_t height) {
  const float ratio =
      height == 0 ? 1.0f : static_cast<float>(width) / static_cast<float>(height);
  // The longer side becomes 240: 1600x800 has ratio 2 and gives 240x120. A height of 0 counts as
  // square.
  if (ratio >= 1) return {240, 240 / ratio};
  return {ratio * 240, 240};
}

}  // namespace zorv::board
