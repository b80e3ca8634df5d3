/*
 * Encodes rasters of premultiplied RGBA as PNG or JPEG, decodes image files into opaque rasters,
 * and scales or blends rasters. to_png and write_png share one libpng path that feeds rows into a
 * sink, while fast_png compresses bands of a rectangle on several threads and joins them into one
 * stream. The libpng and libjpeg calls sit in functions that report failure by return value, and
 * their callers own the buffers and throw. Decoding checks the file's size and header before any
 * pixels are produced. No state outlives a call.
 */
#include "board_render/raster.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "core/error.hpp"
#include "core/image_header.hpp"
#include "platform/image_tool.hpp"

namespace zorv::board_render {

namespace {

// The cap matters for pixels whose colour exceeds their alpha, which premultiplied data should not
// hold but a caller can pass.
std::uint8_t clamp_byte(std::uint32_t v) { return static_cast<std::uint8_t>(v > 255 ? 255 : v); }

// (n + 127) / 255 rounds n / 255 half away from zero: with an odd divisor no quotient of
// integers ends in exactly one half.
std::uint32_t div255(std::uint32_t n) { return (n + 127) / 255; }

// The encoders index pixels by width and height alone, so this has to hold before they run. The
// cast comes first because a 32-bit product would wrap for large sides.
bool sizes_hold(const Raster& r) {
  return r.pixels.size() == static_cast<std::size_t>(r.width) * r.height * 4;
}

// libpng and libjpeg report errors by calling back and never returning: the callbacks below
// long-jump out of the one function per codec that holds no C++ object with a destructor.
// The encoder's output gathers in `out`; with `write`, it is handed on whenever kPngPiece bytes
// have gathered, and once more at the end. What `write` throws stops the encoder and is kept in
// `failure` to be thrown again outside it.
struct PngSink {
  std::string* out;
  // Null when the whole file is to gather in `out`.
  const std::function<void(std::string_view)>* write;
  std::exception_ptr failure;
  // A fixed array, so recording a message allocates nothing just before the long jump; longer
  // messages are cut.
  char error[256];
};

// A threshold, not an exact size: it is tested after each append, so a piece can be longer by most
// of one libpng write.
constexpr std::size_t kPngPiece = std::size_t{256} << 10;

// libpng calls this for its output. A C++ exception must not travel through libpng's C frames, so
// it is turned into a flag or a stored exception here, and png_error then leaves by the long jump.
void png_sink_write(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  // The long jump out of libpng is taken outside the handlers.
  bool out_of_memory = false;
  try {
    sink->out->append(reinterpret_cast<const char*>(data), size);
    if (sink->write && sink->out->size() >= kPngPiece) {
      (*sink->write)(*sink->out);
      sink->out->clear();
    }
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (...) {
    if (sink->write) {
      sink->failure = std::current_exception();
    } else {
      // Without a callback only the append can throw, so whatever arrives here is a string that
      // could not grow.
      out_of_memory = true;
    }
  }
  if (out_of_memory) png_error(png, "out of memory");
  if (sink->failure) png_error(png, "the output could not be written");
}

// There is nothing to flush, but passing null would make libpng use its own flush, which treats
// the sink as a stdio file.
void png_sink_flush(png_structp) {}

// Copies the message into the sink, then returns to the setjmp in encode_png. It must not return
// normally: libpng does not expect to go on after an error.
[[noreturn]] void png_sink_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message ? message : "unknown libpng error");
  png_longjmp(png, 1);
}

// Replaces libpng's default, which prints warnings to stderr.
void png_sink_warning(png_structp, png_const_charp) {}

// Declared ahead because encode_png uses it too; both PNG paths therefore convert alpha
// identically.
void straight_row(const std::uint8_t* from, std::uint32_t width, std::uint8_t* to);

// The raster's rows go to the encoder one at a time, each turned to straight alpha in `row`
// (width x 4 bytes) when it holds a pixel that is not opaque, so no second copy of the picture
// is made.
bool encode_png(PngSink* sink, const Raster& raster, std::uint8_t* row) {
  const std::uint32_t width = raster.width;
  const std::uint32_t height = raster.height;
  // The sink is registered twice: here as the error pointer and below as the output pointer, which
  // is how each callback finds it.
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
  // A libpng error in the calls below resumes here with a nonzero value. `png` and `info` are set
  // before this point and not changed until the jump can no longer happen, so they are still valid
  // to destroy.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_sink_write, png_sink_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Lets libpng choose a filter for each row, which costs time for a smaller file; fast_png uses a
  // single filter instead.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* from = raster.pixels.data() + static_cast<std::size_t>(y) * width * 4;
    bool opaque = true;
    // Starts at 3 and steps by 4, so it visits alpha bytes only.
    for (std::size_t i = 3; i < static_cast<std::size_t>(width) * 4; i += 4) {
      if (from[i] != 255) {
        opaque = false;
        break;
      }
    }
    if (opaque) {
      // At alpha 255 premultiplied and straight colours are equal, so the row goes out without a
      // copy.
      png_write_row(png, from);
    } else {
      straight_row(from, width, row);
      png_write_row(png, row);
    }
  }
  png_write_end(png, nullptr);
  // Output since the last full piece is still in sink->out; handing it on is left to the caller.
  png_destroy_write_struct(&png, &info);
  return true;
}

