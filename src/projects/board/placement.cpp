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

bool overlaps(const Rect& a, const Rect& b) {
  return a.x + a.w > b.x && b.x + b.w > a.x && a.y + a.h > b.y && b.y + b.h > a.y;
}

// Below this many items a plain scan is quicker than building the index.
constexpr std::size_t kIndexFrom = 16;
// An item covering more cells than this is tested against every candidate instead.
constexpr std::size_t kMostCellsPerItem = 64;

float clamp_to_bounds(float v) { return std::clamp(v, -kBoardBound, kBoardBound); }

// The closed extents of a box on both axes, whichever way its sizes point, clamped into the
// bounds. Two boxes that overlap() have extents that meet (also with negative sizes, where the
// test reads as containment), and clamping keeps extents that meet meeting.
struct Extents {
  float x0, x1, y0, y1;
};

Extents extents_of(const Rect& r) {
  const float right = r.x + r.w;
  const float bottom = r.y + r.h;
  return {clamp_to_bounds(std::min(r.x, right)), clamp_to_bounds(std::max(r.x, right)),
          clamp_to_bounds(std::min(r.y, bottom)), clamp_to_bounds(std::max(r.y, bottom))};
}

// The obstacles of one placement: the items in a uniform grid of cells over the part of the
// bounds they cover, so that a candidate is tested against the items of the cells its extents
// touch, with overlaps() deciding as in the plain scan. A coordinate maps to its cell through
// non-decreasing steps only, so extents that meet share a cell and the answers are the scan's.
class Obstacles {
 public:
  // `w` and `h` are the candidates' size: cells are at least half of it, so a candidate touches
  // at most four cells a side.
  Obstacles(std::span<const types::BoardItem> items, float w, float h) : items_(items) {
    if (items.size() < kIndexFrom) return;
    std::vector<Extents> ext;
    ext.reserve(items.size());
    for (const types::BoardItem& item : items) ext.push_back(extents_of(rect_of(item)));
    box_ = ext.front();
    for (const Extents& e : ext) {
      box_.x0 = std::min(box_.x0, e.x0);
      box_.x1 = std::max(box_.x1, e.x1);
      box_.y0 = std::min(box_.y0, e.y0);
      box_.y1 = std::max(box_.y1, e.y1);
    }
    const double n = static_cast<double>(items.size());
    const double span_x = double{box_.x1} - double{box_.x0};
    const double span_y = double{box_.y1} - double{box_.y0};
    // Cells of the middle item's size or larger: most items then cover a few cells, and only
    // the few much larger ones (frames) are tested against every candidate.
    std::vector<float> sides;
    sides.reserve(ext.size());
    for (const Extents& e : ext) sides.push_back(std::max(e.x1 - e.x0, e.y1 - e.y0));
    std::nth_element(sides.begin(), sides.begin() + sides.size() / 2, sides.end());
    cell_ = std::max({std::sqrt(span_x * span_y / n), double{sides[sides.size() / 2]},
                      double{std::fabs(w)} / 2, double{std::fabs(h)} / 2, 1e-3});
    // About one cell per item: a long thin spread of items widens the cells.
    while ((std::floor(span_x / cell_) + 1) * (std::floor(span_y / cell_) + 1) > 4 * n + 64) {
      cell_ *= 2;
    }
    cols_ = static_cast<std::size_t>(std::floor(span_x / cell_)) + 1;
    rows_ = static_cast<std::size_t>(std::floor(span_y / cell_)) + 1;
    per_cell_ = 1 / cell_;

    // Counted, then filled: the items of cell c are entries_[start_[c] .. start_[c + 1]).
    start_.assign(cols_ * rows_ + 1, 0);
    std::vector<std::uint32_t> placed(items.size(), 0);
    for (std::size_t i = 0; i < ext.size(); ++i) {
      const Cells c = cells_of(ext[i]);
      if (c.count() > kMostCellsPerItem) {
        large_.push_back(static_cast<std::uint32_t>(i));
        continue;
      }
      placed[i] = 1;
      c.each(cols_, [&](std::size_t cell) { ++start_[cell + 1]; });
    }
    for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    entries_.resize(start_.back());
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::size_t i = 0; i < ext.size(); ++i) {
      if (!placed[i]) continue;
      cells_of(ext[i]).each(cols_, [&](std::size_t cell) {
        entries_[fill[cell]++] = static_cast<std::uint32_t>(i);
      });
    }
    indexed_ = true;
  }

  bool is_free(const Rect& r) const {
    if (!indexed_) {
      return std::none_of(items_.begin(), items_.end(), [&](const types::BoardItem& item) {
        return overlaps(r, rect_of(item));
      });
    }
    const Extents e = extents_of(r);
    // Every item lies inside the box: a candidate clear of it meets none.
    if (e.x1 < box_.x0 || e.x0 > box_.x1 || e.y1 < box_.y0 || e.y0 > box_.y1) return true;
    for (const std::uint32_t i : large_) {
      if (overlaps(r, rect_of(items_[i]))) return false;
    }
    const Cells c = cells_of(e);
    for (std::size_t row = c.row0; row <= c.row1; ++row) {
      for (std::size_t col = c.col0; col <= c.col1; ++col) {
        const std::size_t cell = row * cols_ + col;
        for (std::uint32_t at = start_[cell]; at < start_[cell + 1]; ++at) {
          if (overlaps(r, rect_of(items_[entries_[at]]))) return false;
        }
      }
    }
    return true;
  }

 private:
  struct Cells {
    std::size_t col0, col1, row0, row1;
    std::size_t count() const { return (col1 - col0 + 1) * (row1 - row0 + 1); }
    template <class F>
    void each(std::size_t cols, F&& f) const {
      for (std::size_t row = row0; row <= row1; ++row) {
        for (std::size_t col = col0; col <= col1; ++col) f(row * cols + col);
      }
    }
  };

  // Non-decreasing in `v`: a difference, a product by a positive number and the cut to a whole
  // number each keep the order of their operands.
  std::size_t index_of(float v, float origin, std::size_t count) const {
    const double at = (double{v} - double{origin}) * per_cell_;
    if (!(at > 0)) return 0;
    const auto last = static_cast<double>(count - 1);
    return at >= last ? count - 1 : static_cast<std::size_t>(at);
  }

  Cells cells_of(const Extents& e) const {
    return {index_of(e.x0, box_.x0, cols_), index_of(e.x1, box_.x0, cols_), index_of(e.y0, box_.y0, rows_),
            index_of(e.y1, box_.y0, rows_)};
  }

  std::span<const types::BoardItem> items_;
  bool indexed_ = false;
  Extents box_{};
  double cell_ = 1;
  double per_cell_ = 1;
  std::size_t cols_ = 1, rows_ = 1;
  std::vector<std::uint32_t> start_;
  std::vector<std::uint32_t> entries_;
  std::vector<std::uint32_t> large_;
};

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

