/*
 * Decodes image bytes into rasters, fits and layers them, and encodes them as PNG or JPEG.
 * Encoding and layering take colour channels as premultiplied by alpha. Loading flattens
 * straight-alpha pixels onto a background, and at alpha 255 both forms are equal, so a loaded
 * raster can go straight into the other operations. Input is checked by byte count, header and
 * format before the decoder runs. The encoders work on copies of the pixels and turn codec
 * failures into AppError once the C library has been left.
 */
#include "board_render/raster.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "core/error.hpp"
#include "core/image_header.hpp"
#include "platform/image_tool.hpp"

namespace zorv::board_render {

namespace {

std::uint8_t clamp_byte(std::uint32_t v) { return static_cast<std::uint8_t>(v > 255 ? 255 : v); }

// (n + 127) / 255 rounds n / 255 half away from zero: with an odd divisor no quotient of
// integers ends in exactly one half.
std::uint32_t div255(std::uint32_t n) { return (n + 127) / 255; }

bool sizes_hold(const Raster& r) {
  // The cast comes first so that the product is formed in size_t: 40000x40000x4 does not fit in 32
  // bits.
  return r.pixels.size() == static_cast<std::size_t>(r.width) * r.height * 4;
}

// libpng and libjpeg report errors by calling back and never returning: the callbacks below
// long-jump out of the one function per codec that holds no C++ object with a destructor.
struct PngSink {
  // Borrowed from to_png, which throws on failure and so drops any partly written PNG.
  std::string* out;
  // A fixed array rather than a string, so the sink owns nothing that a jump could leave behind;
  // longer messages are cut.
  char error[256];
};

void png_sink_write(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out->append(reinterpret_cast<const char*>(data), size);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

// Nothing to flush: the output goes to a string in memory.
void png_sink_flush(png_structp) {}

[[noreturn]] void png_sink_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message ? message : "unknown libpng error");
  png_longjmp(png, 1);
}

void png_sink_warning(png_structp, png_const_charp) {}

bool write_png(PngSink* sink, png_bytep* rows, std::uint32_t width, std::uint32_t height) {
  // The sink is passed twice, here as the error pointer and in png_set_write_fn as the io pointer,
  // because each callback fetches it through its own getter.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, png_sink_error, png_sink_warning);
  if (!png) {
    std::snprintf(sink->error, sizeof sink->error, "%s", "cannot create the encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink->error, sizeof sink->error, "%s", "cannot create the encoder");
    return false;
  }
  // Codec errors after this point land here. png and info are set before setjmp and not changed
  // between it and a jump, so their values still hold for the cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_sink_write, png_sink_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Allows all row filters, leaving libpng to choose among them row by row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct JpegErrors {
  // Must stay the first member: jpeg_fail gets a pointer to this manager from libjpeg and casts it
  // to the whole JpegErrors.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  // JMSG_LENGTH_MAX is the buffer size libjpeg's format_message expects.
  char error[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->error);
  std::longjmp(errors->jump, 1);
}

// Replaces the default handler, which would print warnings to stderr.
void jpeg_quiet(j_common_ptr, int) {}

// The encoded bytes land in a buffer libjpeg allocates (malloc); the caller frees it.
bool write_jpeg(JpegErrors* errors, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int quality,
                unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct cinfo;
  // The error manager must be in place before jpeg_create_compress, which can already report an
  // error. jpeg_std_error fills in every handler, so the two own ones are set after it.
  cinfo.err = jpeg_std_error(&errors->mgr);
  errors->mgr.error_exit = jpeg_fail;
  errors->mgr.emit_message = jpeg_quiet;
  if (setjmp(errors->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; they also reset the quality, so
  // jpeg_set_quality follows.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    // The cast only satisfies libjpeg's non-const row type; the compressor reads the row and does
    // not write to it.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

[[noreturn]] void decode_failed(std::string_view why) {
  throw AppError::config("image decode failed: " + std::string(why));
}

}  // namespace

std::string Raster::to_png() const {
  if (width == 0 || height == 0 || !sizes_hold(*this)) {
    throw AppError::config("PNG encode failed: the raster holds " + std::to_string(pixels.size()) + " bytes for " +
                           std::to_string(width) + "x" + std::to_string(height));
  }
  // A copy, since PNG stores straight alpha and this const raster must keep its premultiplied
  // pixels.
  std::vector<std::uint8_t> straight(pixels);
  for (std::size_t i = 0; i < straight.size(); i += 4) {
    const std::uint32_t a = straight[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      // Divides the alpha back out, with a / 2 added for rounding: channel 64 at alpha 128 gives
      // (16320 + 64) / 128 = 128. A channel above its alpha would pass 255, hence the clamp; alpha
      // 0 has no colour to recover and would divide by zero.
      straight[i + c] = a == 0 ? 0 : clamp_byte((straight[i + c] * 255u + a / 2) / a);
    }
  }
  std::vector<png_bytep> rows(height);
  // The rows point into straight, which must stay alive and unresized until write_png returns.
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = straight.data() + static_cast<std::size_t>(y) * width * 4;
  std::string out;
  PngSink sink{&out, {}};
  if (!write_png(&sink, rows.data(), width, height)) throw AppError::config(std::string("PNG encode failed: ") + sink.error);
  return out;
}

std::string Raster::to_jpeg(std::uint8_t quality, Rgb background) const {
  if (width == 0 || height == 0 || !sizes_hold(*this)) {
    throw AppError::config("JPEG encode failed: the raster holds " + std::to_string(pixels.size()) + " bytes for " +
                           std::to_string(width) + "x" + std::to_string(height));
  }
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    throw AppError::config("JPEG encode failed: " + std::to_string(width) + "x" + std::to_string(height) +
                           " exceeds the format's size");
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0, o = 0; i < pixels.size(); i += 4, o += 3) {
    const std::uint32_t a = pixels[i + 3];
    for (int c = 0; c < 3; ++c) {
      // JPEG has no alpha, so each pixel is laid over the background. The channel is already
      // multiplied by alpha and only the background is weighted: 64 at alpha 128 over 255 gives 64
      // + 127 = 191.
      rgb[o + c] = a == 0 ? background[c] : clamp_byte(div255(pixels[i + c] * 255u + (255 - a) * background[c]));
    }
  }
  JpegErrors errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Quality is held to 1 to 100, so 0 counts as 1.
  const bool ok = write_jpeg(&errors, rgb.data(), width, height, quality == 0 ? 1 : std::min<int>(quality, 100),
                             &buffer, &size);
  std::string out;
  if (ok && buffer) out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!ok) throw AppError::config(std::string("JPEG encode failed: ") + errors.error);
  return out;
}

namespace {

image_tool::Loader checked_loader(std::span<const std::uint8_t> bytes) {
  // The cheap checks run first, and the size limits are applied to the header's dimensions before
  // any pixels are decoded.
  if (bytes.size() > image_tool::kMaxImageFileBytes) {
    decode_failed("the file is " + std::to_string(bytes.size()) + " bytes, more than " +
                  std::to_string(image_tool::kMaxImageFileBytes) + " are not read");
  }
  const auto header = image_header::read_image_header(std::as_bytes(bytes));
  if (!header) decode_failed("unrecognised or damaged image header");
  if (auto refusal = image_tool::decode_limits_refusal(header->width, header->height)) decode_failed(*refusal);
  const auto loader = image_tool::loader_for_format(header->format);
  if (!loader) decode_failed(std::string(image_header::format_name(header->format)) + " is not supported");
  return *loader;
}

}  // namespace

// Throws for the same reasons as the start of raster_from_image_bytes but decodes nothing, so
// bytes that pass can still fail to decode.
void check_image_bytes(std::span<const std::uint8_t> bytes) { (void)checked_loader(bytes); }

Raster raster_from_image_bytes(std::span<const std::uint8_t> bytes, Rgb background) {
  const image_tool::Loader loader = checked_loader(bytes);
  auto decoded = image_tool::decode_rgba(bytes, loader);
  if (!decoded) decode_failed(decoded.error());
  // A decoder may still pick a frame larger than the header said (an icon's entries disagree).
  if (image_tool::decode_limits_refusal(decoded->width, decoded->height)) {
    decode_failed("the decoded image is larger than its header");
  }
  Raster r{std::move(decoded->pixels), decoded->width, decoded->height};
  for (std::size_t i = 0; i < r.pixels.size(); i += 4) {
    const std::uint32_t a = r.pixels[i + 3];
    if (a == 255) continue;
    // Decoded channels are straight, so here the colour is weighted by alpha too, unlike in
    // to_jpeg: 200 at alpha 128 over 255 gives 57985, which div255 rounds to 227.
    for (int c = 0; c < 3; ++c) r.pixels[i + c] = clamp_byte(div255(background[c] * (255 - a) + r.pixels[i + c] * a));
    r.pixels[i + 3] = 255;
  }
  return r;
}

Raster cover_raster(Raster raster, std::uint32_t target_width, std::uint32_t target_height) {
  const std::uint32_t tw = std::max<std::uint32_t>(target_width, 1);
  const std::uint32_t th = std::max<std::uint32_t>(target_height, 1);
  if (raster.width == tw && raster.height == th && sizes_hold(raster)) return raster;
  if (raster.pixels.size() < static_cast<std::size_t>(raster.width) * raster.height * 4 || raster.width == 0 ||
      raster.height == 0) {
    // A raster with a zero side or too few bytes is replaced by opaque black of its stated size,
    // each side at least 1, so the divisions and reads below hold.
    raster.width = std::max<std::uint32_t>(raster.width, 1);
    raster.height = std::max<std::uint32_t>(raster.height, 1);
    raster.pixels.assign(static_cast<std::size_t>(raster.width) * raster.height * 4, 0);
    for (std::size_t i = 3; i < raster.pixels.size(); i += 4) raster.pixels[i] = 255;
  } else {
    // Surplus bytes are cut off, so the buffer matches the stated size exactly.
    raster.pixels.resize(static_cast<std::size_t>(raster.width) * raster.height * 4);
  }
  const float sw = static_cast<float>(raster.width);
  const float sh = static_cast<float>(raster.height);
  // The larger ratio makes the image cover the target on both axes: 400x200 into 100x100 takes
  // 0.5, not 0.25, and becomes 200x100.
  const float factor = std::max(static_cast<float>(tw) / sw, static_cast<float>(th) / sh);
  auto side = [](float v) {
    const float r = std::round(v);
    // Written as a negation so that NaN also gives 1. The upper test comes before the cast because
    // converting a float beyond the uint32 range is undefined.
    if (!(r >= 1.0f)) return std::uint32_t{1};
    return r >= 4294967295.0f ? std::uint32_t{4294967295u} : static_cast<std::uint32_t>(r);
  };
  const std::uint32_t rw = side(sw * factor);
  const std::uint32_t rh = side(sh * factor);
  image_tool::RgbaPixels resized;
  if (rw == raster.width && rh == raster.height) {
    // The size is already right, so the pixels are moved without resampling and only the crop
    // remains.
    resized = {std::move(raster.pixels), raster.width, raster.height};
  } else {
    auto r = image_tool::resize_rgba(raster.pixels, raster.width, raster.height, rw, rh,
                                     image_tool::ResizeKernel::Triangle);
    // The operation never fails by contract: without a resize the result stays transparent.
    if (!r) return Raster{std::vector<std::uint8_t>(static_cast<std::size_t>(tw) * th * 4, 0), tw, th};
    resized = std::move(*r);
  }
  // Centres the crop: 200 wide for a target of 100 starts at 50. If float rounding leaves a side
  // short of the target, the offset is 0 and the uncovered edge stays transparent.
  const std::uint32_t x0 = resized.width >= tw ? (resized.width - tw) / 2 : 0;
  const std::uint32_t y0 = resized.height >= th ? (resized.height - th) / 2 : 0;
  const std::uint32_t cw = std::min(tw, resized.width - x0);
  const std::uint32_t ch = std::min(th, resized.height - y0);
  Raster out{std::vector<std::uint8_t>(static_cast<std::size_t>(tw) * th * 4, 0), tw, th};
  for (std::uint32_t y = 0; y < ch; ++y) {
    const std::uint8_t* from = resized.pixels.data() + ((static_cast<std::size_t>(y0) + y) * resized.width + x0) * 4;
    std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * tw * 4, from, static_cast<std::size_t>(cw) * 4);
  }
  return out;
}

void composite_over(Raster& destination, const Raster& source) {
  // Sizes must match; otherwise the destination is left unchanged.
  if (destination.width != source.width || destination.height != source.height) return;
  // Takes the shorter buffer, so a raster holding fewer bytes than its size states is not read or
  // written past its end.
  const std::size_t n = std::min(destination.pixels.size() / 4, source.pixels.size() / 4);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* d = destination.pixels.data() + i * 4;
    const std::uint8_t* s = source.pixels.data() + i * 4;
    const std::uint32_t a = s[3];
    if (a == 0) continue;
    if (a == 255) {
      std::memcpy(d, s, 4);
      continue;
    }
    // Premultiplied source-over, the same formula for colour and alpha: 100 under 64 at alpha 128
    // gives (12700 + 16320) / 255, rounded to 114. An opaque destination stays opaque, as 127 +
    // 128 is 255.
    for (int c = 0; c < 4; ++c) d[c] = clamp_byte(div255(d[c] * (255 - a) + s[c] * 255u));
  }
}

}  // namespace zorv::board_render
