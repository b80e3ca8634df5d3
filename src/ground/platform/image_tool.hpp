#pragma once
// The image tool: PNG transcodes, bounded resizes and camera RAW previews, the jobs the
// image intake, the image reader and the thumbnail cache hand to an outside tool. The
// interface is ImageTool; make_vips_image_tool() gives the libvips implementation (RAW
// previews through the optional `exiftool` program), tests use a fake.
//
// Contract of every operation: it succeeds only when the tool succeeded and the output file
// exists afterwards, with mode 0600 (the outputs are the application's own caches and previews);
// the base class checks the second half and narrows the mode, so no implementation can report
// success without a private file. On failure the output path may hold a partial file: callers write
// to a temporary name and remove it on failure. The output's folder must exist. Source and
// output are used as given (no option syntax in names is interpreted).
//
// No written image keeps the source's metadata: EXIF (the GPS position with it), XMP and IPTC
// stay behind, and pixels tagged with a colour profile come out converted to sRGB. This holds
// for every operation below, the in-memory encoders included.
//
// Threads: an ImageTool may be used from any number of threads at once. Each call blocks
// the calling thread until the work is done.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace zorv::image_header {
enum class ImageFormat : std::uint8_t;
}

namespace zorv::image_tool {

enum class OutputFormat : std::uint8_t { Jpeg, Png };

struct ResizeOptions {
  // The output fits within max_side x max_side pixels, keeping the aspect ratio; an image
  // that already fits keeps its size (never enlarged). Must be > 0.
  std::uint32_t max_side = 0;
  OutputFormat format = OutputFormat::Jpeg;
  // JPEG quality 1..100 (0 is read as 1); ignored for PNG.
  std::uint8_t quality = 85;
};

class ImageTool {
 public:
  virtual ~ImageTool() = default;

  // Any readable image (the first frame or page of an animated or multi-page one) as PNG.
  [[nodiscard]] std::expected<void, AppError> to_png(const std::filesystem::path& src,
                                                     const std::filesystem::path& out);

  // The image shrunk to fit within opts.max_side, written in opts.format. Pixels come out
  // upright (an orientation tag of the source is applied); transparency is flattened onto
  // white for JPEG.
  [[nodiscard]] std::expected<void, AppError> resize(const std::filesystem::path& src,
                                                     const std::filesystem::path& out,
                                                     const ResizeOptions& opts);

  // Whether the file carries EXIF, XMP or IPTC metadata, which no written image keeps: a caller
  // about to hand the file on as it is writes a copy through resize() instead. Reads the header
  // only; fails like the other operations on an unreadable file.
  [[nodiscard]] std::expected<bool, AppError> carries_metadata(const std::filesystem::path& src);

  // The preview image embedded in a camera RAW file (a JPEG): as it is stored when it carries
  // no metadata, otherwise written again without it. Fails with an Io error of kind
  // Unsupported when no tool for it is available here, InvalidData when it is not a JPEG.
  [[nodiscard]] std::expected<void, AppError> raw_preview(const std::filesystem::path& src,
                                                          const std::filesystem::path& out);