[[maybe_unused]] bool all_finite(std::span<const types::BoardItem> items) {
  return std::all_of(items.begin(), items.end(), [](const types::BoardItem& i) {
    return std::isfinite(i.x.value) && std::isfinite(i.y.value) && std::isfinite(i.w.value) &&
           std::isfinite(i.h.value);
  });
}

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
      if ((marker == 0xC0 || marker == 0xC2) && i + 9 < len) {
        const auto h = static_cast<std::uint32_t>(be16(b, i + 5));
        const auto w = static_cast<std::uint32_t>(be16(b, i + 7));
        if (w != 0 && h != 0) return {w, h};
      }
      if (i + 3 >= len) return kUnknownSize;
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
  const float cell_w = c.max_w + gap;
  const float cell_h = c.max_h + gap;
  const float root = std::sqrt(static_cast<float>(items.size() + 1));
  const auto cols = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(root)));
  const Obstacles obstacles(items, w, h);
  std::uint32_t cell = 0;
  for (std::uint32_t row = 0; cell < kPlaceFreeCellBudget; ++row) {
    const float y = grid_coordinate(static_cast<float>(row), cell_h, c.min_y);
    if (y > kBoardBound) break;
    if (y < -kBoardBound || y + h > kBoardBound) {
      cell += std::min(cols, kPlaceFreeCellBudget - cell);
      continue;
    }
    for (std::uint32_t col = 0; col < cols && cell < kPlaceFreeCellBudget; ++col, ++cell) {
      const Rect r{grid_coordinate(static_cast<float>(col), cell_w, c.min_x), y, w, h};
      if (inside_bounds(r) && obstacles.is_free(r)) return {r.x, r.y};
    }
  }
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
  const Obstacles obstacles(items, w, h);
  if (inside_bounds(wanted) && obstacles.is_free(wanted)) return {x, y};
  const float pitch_w = w + gap;
  const float pitch_h = h + gap;
  for (int ring = 1; ring <= kPlaceNearRings; ++ring) {
    for (int dy = -ring; dy <= ring; ++dy) {
      const bool edge_row = std::abs(dy) == ring;
      // Inner rows of a ring hold only its left and right cells.
      for (int dx = -ring; dx <= ring; dx += edge_row ? 1 : 2 * ring) {
        const Rect r{grid_coordinate(static_cast<float>(dx), pitch_w, x),
                     grid_coordinate(static_cast<float>(dy), pitch_h, y), w, h};
        if (inside_bounds(r) && obstacles.is_free(r)) return {r.x, r.y};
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
    origin = {c.min_x, c.bottom + gap};
  }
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
  const std::string ext =
      text::to_ascii_lowercase(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext == "png") return png_size(bytes);
  if (ext == "jpg" || ext == "jpeg") return jpeg_size(bytes);
  return kUnknownSize;
}

Extent fit_display_size(std::uint32_t width, std::uint32_t height) {
  const float ratio =
      height == 0 ? 1.0f : static_cast<float>(width) / static_cast<float>(height);
  if (ratio >= 1) return {240, 240 / ratio};
  return {ratio * 240, 240};
}

}  // namespace zorv::board
