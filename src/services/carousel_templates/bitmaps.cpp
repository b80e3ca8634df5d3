/*
 * Decides whether bytes are an acceptable PNG or JPEG, decodes them and converts the result to
 * plain RGBA. bitmap_info picks a header reader by signature and judges the size it reports;
 * decode_bitmap runs that check first and only then asks image_tool for pixels. Project files and
 * base64 data in an SVG image element are two ways in that both end in decode_bitmap. The last
 * functions work on decoded pictures, sharing sample8 so that 16-bit samples are rounded the same
 * way in both. No state is kept between calls.
 */
#include "carousel_templates/bitmaps.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "carousel_templates/pack_store.hpp"
#include "core/hash.hpp"

namespace zorv::carousel_templates {

namespace bitmaps_impl {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Each byte is widened to unsigned 32 bits before the shift, since a high byte shifted by 24 as a
// signed int could overflow. The bytes 00 00 04 38 give 1080.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

bool is_png(std::span<const std::uint8_t> b) {
  return b.size() >= 8 && std::memcmp(b.data(), kPngSignature, 8) == 0;
}
// Requires a third byte, the 0xFF that opens the first marker after SOI. jpeg_size can therefore
// start at index 2.
bool is_jpeg(std::span<const std::uint8_t> b) {
  return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
}

// The first chunk of a PNG must be its 13-byte IHDR; width and height open it. A zero side is
// reported as it stands: the pixel cap judges it, not the reader.
std::expected<Size, std::string> png_size(std::span<const std::uint8_t> b) {
  // 29 bytes are the 8-byte signature, 8 bytes of chunk length and type, and the 13 bytes of IHDR
  // data. This one test covers every read below, the last of which ends at offset 24.
  if (b.size() < 8 + 8 + 13) return std::unexpected("PNG header is cut short");
  const std::uint8_t* chunk = b.data() + 8;
  if (std::memcmp(chunk + 4, "IHDR", 4) != 0) return std::unexpected("PNG does not begin with its IHDR chunk");
  if (be32(chunk) != 13) return std::unexpected("PNG IHDR chunk has a length other than 13");
  return Size{be32(chunk + 8), be32(chunk + 12)};
}

// Walks the marker segments after SOI up to the first frame header (SOF0..SOF15 other than DHT,
// JPG and DAC). Every step advances, so crafted lengths end in an error, never a loop.
std::expected<Size, std::string> jpeg_size(std::span<const std::uint8_t> b) {
  std::size_t i = 2;
  while (true) {
    if (i >= b.size()) return std::unexpected("JPEG header is cut short");
    if (b[i] != 0xFF) return std::unexpected("JPEG marker expected");
    while (i < b.size() && b[i] == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) return std::unexpected("JPEG header is cut short");
    const std::uint8_t marker = b[i++];
    // These markers stand alone, so reading a length after them would take the next marker for a
    // size.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    // Start of image, end of image and start of scan: past any of these the walk can no longer
    // count on finding the size, so it stops.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) {
      return std::unexpected("JPEG has no frame header before its image data");
    }
    if (i + 2 > b.size()) return std::unexpected("JPEG header is cut short");
    const std::uint16_t length = be16(b.data() + i);
    // The length counts its own two bytes, so anything below 2 is malformed, and 0 would leave `i`
    // on the same spot.
    if (length < 2) return std::unexpected("JPEG segment length is invalid");
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                       marker != 0xCC;
    if (frame) {
      // length(2) precision(1) height(2) width(2)
      if (length < 7 || i + 7 > b.size()) return std::unexpected("JPEG frame header is cut short");
      // `i` points at the length, and height is stored before width, so the two are swapped into
      // Size order. For 00 11 08 04 38 07 80 the height is 1080 and the width 1920.
      return Size{be16(b.data() + i + 5), be16(b.data() + i + 3)};
    }
    // Moves from the length field to the next marker: a length of 16 at index 4 leads to index 20.
    // A jump past the end is caught at the top of the loop.
    i += length;
  }
}

image_tool::Loader loader_of(BitmapFormat format) {
  return format == BitmapFormat::Png ? image_tool::Loader::Png : image_tool::Loader::Jpeg;
}

bool base64_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace bitmaps_impl

std::expected<BitmapFormat, AppError> bitmap_info(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kBitmapByteCap) return std::unexpected(invalid("Bitmap exceeds 40 MiB."));
  BitmapFormat format;
  std::expected<bitmaps_impl::Size, std::string> size;
  if (bitmaps_impl::is_png(bytes)) {
    format = BitmapFormat::Png;
    size = bitmaps_impl::png_size(bytes);
  } else if (bitmaps_impl::is_jpeg(bytes)) {
    format = BitmapFormat::Jpeg;
    size = bitmaps_impl::jpeg_size(bytes);
  } else {
    return std::unexpected(invalid("Bitmap must be PNG or JPEG."));
  }
  if (!size) return std::unexpected(invalid(std::move(size.error())));
  // Multiplied in 64 bits, because 65536 by 65536 would wrap to 0 in 32 bits and pass the cap. The
  // cap itself is allowed: 8000 by 5000 is exactly 40,000,000. A zero side gets the same message
  // as an oversized picture.
  const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
  if (size->width == 0 || size->height == 0 || pixels > kBitmapPixelCap) {
    return std::unexpected(invalid("Bitmap exceeds 40 million pixels."));
  }
  return format;
}