struct JpegErrors {
  // Must stay the first member: libjpeg holds a pointer to it, and jpeg_fail casts that pointer
  // back to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char error[JMSG_LENGTH_MAX];
};

// Stands in for libjpeg's default handler, which would end the process. The message is formatted
// before the jump, while cinfo is still intact.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->error);
  std::longjmp(errors->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// The encoded bytes land in a buffer libjpeg allocates (malloc); the caller frees it.
bool write_jpeg(JpegErrors* errors, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height, int quality,
                unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct cinfo;
  // The error manager has to be in place, and the jump target set, before jpeg_create_compress,
  // which can already report an error.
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
  // The defaults depend on the colour space set above and reset the quantisation tables, so they
  // come after the one and before the quality.
  jpeg_set_defaults(&cinfo);
  // TRUE keeps the table entries within the 8 bits of baseline JPEG, even at low quality.
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's interface takes a non-const row but only reads it; next_scanline moves on with
    // each row written.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// The fast encoder. Each band of rows is its own raw deflate stream ended by a sync flush (the
// last by the end of the stream): streams so ended join into one valid zlib stream, whose
// checksum is the bands' Adler-32 values combined.
constexpr int kFastLevel = 1;
constexpr std::size_t kBandBytes = std::size_t{1} << 20;  // raw bytes a band holds at least
constexpr std::size_t kMaxBands = 4;

struct Band {
  std::uint32_t first = 0, end = 0;  // rows [first, end) of the rect
  std::vector<std::uint8_t> out;
  // Bytes before compression, filter bytes included; adler32_combine needs this length to join the
  // checksums.
  std::size_t raw = 0;
  // 1 is the Adler-32 value of no data.
  uLong adler = 1;
  // Points to a string literal, so reporting a failure needs no memory.
  const char* error = nullptr;
};

// One row of premultiplied pixels written with straight alpha, as to_png converts them.
void straight_row(const std::uint8_t* from, std::uint32_t width, std::uint8_t* to) {
  std::memcpy(to, from, static_cast<std::size_t>(width) * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * 4; i += 4) {
    const std::uint32_t a = to[i + 3];
    if (a == 255) continue;
    // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128. Alpha 0
    // would divide by zero and has no colour to recover, so it becomes 0.
    for (int c = 0; c < 3; ++c) to[i + c] = a == 0 ? 0 : clamp_byte((to[i + c] * 255u + a / 2) / a);
  }
}

// Never throws: the band's error says what failed.
void deflate_band(const Raster& raster, PixelRect rect, bool last, Band& band) noexcept {
  z_stream z{};
  // Negative window bits ask for raw deflate, without the zlib header and checksum. Those must
  // appear once in the joined stream, so the first band writes the header and fast_png appends the
  // checksum.
  if (deflateInit2(&z, kFastLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    band.error = "cannot start the compressor";
    return;
  }
  try {
    const std::size_t row_bytes = static_cast<std::size_t>(rect.width) * 4;
    const std::size_t stride = static_cast<std::size_t>(raster.width) * 4;
    auto source_row = [&](std::uint32_t r) {
      return raster.pixels.data() + (static_cast<std::size_t>(rect.y) + r) * stride + static_cast<std::size_t>(rect.x) * 4;
    };
    std::vector<std::uint8_t> previous(row_bytes, 0), current(row_bytes), filtered(row_bytes + 1);
    // The up filter needs the row above. A later band reads it from the raster, not from its
    // neighbour, so bands can run in any order; the first band keeps zeros, as PNG defines for the
    // row above the picture.
    if (band.first > 0) straight_row(source_row(band.first - 1), rect.width, previous.data());
    band.raw = (row_bytes + 1) * (band.end - band.first);
    // The first band opens the zlib stream: its header for a 32 KiB window at the fastest level.
    const std::size_t lead = band.first == 0 ? 2 : 0;
    // A starting size that normally holds everything, with a little room for the flush; pump
    // enlarges it when it does not.
    band.out.resize(lead + deflateBound(&z, band.raw) + 16);
    if (lead) {
      band.out[0] = 0x78;
      band.out[1] = 0x01;
    }
    z.next_out = band.out.data() + lead;
    z.avail_out = static_cast<uInt>(band.out.size() - lead);
    filtered[0] = 2;  // up
    // Runs deflate until it leaves output space unused, the sign that nothing is pending. A full
    // buffer is doubled, and next_out is set again because the resize may move the data. Only
    // Z_STREAM_ERROR counts as failure: Z_BUF_ERROR just means a call had nothing left to do.
    auto pump = [&](int flush) {
      for (;;) {
        if (deflate(&z, flush) == Z_STREAM_ERROR) return false;
        if (z.avail_out != 0) return true;
        const std::size_t used = band.out.size();
        band.out.resize(used * 2);
        z.next_out = band.out.data() + used;
        z.avail_out = static_cast<uInt>(band.out.size() - used);
      }
    };
    bool ok = true;
    for (std::uint32_t r = band.first; ok && r < band.end; ++r) {
      straight_row(source_row(r), rect.width, current.data());
      // The difference wraps modulo 256, as PNG expects: 10 under 20 is stored as 246, and the
      // reader's addition wraps back to 10.
      for (std::size_t i = 0; i < row_bytes; ++i) filtered[i + 1] = static_cast<std::uint8_t>(current[i] - previous[i]);
      // The checksum covers what a reader gets after inflating, so it includes the filter byte of
      // the row.
      band.adler = adler32_z(band.adler, filtered.data(), filtered.size());
      z.next_in = filtered.data();
      z.avail_in = static_cast<uInt>(filtered.size());
      ok = pump(Z_NO_FLUSH);
      // The unfiltered row becomes the row above for the next pass, without a copy.
      previous.swap(current);
    }
    // A sync flush ends on a byte boundary without marking the final block, so the next band's
    // bytes can follow directly. Only the last band may finish the stream, or a reader would stop
    // early.
    if (ok) ok = pump(last ? Z_FINISH : Z_SYNC_FLUSH);
    if (!ok) band.error = "the compressor failed";
    // Cuts the unused tail; the two header bytes of the first band stay counted.
    band.out.resize(band.out.size() - z.avail_out);
  } catch (...) {
    // Allocation is what can throw here. The exception has to stop in this function, because
    // leaving a noexcept function ends the program.
    band.error = "out of memory";
  }
  deflateEnd(&z);
}

// PNG stores its integers with the most significant byte first.
void put_be32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

// A chunk of `type` holding `data`, split into several of that type when longer than a chunk may be.
void put_chunks(std::string& out, const char* type, const std::uint8_t* data, std::size_t size) {
  // PNG allows at most 2^31 - 1 bytes in a chunk, and 2^30 stays below that.
  constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
  // The test comes last so that an empty chunk, as IEND is, still gets written once.
  do {
    const std::size_t n = std::min(size, kMaxChunk);
    put_be32(out, static_cast<std::uint32_t>(n));
    const std::size_t at = out.size();
    out.append(type, 4);
    out.append(reinterpret_cast<const char*>(data), n);
    // The CRC covers the type and the data but not the length, hence `at` is taken after the
    // length and the count is n + 4.
    put_be32(out, static_cast<std::uint32_t>(
                      crc32_z(0, reinterpret_cast<const Bytef*>(out.data() + at), n + 4)));
    data += n;
    size -= n;
  } while (size > 0);
}

[[noreturn]] void decode_failed(std::string_view why) {
  throw AppError::config("image decode failed: " + std::string(why));
}

void encode_png_to(const Raster& raster, std::string& out, const std::function<void(std::string_view)>* write);

}  // namespace

std::string Raster::to_png() const {
  std::string out;
  encode_png_to(*this, out, nullptr);
  return out;
}

void Raster::write_png(const std::function<void(std::string_view)>& write) const {
  std::string piece;
  // Room beyond the threshold for the write that crosses it, so the buffer seldom has to grow.
  piece.reserve(kPngPiece + (std::size_t{64} << 10));
  encode_png_to(*this, piece, &write);
  // The last piece, shorter than the threshold. What `write` throws here passes straight to the
  // caller, since libpng has already finished.
  if (!piece.empty()) write(piece);
}

namespace {

void encode_png_to(const Raster& raster, std::string& out, const std::function<void(std::string_view)>* write) {
  const std::uint32_t width = raster.width;
  const std::uint32_t height = raster.height;
  const std::vector<std::uint8_t>& pixels = raster.pixels;
  if (width == 0 || height == 0 || !sizes_hold(raster)) {
    throw AppError::config("PNG encode failed: the raster holds " + std::to_string(pixels.size()) + " bytes for " +
                           std::to_string(width) + "x" + std::to_string(height));
  }
  // Allocated here and not in encode_png, where a long jump would skip its destructor.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
  PngSink sink{&out, write, nullptr, {}};
  if (!encode_png(&sink, raster, row.data())) {
    // The callback's own exception goes first; the libpng message would only say that output
    // stopped.
    if (sink.failure) std::rethrow_exception(sink.failure);
    throw AppError::config(std::string("PNG encode failed: ") + sink.error);
  }
}

}  // namespace

std::string fast_png(const Raster& raster, PixelRect rect) {
  // The order matters: x and y are checked first, so the subtractions cannot wrap, whereas x +
  // width could.
  if (!sizes_hold(raster) || rect.width == 0 || rect.height == 0 || rect.x >= raster.width ||
      rect.y >= raster.height || rect.width > raster.width - rect.x || rect.height > raster.height - rect.y) {
    throw AppError::config("PNG encode failed: the part " + std::to_string(rect.width) + "x" +
                           std::to_string(rect.height) + " at " + std::to_string(rect.x) + "," +
                           std::to_string(rect.y) + " is not inside the raster");
  }
  // A row's bytes pass to zlib as one 32-bit count.
  if (rect.width > (1u << 28) || rect.height > 0x7fffffffu) {
    throw AppError::config("PNG encode failed: the part exceeds the format's size");
  }
  const std::size_t raw = (static_cast<std::size_t>(rect.width) * 4 + 1) * rect.height;
  // One band for each full MiB of raw data, from 1 to 4 and never more than there are rows. A
  // 1000x1000 part is 4,001,000 bytes and gets 3 bands: rows 0-333, 333-666 and 666-1000, each end
  // excluded.
  const std::size_t count = std::clamp<std::size_t>(raw / kBandBytes, 1, std::min<std::size_t>(kMaxBands, rect.height));
  std::vector<Band> bands(count);
  for (std::size_t i = 0; i < count; ++i) {
    bands[i].first = static_cast<std::uint32_t>(rect.height * i / count);
    bands[i].end = static_cast<std::uint32_t>(rect.height * (i + 1) / count);
  }
  {
    // The workers join when this block closes, so every band is complete before it is read below.
    // `bands` is not resized after this point, which keeps the references held by the threads
    // valid.
    std::vector<std::jthread> workers;
    workers.reserve(count);
    for (std::size_t i = 1; i < count; ++i) {
      try {
        workers.emplace_back([&, i] { deflate_band(raster, rect, i + 1 == count, bands[i]); });
      } catch (const std::system_error&) {
        // When no thread can be started the band is compressed here: slower, with the same bytes.
        deflate_band(raster, rect, i + 1 == count, bands[i]);
      }
    }
    // The calling thread takes the first band, so a small picture starts no thread.
    deflate_band(raster, rect, count == 1, bands[0]);
  }
  uLong adler = 1;
  std::size_t total = 0;
  for (const Band& band : bands) {
    if (band.error) throw AppError::config(std::string("PNG encode failed: ") + band.error);
    // The bands must be combined in row order, each with its own raw length. Errors are thrown
    // here, after the threads have ended.
    adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.raw));
    total += band.out.size();
  }
  std::string out;
  out.reserve(total + 128);
  out.append("\x89PNG\r\n\x1a\n", 8);
  // Bytes 10 to 12 stay 0: deflate compression, the standard filters and no interlacing.
  std::uint8_t header[13] = {};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(rect.width >> (24 - 8 * i));
    header[4 + i] = static_cast<std::uint8_t>(rect.height >> (24 - 8 * i));
  }
  header[8] = 8;  // bits a channel
  header[9] = 6;  // RGBA
  put_chunks(out, "IHDR", header, sizeof header);
  // The stream's checksum trails the last band.
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::uint8_t>& data = bands[i].out;
    if (i + 1 == count) {
      for (int k = 0; k < 4; ++k) data.push_back(static_cast<std::uint8_t>(adler >> (24 - 8 * k)));
    }
    put_chunks(out, "IDAT", data.data(), data.size());
  }
  // With size 0 the pointer is not read; any valid one would do.
  put_chunks(out, "IEND", header, 0);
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
      // The colour is already multiplied by alpha, so only the background is weighted: 64 at alpha
      // 128 over 244 gives (16320 + 127 * 244 + 127) / 255 = 186.
      rgb[o + c] = a == 0 ? background[c] : clamp_byte(div255(pixels[i + c] * 255u + (255 - a) * background[c]));
    }
  }
  JpegErrors errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Quality is brought into libjpeg's range of 1 to 100. The vectors stay in this function, out of
  // reach of the long jump in write_jpeg.
  const bool ok = write_jpeg(&errors, rgb.data(), width, height, quality == 0 ? 1 : std::min<int>(quality, 100),
                             &buffer, &size);
  std::string out;
  if (ok && buffer) out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!ok) throw AppError::config(std::string("JPEG encode failed: ") + errors.error);
  return out;
}