 protected:
  virtual std::expected<void, AppError> do_to_png(const std::filesystem::path& src,
                                                  const std::filesystem::path& out) = 0;
  virtual std::expected<void, AppError> do_resize(const std::filesystem::path& src,
                                                  const std::filesystem::path& out,
                                                  const ResizeOptions& opts) = 0;
  virtual std::expected<void, AppError> do_raw_preview(const std::filesystem::path& src,
                                                       const std::filesystem::path& out) = 0;
  virtual std::expected<bool, AppError> do_carries_metadata(const std::filesystem::path& src) = 0;
};

struct VipsToolOptions {
  // The RAW preview program: a bare name looked up on PATH, or an absolute path.
  std::string exiftool = "exiftool";
  // exiftool is killed, with what it started, after this long.
  std::chrono::milliseconds exiftool_timeout{30000};
};

// The libvips implementation. Starts libvips on first use (once per process); when it
// cannot start, every operation fails with an Io error.
std::unique_ptr<ImageTool> make_vips_image_tool(VipsToolOptions opts = {});

// In-memory operations on 8-bit RGBA pixels (4 bytes a pixel, rows top to bottom) for the board
// renderer's rasters, through the same libvips. Failures carry libvips' text (or "image library
// failed to start: ..."); the caller words its own error. Any thread.
struct RgbaPixels {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The libvips loader a decode names. Magick is ImageMagick's loader: it picks its coder from the
// content (PostScript and MVG among them), so callers hand it only bytes already known as BMP
// or ICO.
enum class Loader : std::uint8_t { Png, Jpeg, Gif, Tiff, Webp, Magick };

// The loader that decodes a sniffed format (BMP and ICO through Magick); none for HEIC and AVIF.
std::optional<Loader> loader_for_format(image_header::ImageFormat format);

// Images read from outside (project images, layers, board photos) are refused beyond these
// before any decoder sees them: a small file whose header claims a huge image would otherwise
// ask for gigabytes.
inline constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{64} << 20;
inline constexpr std::uint32_t kMaxDecodeSide = 16000;
inline constexpr std::uint64_t kMaxDecodePixels = 40'000'000;
inline constexpr std::uint64_t kMaxDecodeBytes = std::uint64_t{256} << 20;

// The refusal of a header beyond kMaxDecodeSide a side or kMaxDecodePixels: "the image is
// {w}x{h} pixels, beyond the 16000 pixels a side and 40 megapixels allowed"; none within them.
std::optional<std::string> decode_limits_refusal(std::uint32_t width, std::uint32_t height);

// The first frame or page of the image in `bytes` as straight-alpha RGBA in sRGB (opaque where
// the image has no alpha). No size limit is applied here: callers check the header first.
std::expected<RgbaPixels, std::string> decode_rgba(std::span<const std::uint8_t> bytes, Loader loader);

// How decode_rgba_with decodes. A limit of 0 is none; `max_bytes` counts the decoded pixels at
// the image's own depth (a 16-bit RGBA pixel is 8 bytes). An image beyond a limit is refused from
// its header, before any pixel is decoded.
struct DecodeOptions {
  std::uint32_t max_side = 0;
  std::uint64_t max_bytes = 0;
  bool upright = false;  // apply the orientation tag (EXIF), so the pixels come out upright
};

// decode_rgba with those options.
std::expected<RgbaPixels, std::string> decode_rgba_with(std::span<const std::uint8_t> bytes, Loader loader,
                                                        const DecodeOptions& options);

// 8-bit straight-alpha RGBA pixels as the bytes of a PNG file (RGBA, 8 bits a channel).
std::expected<std::string, std::string> encode_png(const RgbaPixels& image);

enum class ResizeKernel : std::uint8_t { Triangle, Lanczos3 };

// `src` (src_width x src_height RGBA, exactly that many bytes) resized to exactly width x height
// with the kernel; the channels are resampled as they are (premultiplied input stays so).
std::expected<RgbaPixels, std::string> resize_rgba(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                                   std::uint32_t src_height, std::uint32_t width,
                                                   std::uint32_t height, ResizeKernel kernel);

// Decoded pictures in their own sample layout, for tools that keep the source's format (a crop
// of a 16-bit PNG stays 16-bit). Samples are interleaved, rows top to bottom; 16-bit samples are
// in host byte order. Bands: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA (straight alpha, sRGB).
enum class SampleDepth : std::uint8_t { U8, U16 };

struct Picture {
  std::vector<std::uint8_t> samples;  // width x height x bands x (1 or 2) bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bands = 4;
  SampleDepth depth = SampleDepth::U8;
};

// Refused before any pixel is decoded, from the loader's header: a side beyond max_side, more
// than max_pixels, or more than max_bytes of decoded samples.
struct DecodeLimits {
  std::uint32_t max_side = 0;
  std::uint64_t max_pixels = 0;
  std::uint64_t max_bytes = 0;
};

// The first frame or page of the image in `bytes`. 8- and 16-bit grey and RGB images keep their
// depth and bands (RGB with a colour profile converted to sRGB); other colour spaces become 8-bit
// sRGB. 8-bit RGB comes with room for a fourth band (the samples' capacity), so that RGBA can be
// made in place. Failures carry the decoder's text.
std::expected<Picture, std::string> decode_picture(std::span<const std::uint8_t> bytes, Loader loader,
                                                   const DecodeLimits& limits);

// The bounds of thumbnail_rgb, checked against the image's header before any pixel is decoded:
// a side beyond max_side, or more than max_bytes of samples at the image's own depth.
struct ThumbnailLimits {
  std::uint32_t max_side = 16384;
  std::uint64_t max_bytes = 536'870'912;
};

// 8-bit RGB pixels (3 bytes a pixel, rows top to bottom).
struct RgbPixels {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The image in `bytes` (its first frame or page, upright, sRGB) through libvips' thumbnail
// operation, fitting within max_side x max_side with its aspect ratio: the longer side becomes
// max_side, smaller images are enlarged, the shorter side is rounded and at least 1. The format
// comes from the content; when the content is not recognised, from `extension_hint` (a file's
// extension without the dot, any case: png, jpg, jpeg, gif, tif, tiff, webp). An alpha band is
// dropped, not composited. Failures carry the decoder's text (or the limit that refused).
std::expected<RgbPixels, std::string> thumbnail_rgb(std::span<const std::uint8_t> bytes,
                                                    std::string_view extension_hint,
                                                    std::uint32_t max_side,
                                                    const ThumbnailLimits& limits);

// What thumbnail_rgb would refuse before decoding any pixel (the format not recognised, no
// decoder for it, the data cut short, a side or the sample bytes beyond `limits`), from the
// header alone; none when it would go on to decode. For a caller that measures a stand-in
// (a smaller copy) of an image that must itself be within the limits.
std::optional<std::string> thumbnail_refusal(std::span<const std::uint8_t> bytes,
                                             std::string_view extension_hint,
                                             const ThumbnailLimits& limits);

// WebpLossless: lossless WebP, alpha kept (Webp is the encoder's lossy default).
enum class EncodeFormat : std::uint8_t { Png, Jpeg, Webp, Gif, Tiff, Bmp, WebpLossless };

// The picture encoded with the encoder's default settings, except that no metadata block is
// written and, for JPEG, `jpeg_quality` (1..100) and the alpha
// band left out. Formats without 16-bit samples (JPEG, WebP, GIF, BMP) get the
// picture scaled to 8 bits; BMP goes through ImageMagick's saver. Failures carry the encoder's text.
std::expected<std::string, std::string> encode_picture(const Picture& picture, EncodeFormat format,
                                                       int jpeg_quality);

}  // namespace zorv::image_tool
