/*
 * Does the pixel work between decoding and encoding: a decoded picture becomes 8-bit RGBA, may be
 * shrunk by averaging, and may get a line of text near its bottom right corner. The conversion has
 * to come first, because scaling and drawing address pixels as four bytes each, in rows without
 * padding. Scaling builds a new image, while the text is painted in place and takes its size from
 * the width it finds, so it belongs after scaling. Nothing is kept between calls.
 */
#include "delivery/internal/raster.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/text.hpp"
#include "platform/image_tool.hpp"

namespace zorv::delivery::internal {

namespace {

using Glyph = std::array<std::uint8_t, 7>;

// Each of these two shapes serves two code points: the sign itself and the circled capital letter.
constexpr Glyph kCopyright = {14, 17, 22, 20, 22, 17, 14};
constexpr Glyph kRegistered = {14, 17, 26, 26, 20, 18, 14};

// Rows 0 to 6 from the top; bit 4 is the leftmost of the five columns.
std::optional<Glyph> glyph_for(char32_t c) {
  // The table holds capitals only, so a to z are folded here; accented letters are not folded and
  // get no glyph.
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  switch (c) {
    case U'-': return Glyph{0, 0, 0, 31, 0, 0, 0};
    case U'.': return Glyph{0, 0, 0, 0, 0, 12, 12};
    // Read as bits, 1 lights the rightmost column and 16 the leftmost, so the stroke climbs from
    // bottom left to top right.
    case U'/': return Glyph{1, 1, 2, 4, 8, 16, 16};
    case U'0': return Glyph{14, 17, 19, 21, 25, 17, 14};
    case U'1': return Glyph{4, 12, 4, 4, 4, 4, 14};
    case U'2': return Glyph{14, 17, 1, 2, 4, 8, 31};
    case U'3': return Glyph{31, 2, 4, 2, 1, 17, 14};
    case U'4': return Glyph{2, 6, 10, 18, 31, 2, 2};
    case U'5': return Glyph{31, 16, 30, 1, 1, 17, 14};
    case U'6': return Glyph{6, 8, 16, 30, 17, 17, 14};
    case U'7': return Glyph{31, 1, 2, 4, 8, 8, 8};
    case U'8': return Glyph{14, 17, 17, 14, 17, 17, 14};
    case U'9': return Glyph{14, 17, 17, 15, 1, 2, 12};
    case U'A': return Glyph{14, 17, 17, 31, 17, 17, 17};
    case U'B': return Glyph{30, 17, 17, 30, 17, 17, 30};
    case U'C': return Glyph{14, 17, 16, 16, 16, 17, 14};
    case U'D': return Glyph{28, 18, 17, 17, 17, 18, 28};
    case U'E': return Glyph{31, 16, 16, 30, 16, 16, 31};
    case U'F': return Glyph{31, 16, 16, 30, 16, 16, 16};
    case U'G': return Glyph{14, 17, 16, 23, 17, 17, 15};
    case U'H': return Glyph{17, 17, 17, 31, 17, 17, 17};
    case U'I': return Glyph{14, 4, 4, 4, 4, 4, 14};
    case U'J': return Glyph{7, 2, 2, 2, 2, 18, 12};
    case U'K': return Glyph{17, 18, 20, 24, 20, 18, 17};
    case U'L': return Glyph{16, 16, 16, 16, 16, 16, 31};
    case U'M': return Glyph{17, 27, 21, 21, 17, 17, 17};
    case U'N': return Glyph{17, 17, 25, 21, 19, 17, 17};
    case U'O': return Glyph{14, 17, 17, 17, 17, 17, 14};
    case U'P': return Glyph{30, 17, 17, 30, 16, 16, 16};
    case U'Q': return Glyph{14, 17, 17, 17, 21, 18, 13};
    case U'R': return Glyph{30, 17, 17, 30, 20, 18, 17};
    case U'S': return Glyph{15, 16, 16, 14, 1, 1, 30};
    case U'T': return Glyph{31, 4, 4, 4, 4, 4, 4};
    case U'U': return Glyph{17, 17, 17, 17, 17, 17, 14};
    case U'V': return Glyph{17, 17, 17, 17, 17, 10, 4};
    case U'W': return Glyph{17, 17, 17, 21, 21, 21, 10};
    case U'X': return Glyph{17, 17, 10, 4, 10, 17, 17};
    case U'Y': return Glyph{17, 17, 10, 4, 4, 4, 4};
    case U'Z': return Glyph{31, 1, 2, 4, 8, 16, 31};
    case U'_': return Glyph{0, 0, 0, 0, 0, 0, 31};
    case U'\u00A9': return kCopyright;
    case U'\u00AE': return kRegistered;
    case U'\u00B0': return Glyph{14, 10, 14, 0, 0, 0, 0};
    case U'\u2022': return Glyph{0, 0, 4, 14, 4, 0, 0};
    case U'\u2117': return Glyph{14, 17, 26, 26, 16, 17, 14};
    case U'\u2120': return Glyph{15, 16, 14, 1, 30, 0, 31};
    case U'\u2122': return Glyph{29, 21, 21, 0, 31, 10, 17};
    case U'\u24B8': return kCopyright;
    case U'\u24C7': return kRegistered;
    default: return std::nullopt;
  }
}

// Scales 0..65535 to 0..255, rounding to nearest by adding half the divisor: 128 gives 0, 129
// gives 1 and 65535 gives 255. The largest intermediate, 16,744,192, fits 32 bits.
std::uint8_t narrow16(std::uint16_t v) { return static_cast<std::uint8_t>((std::uint32_t{v} * 255 + 32767) / 65535); }

}  // namespace

// Takes over the picture's buffer where it can: four 8-bit bands are moved as they are, three are
// widened in place, and other layouts are converted into a new buffer.
Rgba to_rgba8(image_tool::Picture&& picture) {
  Rgba out;
  out.width = picture.width;
  out.height = picture.height;
  const std::size_t count = std::size_t{picture.width} * picture.height;
  const std::size_t bands = picture.bands;
  if (picture.depth == image_tool::SampleDepth::U8 && bands == 4) {
    out.pixels = std::move(picture.samples);
    return out;
  }
  if (picture.depth == image_tool::SampleDepth::U8 && bands == 3) {
    // In place, from the back, into the room the decoder left for the fourth band.
    auto& s = picture.samples;
    s.resize(count * 4);
    // Pixel i is written at 4i, at or beyond its source at 3i, so going backwards never overwrites
    // a pixel still to be read. Going forwards, pixel 0's alpha would destroy pixel 1's red.
    for (std::size_t i = count; i-- > 0;) {
      // All three are read before any write, since the ranges overlap: pixel 1 reads bytes 3 to 5
      // and writes 4 to 7.
      const std::uint8_t r = s[i * 3], g = s[i * 3 + 1], b = s[i * 3 + 2];
      s[i * 4] = r;
      s[i * 4 + 1] = g;
      s[i * 4 + 2] = b;
      s[i * 4 + 3] = 255;
    }
    out.pixels = std::move(s);
    return out;
  }
  out.pixels.resize(count * 4);
  const bool wide = picture.depth == image_tool::SampleDepth::U16;
  auto sample = [&](std::size_t i, std::size_t band) -> std::uint8_t {
    const std::size_t at = i * bands + band;
    if (!wide) return picture.samples[at];
    std::uint16_t v;
    // The index counts samples, hence the doubling for bytes. The copy avoids reading a 16-bit
    // value through a byte pointer that may not be aligned for it.
    std::memcpy(&v, picture.samples.data() + at * 2, 2);
    return narrow16(v);
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* p = out.pixels.data() + i * 4;
    // One or two bands mean grey, repeated into red, green and blue; a second band is alpha.
    // Without alpha the pixel becomes opaque.
    if (bands <= 2) {
      p[0] = p[1] = p[2] = sample(i, 0);
      p[3] = bands == 2 ? sample(i, 1) : 255;
    } else {
      p[0] = sample(i, 0);
      p[1] = sample(i, 1);
      p[2] = sample(i, 2);
      p[3] = bands == 4 ? sample(i, 3) : 255;
    }
  }
  return out;
}

// Shrinks to fit a square of max_px and never enlarges; 0 means no limit. For 6000 x 4000 and 2000
// the factor is 1/3, giving 2000 x 1333.
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_px) {
  if (max_px == 0 || std::max(width, height) <= max_px) return {width, height};
  const double factor = std::min(static_cast<double>(max_px) / width, static_cast<double>(max_px) / height);
  auto side = [factor](std::uint32_t v) {
    const double scaled = std::round(static_cast<double>(v) * factor);
    // A very thin image would otherwise round to a side of 0: 10000 x 2 fitted to 1000 gives 1000
    // x 1.
    return static_cast<std::uint32_t>(std::max(1.0, scaled));
  };
  return {side(width), side(height)};
}

