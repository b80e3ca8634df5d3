// Board placement: the grid scan with its fallback and cell budget, the rings around a requested
// spot, batches below the content, the content's right edge, image sizes from headers (bounds
// kept on truncated input) and the display size.

#include "board/placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::board {
namespace {

using types::BoardItem;

// Every item made here carries the same id "b", so the expected positions can rest only on
// geometry and kind. A call that gives just x and y yields a 100 by 100 photo.
BoardItem box(float x, float y, float w = 100, float h = 100, std::string kind = "photo") {
  return {.id = "b", .kind = std::move(kind), .x = x, .y = y, .w = w, .h = h};
}

// The expected points follow from a pitch of largest item plus gap and a column count of
// ceil(sqrt(items + 1)). With items at (0, 0) and (124, 0) that is 2 columns of pitch 124, row 0
// is full, and the answer is (0, 124). When no cell is free the answer falls back to the left edge
// below the content: bottom 50000 plus 24 is clamped to 49900 so that a 100 high item still ends
// on the bound.
TEST(PlaceFree, GridScanFallbackAndBudget) {
  const struct {
    const char* what;
    std::vector<BoardItem> items;
    float w, h, gap;
    Point expected;
  } cases[] = {
      {"empty board", {}, 5000, 10, 24, {60, 60}},
      {"one item: the cell right of it", {box(0, 0)}, 100, 100, 24, {124, 0}},
      {"two items: two columns, second row", {box(0, 0), box(124, 0)}, 100, 100, 24, {0, 124}},
      {"three items: still two columns", {box(0, 0), box(124, 0), box(0, 124)}, 100, 100, 24,
       {124, 124}},
      {"four items: three columns", {box(0, 0), box(124, 0), box(0, 124), box(124, 124)}, 100,
       100, 24, {248, 0}},
      {"the pitch is the largest item plus the gap", {box(10, 20, 300, 50)}, 100, 100, 24,
       {334, 20}},
      {"touching the candidate does not block it", {box(0, 0, 100, 100), box(224, 0, 100, 100)},
       100, 100, 24, {124, 0}},
      {"content filling the board: left edge, clamped inside the bottom bound",
       {box(-50000, -50000, 100000, 100000)}, 100, 100, 24, {-50000, 49900}},
      // A pitch of 0 keeps every cell on the item: the scan ends at its budget.
      {"the cell budget ends the scan", {box(0, 0, 10, 10)}, 10, 10, -10, {0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_free(c.items, c.w, c.h, c.gap), c.expected) << c.what;
  }
}

// Ring cells lie one item size plus gap apart, here 124, and are tried from the top row down and
// left to right within a row. A request at x 49950 would end at 50050, past the bound, so the
// first ring cell (49950 - 124, -124) wins. From 50074 the left cell of ring 1 still ends at
// 50050, so ring 2 answers with 50074 - 248 = 49826.
TEST(PlaceNear, TheSpotItselfThenRingsThenTheGrid) {
  const struct {
    const char* what;
    std::vector<BoardItem> items;
    float x, y;
    Point expected;
  } cases[] = {
      {"a free spot", {box(0, 0)}, 500, 500, {500, 500}},
      {"touching is free", {box(0, 0)}, 100, 0, {100, 0}},
      {"over the only item: upper-left of ring 1", {box(0, 0)}, 0, 0, {-124, -124}},
      {"upper-left taken: straight up", {box(0, 0), box(-124, -124)}, 0, 0, {0, -124}},
      {"outside the bounds on an empty board", {}, 49950, 0, {49826, -124}},
      {"ring 2 when ring 1 is out of bounds", {}, 49950 + 124, 0, {49826, -248}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_near(c.items, c.x, c.y, 100, 100, 24), c.expected) << c.what;
  }
  // Nothing free within 64 rings: the grid scan's answer.
  const std::vector<BoardItem> wall{box(-50000, -50000, 100000, 100000)};
  EXPECT_EQ(place_near(wall, 0, 0, 100, 100, 24), place_free(wall, 100, 100, 24));
}

// The placements as a plain scan over every item: what place_free and place_near answered before
// they looked only at the items near each candidate, and must go on answering.
bool scan_free(const std::vector<BoardItem>& items, float x, float y, float w, float h) {
  const bool inside = x >= -kBoardBound && y >= -kBoardBound && x + w <= kBoardBound && y + h <= kBoardBound;
  return inside && std::none_of(items.begin(), items.end(), [&](const BoardItem& i) {
           return x + w > i.x && i.x + i.w > x && y + h > i.y && i.y + i.h > y;
         });
}

Point scan_place_free(const std::vector<BoardItem>& items, float w, float h, float gap) {
  if (items.empty()) return {60, 60};
  // The largest sizes start from the new item's own, so the pitch is never smaller than the item
  // being placed plus the gap.
  float min_x = items[0].x, min_y = items[0].y, bottom = items[0].y + items[0].h, max_w = w, max_h = h;
  for (const BoardItem& i : items) {
    min_x = std::min<float>(min_x, i.x);
    min_y = std::min<float>(min_y, i.y);
    bottom = std::max<float>(bottom, i.y + i.h);
    max_w = std::max<float>(max_w, i.w);
    max_h = std::max<float>(max_h, i.h);
  }
  const float cell_w = max_w + gap, cell_h = max_h + gap;
  // The extra one counts the item being placed: four items give ceil(sqrt(5)) = 3 columns, which
  // leaves a free cell at the end of the first row.
  const auto cols = std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<float>(items.size() + 1)))));
  std::uint32_t cell = 0;
  for (std::uint32_t row = 0; cell < kPlaceFreeCellBudget; ++row) {
    const float dy = static_cast<float>(row) * cell_h;
    const float y = dy + min_y;
    if (y > kBoardBound) break;
    // A row outside the bounds is charged to the budget in one step without testing its cells. The
    // scan goes on because rows above the top bound can be followed by rows inside it, and the min
    // makes the count land on the budget instead of passing it.
    if (y < -kBoardBound || y + h > kBoardBound) {
      cell += std::min(cols, kPlaceFreeCellBudget - cell);
      continue;
    }
    for (std::uint32_t col = 0; col < cols && cell < kPlaceFreeCellBudget; ++col, ++cell) {
      const float dx = static_cast<float>(col) * cell_w;
      if (scan_free(items, dx + min_x, y, w, h)) return {dx + min_x, y};
    }
  }
  // The inner max keeps the upper limit from dropping below the lower one, which std::clamp
  // requires. With a bound of 50000 and a width of 120000 the upper limit would be -70000, so it
  // becomes -50000.
  return {std::clamp(min_x, -kBoardBound, std::max(-kBoardBound, kBoardBound - w)),
          std::clamp(bottom + gap, -kBoardBound, std::max(-kBoardBound, kBoardBound - h))};
}

