// Board placement: the grid scan with its fallback and cell budget, the rings around a requested
// spot, batches below the content, the content's right edge, image sizes from headers (bounds
// kept on truncated input) and the display size.

#include "board/placement.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::board {
namespace {

using types::BoardItem;

BoardItem box(float x, float y, float w = 100, float h = 100, std::string kind = "photo") {
  return {.id = "b", .kind = std::move(kind), .x = x, .y = y, .w = w, .h = h};
}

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
  b.resize(19, 0);
  return b;
}

// Start of image, an APP0 segment of `app_len` bytes (its length field included), a frame.
std::vector<std::uint8_t> jpeg_header(std::uint8_t marker, std::uint16_t h, std::uint16_t w,
                                      std::size_t app_len = 16) {
  std::vector<std::uint8_t> b{0xFF, 0xD8, 0xFF, 0xE0, static_cast<std::uint8_t>(app_len >> 8),
                              static_cast<std::uint8_t>(app_len)};
  b.resize(b.size() + app_len - 2, 0);
  const std::vector<std::uint8_t> f = frame(marker, h, w);
  b.insert(b.end(), f.begin(), f.end());
  return b;
}

TEST(GuessDimensions, HeadersByExtension) {
  std::vector<std::uint8_t> c1_then_c2 = jpeg_header(0xC1, 7, 9);
  const std::vector<std::uint8_t> c2 = frame(0xC2, 480, 640);
  c1_then_c2.insert(c1_then_c2.end(), c2.begin(), c2.end());
  std::vector<std::uint8_t> png23 = png_header(3, 4);
  png23.pop_back();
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
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + n);
      const PixelSize size = guess_dimensions(whole[0] == 0x89 ? "a.png" : "a.jpg", cut);
      EXPECT_TRUE(size == (PixelSize{800, 600}) || size == (PixelSize{640, 480})) << n;
    }
  }
  // A segment length that jumps past the end.
  std::vector<std::uint8_t> jump = jpeg_header(0xC0, 1, 1);
  jump[4] = 0xFF;
  jump[5] = 0xFF;
  EXPECT_EQ(guess_dimensions("a.jpg", jump), (PixelSize{800, 600}));
}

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