// Assigns each source pixel to exactly one output pixel and averages every channel separately.
// Neither target side may exceed the source's, or some output pixels receive no source and come
// out as zeros.
Rgba area_average(const Rgba& src, std::uint32_t width, std::uint32_t height) {
  Rgba out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  // The output column of every source column, and how many source columns each output takes.
  std::vector<std::uint32_t> column_of(src.width);
  std::vector<std::uint32_t> columns(width, 0);
  for (std::uint32_t x = 0; x < src.width; ++x) {
    // Going from 5 columns to 2, the sources map to 0, 0, 0, 1, 1, so the outputs average 3 and 2
    // columns. The 64-bit product cannot wrap.
    column_of[x] = static_cast<std::uint32_t>(std::uint64_t{x} * width / src.width);
    ++columns[column_of[x]];
  }
  std::vector<std::uint64_t> sums(std::size_t{width} * 4);
  std::uint32_t y = 0;
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    std::uint32_t rows = 0;
    // y carries on from the previous output row; the mapping never decreases, so one pass reads
    // each source row once.
    for (; y < src.height && std::uint64_t{y} * height / src.height == oy; ++y, ++rows) {
      const std::uint8_t* row = src.pixels.data() + std::size_t{y} * src.width * 4;
      for (std::uint32_t x = 0; x < src.width; ++x) {
        std::uint64_t* acc = sums.data() + std::size_t{column_of[x]} * 4;
        acc[0] += row[x * 4];
        acc[1] += row[x * 4 + 1];
        acc[2] += row[x * 4 + 2];
        acc[3] += row[x * 4 + 3];
      }
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{oy} * width * 4;
    for (std::uint32_t ox = 0; ox < width; ++ox) {
      const std::uint64_t n = std::uint64_t{columns[ox]} * rows;
      for (int c = 0; c < 4; ++c) {
        // Adding n / 2 rounds to nearest: a sum of 10 over 4 pixels gives 3. The test on n
        // prevents a division by zero.
        dst[ox * 4 + c] = n ? static_cast<std::uint8_t>((sums[std::size_t{ox} * 4 + c] + n / 2) / n) : 0;
      }
    }
  }
  return out;
}