Point scan_place_near(const std::vector<BoardItem>& items, float x, float y, float w, float h, float gap) {
  if (scan_free(items, x, y, w, h)) return {x, y};
  for (int ring = 1; ring <= kPlaceNearRings; ++ring) {
    for (int dy = -ring; dy <= ring; ++dy) {
      // The top and bottom rows of a ring are walked cell by cell, while the rows between jump by
      // 2 * ring and so touch only the left and right edge. Ring 2 thus has 5 + 2 + 2 + 2 + 5 = 16
      // cells, none of which belongs to ring 1.
      for (int dx = -ring; dx <= ring; dx += std::abs(dy) == ring ? 1 : 2 * ring) {
        const float px = static_cast<float>(dx) * (w + gap), py = static_cast<float>(dy) * (h + gap);
        if (scan_free(items, px + x, py + y, w, h)) return {px + x, py + y};
      }
    }
  }
  return scan_place_free(items, w, h, gap);
}

// A repeatable stream of floats in [lo, hi).
struct Draws {
  // The seed must not be 0: shifts and exclusive-ors turn 0 into 0 again, and each draw would then
  // return lo.
  std::uint64_t state;
  float next(float lo, float hi) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The shift keeps the top 24 bits, which a float holds exactly, so the division by 2^24 gives
    // a fraction below 1 without rounding.
    return lo + static_cast<float>(state >> 40) / static_cast<float>(1u << 24) * (hi - lo);
  }
};

// Rounding to whole numbers lets edges coincide, so touching neighbours turn up as well as
// overlaps. Sizes are drawn from 1 upwards and never round to 0.
std::vector<BoardItem> scattered(int n, float spread, float largest, std::uint64_t seed) {
  Draws d{seed};
  std::vector<BoardItem> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(box(std::round(d.next(-spread, spread)), std::round(d.next(-spread, spread)),
                      std::round(d.next(1, largest)), std::round(d.next(1, largest))));
  }
  return out;
}

