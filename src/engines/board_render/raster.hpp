#pragma once
// zorv::board_render::Raster: an in-memory RGBA picture with premultiplied alpha, what SVG
// rasterisation and image decoding make, and its PNG and JPEG encodings; the cover crop and the
// source-over composite of the overlays. Values are owned by the caller; no shared state; any
// thread. Every failure is AppError::Config naming the failed step.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::board_render {

using Rgb = std::array<std::uint8_t, 3>;

struct Raster {
  // RGBA, 8 bits a channel, rows top to bottom; colour channels premultiplied by alpha. Producers
  // make exactly width x height x 4 bytes; consumers check before trusting it.
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // An 8-bit RGBA PNG (colour type 6) with straight alpha, no colour or text chunks.
  // Throws AppError::Config "PNG encode failed: ...".
  std::string to_png() const;
  // The same bytes handed to `write` in pieces as they are made (about 256 KiB at a time), for a
  // file written while it is encoded: the encoding is never held whole. What `write` throws
  // stops the encoding and passes on; encoding failures throw as to_png's.
  void write_png(const std::function<void(std::string_view)>& write) const;

  // A baseline JPEG at `quality` (1..100) of the raster flattened onto `background`.
  // Throws AppError::Config "JPEG encode failed: ...".
  std::string to_jpeg(std::uint8_t quality, Rgb background) const;
};

// The part of a raster a frame is cut from: inside the raster, at least one pixel each way.
struct PixelRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The pixels of `rect` as an 8-bit RGBA PNG with straight alpha, like to_png of a raster cut to
// it, written for speed rather than size: one filter (up) and zlib's fastest level over bands of
// rows compressed on up to four threads at once (joined before it returns). Several times faster
// than to_png; the file is larger (about as large for text on flat colour, 1.3x for photographs,
// up to 2x for smooth gradients), the decoded pixels the same. For frames drawn to be shown, not
// kept. Any thread. Throws AppError::Config "PNG encode failed: ..." for a rect outside the
// raster or a failed compression.
std::string fast_png(const Raster& raster, PixelRect rect);

// The first frame of a BMP, GIF, ICO, JPEG, PNG, TIFF or WebP file (the format sniffed from the
// content), flattened onto `background`: the result is opaque. Throws AppError::Config
// "image decode failed: ..." for anything else, and for images beyond image_tool's decode limits.
Raster raster_from_image_bytes(std::span<const std::uint8_t> bytes, Rgb background);
// What raster_from_image_bytes refuses before it decodes a pixel (the file's size, its header,
// the decode limits, the format), with the same errors; a file that passes may still fail to
// decode. Cheap: reads the header only.
void check_image_bytes(std::span<const std::uint8_t> bytes);

// The raster scaled (triangle filter) to cover target_width x target_height and cut to it,
// centred, like CSS object-fit: cover. Never fails: a raster with too few bytes stands as opaque
// black; a side left short by rounding stays transparent.
Raster cover_raster(Raster raster, std::uint32_t target_width, std::uint32_t target_height);

// `source` drawn over `destination` in place (premultiplied source-over). Rasters of different
// sizes leave the destination unchanged.
void composite_over(Raster& destination, const Raster& source);

}  // namespace zorv::board_render
