#pragma once
// The pixel work of a re-encoded delivery image: 8-bit RGBA from a decoded picture, the size
// rule and the area-average downscale, and the watermark drawn with the built-in glyphs.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv::image_tool {
struct Picture;
}

namespace zorv::delivery::internal {

// Straight-alpha 8-bit RGBA, rows top to bottom.
struct Rgba {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Any decoded picture (grey, grey and alpha, RGB, RGBA; 8 or 16 bits) as 8-bit RGBA, opaque where
// it has no alpha. Moves the samples when they are 8-bit RGBA (or 8-bit RGB with room for a
// fourth band) already.
Rgba to_rgba8(image_tool::Picture&& picture);

// The size that fits within max_px x max_px: the smaller of the two ratios times each side,
// rounded half away from zero, at least 1. The same size when the larger side is at most max_px.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_px);

// The image shrunk to exactly width x height (each at most the source's side) by an area
// average: source column x goes to output column floor(x * width / source width), rows alike,
// and each output pixel is the rounded mean of the source pixels that go to it.
Rgba area_average(const Rgba& src, std::uint32_t width, std::uint32_t height);

// The watermark scale for an image `width` pixels wide: 1 below 320, else width / 320 up to 12.
std::uint32_t watermark_scale(std::uint32_t width);

// Draws `text` (already trimmed, UTF-8) at the bottom right: a one-pixel dark shadow and light
// ink per glyph pixel, alpha untouched, pixels outside the image skipped.
void draw_watermark(Rgba& image, std::string_view text);

}  // namespace zorv::delivery::internal