// Image pixels per glyph dot: 1920 wide gives 6, and from 3840 on it stays at 12. Below 320 the
// division would give 0 and nothing would be drawn.
std::uint32_t watermark_scale(std::uint32_t width) { return width < 320 ? 1 : std::min<std::uint32_t>(width / 320, 12); }

void draw_watermark(Rgba& image, std::string_view text) {
  std::vector<char32_t> chars;
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(text::next_code_point(text, pos));
  const std::uint64_t w = image.width;
  const std::uint64_t h = image.height;
  const std::uint64_t s = watermark_scale(image.width);
  const std::uint64_t n = chars.size();
  // A cell is five glyph columns plus one gap, and 8 * s is the right margin. At width 1920 (s =
  // 6), ten characters need 408 pixels and start at x = 1512. Text wider than the image starts at
  // 0 and is cut off on the right.
  const std::uint64_t block = 6 * s * n + 8 * s;
  const std::uint64_t x0 = w > block ? w - block : 0;
  // The glyph's 7 rows plus a bottom margin of 8, in units of s.
  const std::uint64_t y0 = h > 15 * s ? h - 15 * s : 0;
  auto pixel = [&](std::uint64_t x, std::uint64_t y) { return image.pixels.data() + (y * w + x) * 4; };
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t cell_x = x0 + 6 * s * i;
    if (cell_x >= w) break;  // every later cell lies further right
    const auto glyph = glyph_for(chars[i]);
    // A space or unknown character leaves its cell blank; later ones keep their place, as cell_x
    // depends on i alone.
    if (!glyph) continue;
    for (std::uint64_t r = 0; r < 7; ++r) {
      for (std::uint64_t c = 0; c < 5; ++c) {
        if (!(((*glyph)[r] >> (4 - c)) & 1)) continue;
        for (std::uint64_t dy = 0; dy < s; ++dy) {
          for (std::uint64_t dx = 0; dx < s; ++dx) {
            const std::uint64_t x = cell_x + s * c + dx;
            const std::uint64_t y = y0 + s * r + dy;
            // The shadow falls one pixel right and down at every scale, darkening 200 to 90. That
            // neighbour is visited later, so where it belongs to the glyph itself the light colour
            // still lands on top. The bounds test also stops x from running into the next row.
            if (x + 1 < w && y + 1 < h) {
              std::uint8_t* p = pixel(x + 1, y + 1);
              for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::uint32_t{p[k]} * 115 / 255);
            }
            if (x < w && y < h) {
              std::uint8_t* p = pixel(x, y);
              // Blends in white at 230/255 (58650 is 230 * 255): 0 becomes 230 and 255 stays 255.
              // Alpha is left alone.
              for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((25 * std::uint32_t{p[k]} + 58650) / 255);
            }
          }
        }
      }
    }
  }
}

}  // namespace zorv::delivery::internal
