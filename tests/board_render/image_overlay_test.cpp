// Burned overlays: the crop alone for blank text, the text layer over the crop, the decode error
// passed on, and slides beyond the raster cap refused instead of coming back without their text.

#include "board_render/image_overlay.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/image_fixtures.hpp"
#include "support/font_root.hpp"

namespace zorv::board_render {
namespace {

using test::keep_font_root;

// Checks burn_image_overlay against the plain crop of the same photo. The expected crop is built
// from raster_from_image_bytes and cover_raster, so blank text must reproduce it byte for byte and
// real text must change it. Refusals are read from the error message by its prefix. photo() gives
// an empty vector when the fixture cannot be made.
std::vector<std::uint8_t> photo() {
  zorv::testing::FixtureSpec spec;
  spec.width = 160;
  spec.height = 90;
  auto bytes = zorv::testing::make_image(zorv::testing::FixtureFormat::Png, spec);
  return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

TEST(ImageOverlayTest, BlankTextGivesTheCropAndTextIsDrawnOverIt) {
  keep_font_root();
  const auto image = photo();
  ASSERT_FALSE(image.empty());
  const Raster crop = cover_raster(raster_from_image_bytes(image, {0, 0, 0}), 90, 120);
  // Spaces, line breaks and tabs count as blank, so no text layer may touch the pixels.
  const Raster blank = burn_image_overlay(image, " \n", "\t", 48, 0.5f, 0.78f, 90, 120, "inter", "white");
  EXPECT_EQ(blank.pixels, crop.pixels);

  const Raster burned = burn_image_overlay(image, "Title", "Body copy", 48, 0.5f, 0.78f, 90, 120, "inter", "white");
  ASSERT_EQ(burned.width, 90u);
  ASSERT_EQ(burned.height, 120u);
  EXPECT_NE(burned.pixels, crop.pixels);
  // Every fourth byte is alpha: the text layer must leave the result fully opaque.
  for (std::size_t i = 3; i < burned.pixels.size(); i += 4) ASSERT_EQ(burned.pixels[i], 255);

  // A size of 0 x 0 is raised to one pixel each way instead of being refused.
  const Raster tiny = burn_image_overlay(image, "", "", 48, 0.5f, 0.78f, 0, 0, "inter", "white");
  EXPECT_EQ(tiny.width, 1u);
  EXPECT_EQ(tiny.height, 1u);
}

TEST(ImageOverlayTest, RefusalsNameTheirCause) {
  keep_font_root();
  const auto image = photo();
  const std::vector<std::uint8_t> junk = {'n', 'o', 'p', 'e'};
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint32_t w, h;
    std::string title, want;
  };
  // The junk bytes come with a valid size, so only decoding can fail. 4097 is one past the limit,
  // and the 5000 case has no text, so the size is refused even when nothing would be drawn.
  const std::vector<Case> cases = {
      {junk, 100, 100, "T", "image decode failed: "},
      {image, 4097, 100, "T", "Overlay size 4097x100 exceeds the 4096-pixel limit of a raster"},
      {image, 10, 5000, "", "Overlay size 10x5000 exceeds the 4096-pixel limit of a raster"},
  };
  for (const auto& c : cases) {
    const std::string msg = test::message_of(
        [&] { (void)burn_image_overlay(c.bytes, c.title, "", 48, 0.5f, 0.78f, c.w, c.h, "inter", "white"); });
    EXPECT_EQ(msg.rfind(c.want, 0), 0u) << msg;
  }
}

}  // namespace
}  // namespace zorv::board_render