// Each board is built to strain a different way of narrowing the items down, and the plain scans
// above give the expected answer for all of them.
TEST(PlaceFree, OnlyTheNearItemsAnswerAsEveryItem) {
  std::vector<BoardItem> rows;  // a board as organise leaves it: 20 rows of 20 photos
  // The step of 264 is the 240 photo plus a gap of 24, so these rows sit on the grid that the scan
  // itself uses for a gap of 24.
  for (int i = 0; i < 400; ++i) rows.push_back(box(static_cast<float>(i % 20) * 264, static_cast<float>(i / 20) * 264, 240, 240));
  std::vector<BoardItem> heap;  // overlapping items away from the anchor, one on it
  for (int i = 0; i < 199; ++i) heap.push_back(box(static_cast<float>(i % 20) * 40 + 1000, static_cast<float>(i / 20) * 40 + 1000, 200, 200));
  heap.push_back(box(0, 0, 200, 200));
  std::vector<BoardItem> mixed = scattered(600, 3000, 600, 7);
  mixed.insert(mixed.begin(), box(-2000, -2000, 6000, 6000, "frame"));  // covers most cells
  // This item moves the scan's left edge to -60000. The frame makes the pitch at least 6000, so
  // the first two columns start left of -50000 and must be passed over before a cell can be free.
  mixed.push_back(box(-60000, 10, 100, 100));                 // left of the bounds
  mixed.push_back(box(49990, 49990, 100, 100));               // across a corner
  mixed.push_back(box(500, 500, -300, -200));                 // sizes pointing back
  mixed.push_back(box(700, 700, 0, 0));
  std::vector<BoardItem> line;  // one long row: a thin spread
  for (int i = 0; i < 400; ++i) line.push_back(box(static_cast<float>(i) * 110, 0, 100, 100));
  // Two small clusters, one around the origin and one around (49000, -49000), leave nearly all of
  // the area they span empty.
  std::vector<BoardItem> corners = scattered(60, 200, 100, 11);
  for (BoardItem b : scattered(60, 200, 100, 12)) {
    b.x = b.x + 49000;
    b.y = b.y - 49000;
    corners.push_back(b);
  }
  std::vector<BoardItem> specks = scattered(300, 400, 2, 13);  // items far smaller than the new one
  // Frames over many small items: the frames cover far more cells than the items do.
  std::vector<BoardItem> framed = scattered(400, 500, 10, 15);
  for (BoardItem& b : framed) {
    b.x = b.x + 500;
    b.y = b.y + 500;
  }
  framed.push_back(box(0, 0, 1000, 1000, "frame"));
  framed.push_back(box(200, 300, 400, 500, "frame"));
  // The first item covers the whole board, so positions with a positive size are blocked and the
  // fallback has to answer; the ten others lie inside it.
  std::vector<BoardItem> wall{box(-50000, -50000, 100000, 100000)};
  for (const BoardItem& b : scattered(10, 1000, 300, 14)) wall.push_back(b);

  const struct {
    const char* what;
    // The boards are held by reference, so the vectors above must outlive this table and must not
    // change after it.
    const std::vector<BoardItem>& items;
  } boards[] = {{"rows", rows}, {"mixed", mixed}, {"line", line},
                {"corners", corners}, {"specks", specks}, {"framed", framed}, {"wall", wall}};
  struct Size {
    float w, h, gap;
  };
  // The sizes include a point, a strip wider than most items and a negative width. With -50 and a
  // gap of 24 the ring step is -26, which mirrors the rings from right to left.
  const Size sizes[] = {{100, 100, 24}, {240, 180, 24}, {0, 0, 24}, {1000, 40, 0}, {-50, 30, 24}, {3, 3, 1}};
  const auto check = [](const std::vector<BoardItem>& items, const Size& s) {
    EXPECT_EQ(place_free(items, s.w, s.h, s.gap), scan_place_free(items, s.w, s.h, s.gap));
    // The fourth spot lies close to the bottom left corner, where much of each ring falls outside
    // the bounds; the last one is a unit off the start of the heap.
    for (const Point at : {Point{0, 0}, Point{500, 500}, Point{1500, 1500}, Point{-49990, 49950}, Point{1001, 999}}) {
      EXPECT_EQ(place_near(items, at.x, at.y, s.w, s.h, s.gap), scan_place_near(items, at.x, at.y, s.w, s.h, s.gap))
          << at.x << "," << at.y;
    }
  };
  // A gap that folds every cell onto the anchor: the scan runs to its cell budget.
  check(heap, sizes[0]);
  // Every item of the heap is 200 by 200, so the gap of -200 makes the pitch 0 and the item at the
  // origin blocks each cell. The fallback is then x 0 and y 1560 - 200 = 1360.
  check(heap, {100, 100, -200});
  for (const auto& board : boards) {
    for (const auto& s : sizes) {
      SCOPED_TRACE(std::string(board.what) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " gap " +
                   std::to_string(s.gap));
      check(board.items, s);
    }
  }
}