namespace {

// Goes from the cheapest check to the dearest and allocates no pixels, so an oversized picture is
// refused on its header alone. decode_failed does not return, which is why header and loader can
// be used after their tests.
image_tool::Loader checked_loader(std::span<const std::uint8_t> bytes) {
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

// Passing means the header is acceptable; the pixel data is not decoded, so
// raster_from_image_bytes can still fail on the same bytes.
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
    // Decoded colours are not yet multiplied by alpha, unlike in to_jpeg, so both sides are
    // weighted: 200 at alpha 128 over 244 gives 222. With every pixel opaque afterwards, the
    // result also counts as premultiplied.
    for (int c = 0; c < 3; ++c) r.pixels[i + c] = clamp_byte(div255(background[c] * (255 - a) + r.pixels[i + c] * a));
    r.pixels[i + 3] = 255;
  }
  return r;
}

// Scales the picture to cover the target, keeping its proportions, and crops the surplus evenly.
// For 400x200 into 100x100 the factor is 0.5, the scaled size 200x100, and 50 columns go from each
// side. A target side of 0 is taken as 1.
Raster cover_raster(Raster raster, std::uint32_t target_width, std::uint32_t target_height) {
  const std::uint32_t tw = std::max<std::uint32_t>(target_width, 1);
  const std::uint32_t th = std::max<std::uint32_t>(target_height, 1);
  if (raster.width == tw && raster.height == th && sizes_hold(raster)) return raster;
  if (raster.pixels.size() < static_cast<std::size_t>(raster.width) * raster.height * 4 || raster.width == 0 ||
      raster.height == 0) {
    // A raster with a zero side or too few bytes is replaced by opaque black of its own size, at
    // least 1x1.
    raster.width = std::max<std::uint32_t>(raster.width, 1);
    raster.height = std::max<std::uint32_t>(raster.height, 1);
    raster.pixels.assign(static_cast<std::size_t>(raster.width) * raster.height * 4, 0);
    for (std::size_t i = 3; i < raster.pixels.size(); i += 4) raster.pixels[i] = 255;
  } else {
    // Only surplus bytes can be left here, and they are dropped.
    raster.pixels.resize(static_cast<std::size_t>(raster.width) * raster.height * 4);
  }
  const float sw = static_cast<float>(raster.width);
  const float sh = static_cast<float>(raster.height);
  const float factor = std::max(static_cast<float>(tw) / sw, static_cast<float>(th) / sh);
  auto side = [](float v) {
    const float r = std::round(v);
    // Written as a negation so that NaN also gives 1. The upper test comes before the cast because
    // a float beyond 32 bits cannot be converted.
    if (!(r >= 1.0f)) return std::uint32_t{1};
    return r >= 4294967295.0f ? std::uint32_t{4294967295u} : static_cast<std::uint32_t>(r);
  };
  const std::uint32_t rw = side(sw * factor);
  const std::uint32_t rh = side(sh * factor);
  image_tool::RgbaPixels resized;
  if (rw == raster.width && rh == raster.height) {
    // Already at the right scale, so the pixels move over and only the crop remains.
    resized = {std::move(raster.pixels), raster.width, raster.height};
  } else {
    auto r = image_tool::resize_rgba(raster.pixels, raster.width, raster.height, rw, rh,
                                     image_tool::ResizeKernel::Triangle);
    // The operation never fails by contract: without a resize the result stays transparent.
    if (!r) return Raster{std::vector<std::uint8_t>(static_cast<std::size_t>(tw) * th * 4, 0), tw, th};
    resized = std::move(*r);
  }
  // Rounding could leave a side short of the target; the offset is then 0, and the uncovered strip
  // stays transparent. An odd surplus loses its extra pixel at the right or bottom.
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
  // Pictures of different sizes are not blended; the destination stays as it was.
  if (destination.width != source.width || destination.height != source.height) return;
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
    // Source-over for premultiplied pixels, where alpha follows the same formula as colour.
    // Channel 64 at alpha 128 over an opaque 200 gives 164, and the alpha stays 255.
    for (int c = 0; c < 4; ++c) d[c] = clamp_byte(div255(d[c] * (255 - a) + s[c] * 255u));
  }
}

}  // namespace zorv::board_render