std::expected<image_tool::Picture, AppError> decode_bitmap(std::span<const std::uint8_t> bytes) {
  auto format = bitmap_info(bytes);
  if (!format) return std::unexpected(std::move(format.error()));
  // Only the allocation limit: the pixel cap has been judged from the header above.
  const image_tool::DecodeLimits limits{std::numeric_limits<std::uint32_t>::max(),
                                        std::numeric_limits<std::uint64_t>::max(), kBitmapDecodeBytes};
  // The loader follows the signature found above, not a file name or a declared type. At the pixel
  // cap, four 16-bit bands take 320,000,000 bytes of samples, which is below the allocation limit.
  auto picture = image_tool::decode_picture(bytes, bitmaps_impl::loader_of(*format), limits);
  if (!picture) return std::unexpected(invalid(std::move(picture.error())));
  return std::move(*picture);
}

std::expected<image_tool::Picture, AppError> project_bitmap(const std::filesystem::path& images,
                                                           std::string_view name) {
  auto file = pack_file(images, name, kProjectImageLimit);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = read_pack_file(*file, kProjectImageLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_bitmap(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}

std::expected<std::vector<std::uint8_t>, AppError> embedded_bytes(const xml::Document& doc,
                                                                  xml::NodeId image) {
  // Any href by local name is the XLink one too, so the first by local name settles both.
  const xml::Attribute* href = nullptr;
  for (const xml::Attribute& a : doc.node(image).attributes) {
    if (a.local == "href") {
      href = &a;
      break;
    }
  }
  if (!href) return std::unexpected(invalid("Image slot has no embedded bitmap."));
  const std::string_view value = href->value;
  // Everything before the first comma is skipped unread, so the media type in a data URI has no
  // say; the signature of the decoded bytes decides the format.
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) return std::unexpected(invalid("Image slot must embed its bitmap."));
  std::string_view payload = value.substr(comma + 1);
  // Must outlive the loop, because `payload` may be made to point into it. The copy is made only
  // once a blank turns up, so data without line breaks is decoded in place.
  std::string compact;
  for (char c : payload) {
    if (bitmaps_impl::base64_blank(c)) {
      compact.reserve(payload.size());
      for (char d : payload) {
        if (!bitmaps_impl::base64_blank(d)) compact.push_back(d);
      }
      payload = compact;
      break;
    }
  }
  auto decoded = hash::base64_decode(payload);
  if (!decoded) return std::unexpected(invalid("Invalid embedded bitmap."));
  if (auto ok = bitmap_info(*decoded); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*decoded);
}

std::expected<image_tool::Picture, AppError> embedded_image(const xml::Document& doc,
                                                            xml::NodeId image) {
  auto bytes = embedded_bytes(doc, image);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto picture = decode_bitmap(*bytes);
  std::vector<std::uint8_t>().swap(*bytes);
  return picture;
}

namespace bitmaps_impl {

// `index` counts samples, not bytes. A 16-bit sample is copied out with memcpy, which needs no
// alignment, and is rounded to the nearest of 256 steps: 65535 gives 255, 128 gives 0 and 129
// gives 1.
std::uint8_t sample8(const image_tool::Picture& p, std::size_t index) {
  if (p.depth == image_tool::SampleDepth::U8) return p.samples[index];
  std::uint16_t v = 0;
  std::memcpy(&v, p.samples.data() + index * 2, 2);
  return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);
}

}  // namespace bitmaps_impl

bool image_has_transparency(const image_tool::Picture& picture) {
  // Alpha is the last band of grey-alpha and RGBA; one or three bands have none.
  if (picture.bands != 2 && picture.bands != 4) return false;
  const std::size_t bands = picture.bands;
  const std::size_t count = std::size_t{picture.width} * picture.height;
  if (picture.depth == image_tool::SampleDepth::U8) {
    const std::uint8_t* s = picture.samples.data();
    for (std::size_t i = 0, at = bands - 1; i < count; ++i, at += bands) {
      if (s[at] != 255) return true;
    }
    return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Compared after rounding, so the answer agrees with what to_rgba8 yields: a 16-bit alpha of
    // 65407 becomes 255 and counts as opaque, 65406 becomes 254 and does not.
    if (bitmaps_impl::sample8(picture, i * bands + bands - 1) != 255) return true;
  }
  return false;
}

image_tool::RgbaPixels to_rgba8(const image_tool::Picture& picture) {
  image_tool::RgbaPixels out;
  out.width = picture.width;
  out.height = picture.height;
  const std::size_t count = std::size_t{picture.width} * picture.height;
  const std::size_t bands = picture.bands;
  std::vector<std::uint8_t> narrowed;
  const std::uint8_t* s = picture.samples.data();
  // Four-band pictures leave early, since their samples already have the RGBA layout. Otherwise
  // `s` is pointed at `narrowed`, which has to live until the spreading loops are done.
  if (picture.depth == image_tool::SampleDepth::U16) {
    narrowed.resize(count * bands);
    for (std::size_t i = 0; i < narrowed.size(); ++i) narrowed[i] = bitmaps_impl::sample8(picture, i);
    if (bands == 4) {
      out.pixels = std::move(narrowed);
      return out;
    }
    s = narrowed.data();
  } else if (bands == 4) {
    out.pixels = picture.samples;
    return out;
  }
  out.pixels.resize(count * 4);
  std::uint8_t* d = out.pixels.data();
  switch (bands) {
    case 1:
      for (std::size_t i = 0; i < count; ++i, d += 4, s += 1) {
        d[0] = d[1] = d[2] = s[0];
        d[3] = 255;
      }
      break;
    case 2:
      for (std::size_t i = 0; i < count; ++i, d += 4, s += 2) {
        d[0] = d[1] = d[2] = s[0];
        d[3] = s[1];
      }
      break;
    // Reads three samples per pixel, so it relies on the picture having three bands once 1, 2 and
    // 4 are dealt with.
    default:
      for (std::size_t i = 0; i < count; ++i, d += 4, s += 3) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
      }
      break;
  }
  return out;
}

}  // namespace zorv::carousel_templates