// Three extents give two columns of pitch 240 + 24 = 264, starting at (60, 60) on an empty board.
// Below content the block starts at its left edge, here y 200 + 100 + 24 = 324. Zero-sized extents
// still advance by the gap, and five of them make three columns.
TEST(PlaceFreeBatch, RowsBelowTheContent) {
  const std::vector<Extent> three{{240, 180}, {240, 240}, {180, 240}};
  EXPECT_EQ(place_free_batch({}, three, 24),
            (std::vector<Point>{{60, 60}, {324, 60}, {60, 324}}));
  EXPECT_EQ(place_free_batch(std::vector<BoardItem>{box(100, 200, 300, 100)}, three, 24).front(),
            (Point{100, 324}));
  EXPECT_TRUE(place_free_batch({}, {}, 24).empty());
  const std::vector<Extent> zeros{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  EXPECT_EQ(place_free_batch({}, zeros, 24),
            (std::vector<Point>{{60, 60}, {84, 60}, {108, 60}, {60, 84}, {84, 84}}));
}

// The claim frame would reach 560, yet the answer stays 10 + 90 = 100, and moving it out to 5000
// changes nothing. A board that holds only such a frame answers like an empty one, with no value
// rather than 0.
TEST(ContentRightEdge, LeavesStaleClaimFramesOut) {
  BoardItem claim = box(0, 0, 560, 360, "frame");
  claim.id = "ds-1";
  EXPECT_FALSE(content_right_edge(std::vector<BoardItem>{claim}));
  EXPECT_FALSE(content_right_edge({}));
  EXPECT_EQ(content_right_edge(std::vector<BoardItem>{box(10, 0, 90), claim, box(-5, 0, 50)}),
            100.0f);
  claim.x = 5000;
  EXPECT_EQ(content_right_edge(std::vector<BoardItem>{box(10, 0, 90), claim}), 100.0f);
}

// The result is 24 bytes long: signature, chunk length, chunk type, then width and height with the
// high byte first. Nothing follows the height, so dropping a single byte already cuts into the
// size.
std::vector<std::uint8_t> png_header(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> b{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                              0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return b;
}

// A frame header segment: the marker, its length (17), precision, height, width, 3 components.
std::vector<std::uint8_t> frame(std::uint8_t marker, std::uint16_t h, std::uint16_t w) {
  std::vector<std::uint8_t> b{0xFF, marker, 0, 17, 8, static_cast<std::uint8_t>(h >> 8),
                              static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(w >> 8),
                              static_cast<std::uint8_t>(w), 3};
  // Two marker bytes and a length of 17 make 19 bytes; the padding stands for the three component
  // entries, whose values stay 0.
  b.resize(19, 0);
  return b;
}

// Start of image, an APP0 segment of `app_len` bytes (its length field included), a frame.
std::vector<std::uint8_t> jpeg_header(std::uint8_t marker, std::uint16_t h, std::uint16_t w,
                                      std::size_t app_len = 16) {
  std::vector<std::uint8_t> b{0xFF, 0xD8, 0xFF, 0xE0, static_cast<std::uint8_t>(app_len >> 8),
                              static_cast<std::uint8_t>(app_len)};
  // The length field counts its own two bytes, so only app_len - 2 bytes follow it. The value must
  // be at least 2 and fit in 16 bits.
  b.resize(b.size() + app_len - 2, 0);
  const std::vector<std::uint8_t> f = frame(marker, h, w);
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

TEST(GuessDimensions, HeadersByExtension) {
  // The C1 frame claims 9 by 7 and the C2 frame 640 by 480, so the answer tells which of the two
  // was read.
  std::vector<std::uint8_t> c1_then_c2 = jpeg_header(0xC1, 7, 9);
  const std::vector<std::uint8_t> c2 = frame(0xC2, 480, 640);
  c1_then_c2.insert(c1_then_c2.end(), c2.begin(), c2.end());
  std::vector<std::uint8_t> png23 = png_header(3, 4);
  png23.pop_back();
  // 800 by 600 is the answer whenever no size can be read, so cases that prove a header was read
  // use other numbers, such as 44 by 33 behind the 60000 byte segment. The 10 byte jpg stops
  // between the two bytes of its width.
  const struct {
    const char* what;
    std::string name;
    std::vector<std::uint8_t> bytes;
    PixelSize expected;
  } cases[] = {
      {"png", "a.png", png_header(1024, 512), {1024, 512}},
      {"upper-case extension", "A.PNG", png_header(3, 4), {3, 4}},
      {"png width 0", "a.png", png_header(0, 4), {800, 600}},
      {"png of 23 bytes", "a.png", png23, {800, 600}},
      {"png bytes named jpg", "a.jpg", png_header(3, 4), {800, 600}},
      {"baseline jpeg", "a.jpg", jpeg_header(0xC0, 600, 800), {800, 600}},
      {"progressive jpeg", "a.jpeg", jpeg_header(0xC2, 480, 640), {640, 480}},
      {"a large segment first", "a.jpg", jpeg_header(0xC0, 33, 44, 60000), {44, 33}},
      {"C1 frames are skipped", "a.jpg", c1_then_c2, {640, 480}},
      {"zero height frame", "a.jpg", jpeg_header(0xC0, 0, 44), {800, 600}},
      {"jpg of 10 bytes", "a.jpg", {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 1, 0}, {800, 600}},
      {"empty", "a.jpg", {}, {800, 600}},
      {"webp", "a.webp", png_header(3, 4), {800, 600}},
      {"no dot: the name is its extension", "png", png_header(3, 4), {3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_dimensions(c.name, c.bytes), c.expected) << c.what;

  // Every cut of a header answers without reading past its end (the sanitizers watch the reads
  // of the exact-size copies).
  for (const auto& whole : {jpeg_header(0xC2, 480, 640, 300), png_header(5, 6)}) {
    // The full length is left out, so a PNG cut always lacks part of its size and gives the
    // default. A JPEG cut may already hold height and width while its component entries are
    // missing, so both answers are accepted.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + n);
      const PixelSize size = guess_dimensions(whole[0] == 0x89 ? "a.png" : "a.jpg", cut);
      EXPECT_TRUE(size == (PixelSize{800, 600}) || size == (PixelSize{640, 480})) << n;
    }
  }
  // A segment length that jumps past the end.
  std::vector<std::uint8_t> jump = jpeg_header(0xC0, 1, 1);
  // Bytes 4 and 5 are the length of the APP0 segment. At 65535 it reaches far beyond the data, so
  // the 1 by 1 frame behind it must not be found.
  jump[4] = 0xFF;
  jump[5] = 0xFF;
  EXPECT_EQ(guess_dimensions("a.jpg", jump), (PixelSize{800, 600}));
}

// The longer side becomes 240 and the other keeps the ratio: 1024 by 512 scales to 240 by 120. A
// height of 0 gives the full square, while a width of 0 stays 0. The last case spells out the
// float division and product, so its rounding is part of the expectation.
TEST(FitDisplaySize, IntoTheDisplayBox) {
  EXPECT_EQ(fit_display_size(1024, 512), (Extent{240, 120}));
  EXPECT_EQ(fit_display_size(800, 600), (Extent{240, 180}));
  EXPECT_EQ(fit_display_size(600, 800), (Extent{180, 240}));
  EXPECT_EQ(fit_display_size(5, 0), (Extent{240, 240}));
  EXPECT_EQ(fit_display_size(0, 5), (Extent{0, 240}));
  EXPECT_EQ(fit_display_size(1, 3), (Extent{1.0f / 3.0f * 240, 240}));
}

}  // namespace
}  // namespace zorv::board
