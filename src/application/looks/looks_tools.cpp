/*
 * Edits pictures in a workspace's images folder and stores the outcome under a new name, or asks a
 * language model to describe one. The editing commands check the names, read and decode the
 * source, change it in memory, encode it and save it; when nothing changes they write nothing and
 * report the source itself. Grading and compositing work on 8-bit RGBA, while cropping keeps the
 * source's bands and depth. Helpers mostly return failures as values, and the commands turn them
 * into thrown AppErrors. The description command holds one account generation from start to end
 * and checks it again before giving back the answer.
 */
#include "looks/looks_tools.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/image_header.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "json/json.hpp"
#include "llm/client.hpp"
#include "llm/keys.hpp"
#include "llm/provider.hpp"
#include "llm/stream.hpp"
#include "looks/internal/parallel.hpp"
#include "looks/internal/resample.hpp"
#include "store/account_boundary.hpp"
#include "store/fsutil.hpp"
#include "workspace/folder_file.hpp"
#include "workspace/image_read.hpp"
#include "workspace/images.hpp"
#include "workspace/paths.hpp"

namespace zorv::json {
using zorv::looks_tools::CropSpec;
using zorv::looks_tools::GradeSpec;
using zorv::looks_tools::LayerSpec;
// All four settings have a default, so a caller may send only those it wants to change.
template <> struct Describe<GradeSpec> {
  static constexpr std::string_view name = "GradeSpec";
  static constexpr auto fields = ::zorv::json::field_table(field("brightness", &GradeSpec::brightness, Default()),
                                                 field("contrast", &GradeSpec::contrast, Default()),
                                                 field("saturation", &GradeSpec::saturation, Default()),
                                                 field("warmth", &GradeSpec::warmth, Default()));
};
// The values are percentages of the picture. Leaving out w and h asks for the full size, which
// apply_op then cuts down to what remains right of and below the corner.
template <> struct Describe<CropSpec> {
  static constexpr std::string_view name = "CropSpec";
  static constexpr auto fields = ::zorv::json::field_table(field("x", &CropSpec::x, Default()),
                                                 field("y", &CropSpec::y, Default()),
                                                 field("w", &CropSpec::w, Default(100.0f)),
                                                 field("h", &CropSpec::h, Default(100.0f)));
};
// The file is the one field without a default. The numbers are percentages: x and w of the base's
// width, y of its height, and opacity of full cover.
template <> struct Describe<LayerSpec> {
  static constexpr std::string_view name = "LayerSpec";
  static constexpr auto fields = ::zorv::json::field_table(field("file", &LayerSpec::file),
                                                 field("x", &LayerSpec::x, Default()),
                                                 field("y", &LayerSpec::y, Default()),
                                                 field("w", &LayerSpec::w, Default(100.0f)),
                                                 field("opacity", &LayerSpec::opacity, Default(100.0f)));
};
}  // namespace zorv::json

namespace zorv::looks_tools {

namespace fs = std::filesystem;
using image_tool::SampleDepth;

namespace {

AppError stream_error(std::string text) { return AppError(app_error::Stream{std::move(text)}); }

// Reduces a reading error to its message, so that apply_op can quote it in a sentence naming the
// tool.
template <class T> std::expected<T, std::string> read_spec(const nlohmann::json& value) {
  auto read = json::from_value<T>(value);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

// Float-to-integer conversions that saturate: NaN gives 0, out-of-range values the nearest end.
std::uint32_t saturating_u32(float v) {
  // Written as a negated comparison so that NaN, for which every ordering test is false, leaves
  // here together with zero and the negatives.
  if (!(v > 0.0f)) return 0;
  // As a float this constant is 4294967296, so the largest value that passes on to the cast is
  // 4294967040, which fits. Casting a value out of range would be undefined behaviour.
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}
std::int64_t saturating_i64(float v) {
  // NaN would slip through both range tests below and reach the cast, so it has to be caught
  // first.
  if (std::isnan(v)) return 0;
  if (v <= -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  // The constant rounds up to 2^63, one more than the largest int64, so equality must saturate
  // too.
  if (v >= 9223372036854775807.0f) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}
// A clamp that keeps NaN, and a max that prefers the number over NaN.
float clamp_keep_nan(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
// Only the first argument is tested for NaN, so the possibly bad value goes first and the fixed
// floor second.
float max_number(float a, float b) { return std::isnan(a) ? b : (a > b ? a : b); }

// 0..1 with NaN as 0, then to a byte rounded half away from zero. Adding the float just below
// one half and truncating rounds every float of 0..255 exactly so (checked over all of them),
// without a library call.
inline std::uint8_t output_byte(float unit) {
  float v = unit > 0.0f ? unit : 0.0f;  // NaN too
  v = v < 1.0f ? v : 1.0f;
  // For 0.5 the product is 127.5, and the float sum rounds to 128, so the half goes up. A product
  // just below one half gives a sum below 1 and truncates to 0.
  return static_cast<std::uint8_t>(static_cast<int>(v * 255.0f + 0.49999997f));
}

// The picture as 8-bit RGBA (grey is spread to the three colours, opaque without alpha).
Picture to_rgba8(Picture in) {
  // A picture already in this form passes through without a copy of its samples, which makes
  // repeated calls on the same base cheap.
  if (in.depth == SampleDepth::U8 && in.bands == 4) return in;
  Picture out;
  out.width = in.width;
  out.height = in.height;
  out.bands = 4;
  out.depth = SampleDepth::U8;
  // Widened before multiplying, so that the product is not computed in 32 bits.
  const std::size_t pixels = std::size_t{in.width} * in.height;
  if (in.depth == SampleDepth::U8 && in.bands == 3) {
    // In place, from the last pixel to the first (the decoder leaves room for the fourth band).
    out.samples = std::move(in.samples);
    out.samples.resize(pixels * 4);
    std::uint8_t* p = out.samples.data();
    // Pixel i is written at i * 4, at or after its source at i * 3, so going backwards does not
    // overwrite pixels still to be read. The three values are copied out first because the ranges
    // can overlap: pixel 1 reads bytes 3 to 5 and writes bytes 4 to 7.
    for (std::size_t i = pixels; i-- > 0;) {
      const std::uint8_t r = p[i * 3], g = p[i * 3 + 1], b = p[i * 3 + 2];
      p[i * 4] = r;
      p[i * 4 + 1] = g;
      p[i * 4 + 2] = b;
      p[i * 4 + 3] = 255;
    }
    return out;
  }
  out.samples.resize(pixels * 4);
  const std::size_t n = in.bands;
  // The index counts samples, not bytes, hence the doubling for 16-bit data. memcpy reads the two
  // bytes without asking for alignment.
  auto sample = [&](std::size_t i) -> std::uint8_t {
    if (in.depth == SampleDepth::U8) return in.samples[i];
    std::uint16_t v = 0;
    std::memcpy(&v, in.samples.data() + i * 2, 2);
    // Rounds to the nearest of 256 levels, since 65535 / 257 is 255. A value of 128 gives 256 /
    // 257 = 0, 129 gives 1, and 65535 gives 255. The sum is made in 32 bits so that it cannot
    // wrap.
    return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);
  };
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::size_t s = p * n;
    std::uint8_t* o = out.samples.data() + p * 4;
    // One or two bands mean grey without or with alpha; three or four mean colour without or with
    // alpha.
    if (n <= 2) {
      o[0] = o[1] = o[2] = sample(s);
      o[3] = n == 2 ? sample(s + 1) : 255;
    } else {
      o[0] = sample(s);
      o[1] = sample(s + 1);
      o[2] = sample(s + 2);
      o[3] = n == 4 ? sample(s + 3) : 255;
    }
  }
  return out;
}

// Contrast and brightness touch each channel alone: one table per settings, the same float
// operations grade_pixel does, so the whole-image pass gives its bytes exactly. The pass runs
// in place on blocks of pixels, one step at a time (the steps after the lookups vectorise), with
// large pictures split among a few threads.
Picture grade(Picture source, const GradeSpec& spec) {
  // The result is 8-bit RGBA whatever the source was. The alpha bytes set here are not written
  // again below, so grading leaves transparency as it is.
  Picture out = to_rgba8(std::move(source));
  std::uint8_t* const buffer = out.samples.data();
  const std::size_t pixels = std::size_t{out.width} * out.height;

  std::array<float, 256> level{};
  // The factor scales the distance from mid grey: -100 gives 0 and flattens every level to 0.5,
  // while 100 gives 2 and doubles the distance.
  const float contrast_k = spec.contrast / 100.0f + 1.0f;
  const float lift = spec.brightness / 100.0f;
  for (int v = 0; v < 256; ++v) {
    float c = static_cast<float>(v) / 255.0f;
    // Skipped at zero instead of multiplying by 1, because subtracting and adding 0.5 can itself
    // round the value and break the match with grade_pixel.
    if (spec.contrast != 0.0f) c = (c - 0.5f) * contrast_k + 0.5f;
    if (spec.brightness != 0.0f) c = c + lift;
    // Kept unclamped: a level may lie below 0 or above 1 here, and the later steps can still bring
    // it back into range. The clamp comes once, in output_byte.
    level[v] = c;
  }
  const bool saturate = spec.saturation != 0.0f;
  const float sat_k = spec.saturation / 100.0f + 1.0f;
  const bool warm = spec.warmth != 0.0f;
  // Full warmth of 100 raises red and lowers blue by 0.15, about 38 steps of 255.
  const float d = spec.warmth / 100.0f * 0.15f;

  // Every step but the lookups runs over whole blocks (the tail's unused slots hold zeros), so
  // that the compiler's cheapest vectorisation applies.
  constexpr std::size_t kBlock = 512;
  // Safe to run for several ranges at once as long as they do not overlap: the float arrays belong
  // to one call, the level table is only read, and a block touches just its own pixels of the
  // buffer.
  auto pass = [&](std::size_t first_block, std::size_t end_block) {
    float r[kBlock] = {}, g[kBlock] = {}, b[kBlock] = {};
    for (std::size_t k = first_block; k < end_block; ++k) {
      const std::size_t at = k * kBlock;
      // The last block may be short: 1000 pixels give one block of 512 and one of 488.
      const std::size_t n = std::min(kBlock, pixels - at);
      std::uint8_t* const p = buffer + at * 4;
      for (std::size_t i = 0; i < n; ++i) {
        r[i] = level[p[i * 4]];
        g[i] = level[p[i * 4 + 1]];
        b[i] = level[p[i * 4 + 2]];
      }
      if (saturate) {
        for (std::size_t i = 0; i < kBlock; ++i) {
          // The weights add up to 1, so a grey pixel keeps its value apart from rounding. The
          // brackets fix the order of the additions, which has to stay the same as in grade_pixel
          // for equal bytes.
          const float l = (0.2126f * r[i] + 0.7152f * g[i]) + 0.0722f * b[i];
          r[i] = (r[i] - l) * sat_k + l;
          g[i] = (g[i] - l) * sat_k + l;
          b[i] = (b[i] - l) * sat_k + l;
        }
      }
      if (warm) {
        for (std::size_t i = 0; i < kBlock; ++i) {
          r[i] = r[i] + d;
          b[i] = b[i] - d;
        }
      }
      // Stops at n, not at the block size, because the slots after it have no pixel behind them in
      // the buffer.
      for (std::size_t i = 0; i < n; ++i) {
        p[i * 4] = output_byte(r[i]);
        p[i * 4 + 1] = output_byte(g[i]);
        p[i * 4 + 2] = output_byte(b[i]);
      }
    }
  };
  // The block count is rounded up so that the tail is included: 1000 pixels give 1511 / 512 = 2
  // blocks, and an empty picture gives 0.
  internal::split_among_threads((pixels + kBlock - 1) / kBlock, 2048, pass);
  return out;
}

// The rectangle must lie inside the picture, as nothing here checks it; apply_op limits all four
// values first. Bands and depth are carried over, so a 16-bit picture stays 16-bit.
Picture crop_area(const Picture& in, std::uint32_t left, std::uint32_t top, std::uint32_t width,
                  std::uint32_t height) {
  Picture out;
  out.width = width;
  out.height = height;
  out.bands = in.bands;
  out.depth = in.depth;
  const std::size_t pixel = std::size_t{in.bands} * (in.depth == SampleDepth::U16 ? 2 : 1);
  out.samples.resize(std::size_t{width} * height * pixel);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows are packed without padding. With an 8-bit RGB source 10 pixels wide, left 2 and top 1,
    // the first row starts at (1 * 10 + 2) * 3 = byte 36.
    const std::uint8_t* from = in.samples.data() + ((std::size_t{top} + y) * in.width + left) * pixel;
    std::memcpy(out.samples.data() + std::size_t{y} * width * pixel, from, std::size_t{width} * pixel);
  }
  return out;
}

// The stem and extension of a file name as output_name splits it.
// "name." has an empty extension, ".name" none.
std::pair<std::string_view, std::optional<std::string_view>> split_name(std::string_view name) {
  // The last dot decides, so "a.tar.gz" splits into "a.tar" and "gz". Both parts are views into
  // the argument, which must outlive them.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// A name without an extension and one with an empty extension both give an empty string.
std::string extension_lower(std::string_view name) {
  return text::to_ascii_lowercase(split_name(name).second.value_or(""));
}

// The encoder an output name asks for; nothing for a format that has no encoder here.
std::optional<image_tool::EncodeFormat> encoder_for(std::string_view name) {
  using image_tool::EncodeFormat;
  const std::string ext = extension_lower(name);
  if (ext == "png" || ext == "apng") return EncodeFormat::Png;
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return EncodeFormat::Jpeg;
  if (ext == "webp") return EncodeFormat::Webp;
  if (ext == "gif") return EncodeFormat::Gif;
  if (ext == "tif" || ext == "tiff") return EncodeFormat::Tiff;
  if (ext == "bmp") return EncodeFormat::Bmp;
  // These known formats are refused rather than written as something else. An extension found in
  // neither group, or none at all, falls through to PNG: "ico" gives nothing, "xyz" gives PNG.
  static constexpr std::string_view kWithoutEncoder[] = {"ico", "avif", "heic", "heif", "tga", "dds", "hdr",
                                                         "exr", "pbm",  "pam",  "ppm",  "pgm", "ff",  "qoi"};
  if (std::find(std::begin(kWithoutEncoder), std::end(kWithoutEncoder), ext) != std::end(kWithoutEncoder)) {
    return std::nullopt;
  }
  return EncodeFormat::Png;
}

// The text of an error for a sentence that quotes it.
std::string reason_of(const AppError& e) {
  // Io and Client errors are quoted by their bare text; other kinds fall back to the full message.
  if (const auto* io = e.get<app_error::Io>()) return io->text;
  if (const auto* client = e.get<app_error::Client>()) return client->text;
  return e.message();
}

// The reason is filled in both cases, because composite_layers logs it for a skipped layer without
// looking at the flag.
struct ReadFailure {
  bool missing = false;  // nothing at the name (the "isn't in this project" case)
  std::string reason;
};

// The loader for bytes whose header was recognised, or by the name's extension when it was not.
// ImageMagick picks its coder from the content itself (PostScript and MVG among them), so it
// gets only bytes already recognised as BMP or ICO, never by extension.
std::expected<image_tool::Loader, std::string> loader_for(std::string_view bytes, std::string_view name) {
  using image_tool::Loader;
  // A recognised header outranks the name, so the extension is not consulted even when the two
  // disagree.
  if (const auto header = image_header::read_image_header(bytes)) {
    // The declared size is enough to refuse a picture, so an oversized one costs no decoding.
    if (auto refusal = image_tool::decode_limits_refusal(header->width, header->height)) {
      return std::unexpected(std::move(*refusal));
    }
    if (const auto loader = image_tool::loader_for_format(header->format)) return *loader;
    // Recognised but without a loader is final; trying the extension next could hand the bytes to
    // a decoder for another format.
    return std::unexpected(std::string(image_header::format_name(header->format)) + " images are not supported");
  }
  const std::string ext = extension_lower(name);
  if (ext == "png" || ext == "apng") return Loader::Png;
  if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return Loader::Jpeg;
  if (ext == "gif") return Loader::Gif;
  if (ext == "webp") return Loader::Webp;
  if (ext == "tif" || ext == "tiff") return Loader::Tiff;
  return std::unexpected("the image format could not be recognised");
}

// The image `name` of the images folder, through the checked opener: a regular file under that
// very name (no link), its size and bytes from the one descriptor, the header checked against
// the limits before the decoder runs.
std::expected<Picture, ReadFailure> read_picture(const fs::path& images, std::string_view name) {
  auto opened = workspace::open_folder_file(images, name);
  if (!opened) {
    const auto kind = opened.error().io_kind();
    // NotADirectory means that part of the path is not a folder, so there is no such image either,
    // and both count as missing.
    const bool missing = kind == IoKind::NotFound || kind == IoKind::NotADirectory;
    return std::unexpected(ReadFailure{missing, reason_of(opened.error())});
  }
  // Tested on the opened file's size before any bytes are read, so that an oversized file is not
  // loaded into memory.
  if (opened->size > image_tool::kMaxImageFileBytes) {
    return std::unexpected(ReadFailure{false, fmt::format("the file is {} bytes, more than {} are not read",
                                                          opened->size, image_tool::kMaxImageFileBytes)});
  }
  auto bytes = workspace::read_folder_file(*opened);
  if (!bytes) return std::unexpected(ReadFailure{false, reason_of(bytes.error())});
  auto loader = loader_for(*bytes, name);
  if (!loader) return std::unexpected(ReadFailure{false, std::move(loader.error())});
  // Given to the decoder as well, since the size test in loader_for is passed over when the header
  // was not recognised and the loader came from the extension.
  const image_tool::DecodeLimits limits{image_tool::kMaxDecodeSide, image_tool::kMaxDecodePixels,
                                        image_tool::kMaxDecodeBytes};
  auto decoded = image_tool::decode_picture(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), *loader, limits);
  if (!decoded) return std::unexpected(ReadFailure{false, std::move(decoded.error())});
  return std::move(*decoded);
}

// The commands call this before joining a name to a folder path, so a name that fsutil refuses
// throws before it is used there.
void check_segment(std::string_view name) {
  if (auto ok = fsutil::safe_segment(name); !ok) throw ok.error();
}

fs::path images_folder(std::string_view workspace_id) {
  auto images = workspace::chat_images_dir(workspace_id);
  if (!images) throw images.error();
  return *images;
}

// What both commands do first, once the names are checked: the source found and decoded.
Picture read_source(const fs::path& images, std::string_view source) {
  // Missing files get a sentence of their own; the other failures are quoted with their reason.
  // Both are thrown as Stream errors.
  auto picture = read_picture(images, source);
  if (picture) return std::move(*picture);
  if (picture.error().missing) throw stream_error(fmt::format("\"{}\" isn't in this project any more", source));
  throw stream_error(fmt::format("Couldn't read \"{}\": {}", source, picture.error().reason));
}

// Passes on what save_image returns, which the commands report as the result's path.
std::string store(std::string_view workspace_id, std::string_view name, std::string_view bytes) {
  auto saved = workspace::save_image(workspace_id, name, bytes);
  if (!saved) throw saved.error();
  return std::move(*saved);
}

}  // namespace

// An ordered object keeps the keys in the order they are set here. When "wrote" is false, the name
// and path are those of the untouched source.
nlohmann::ordered_json to_json(const ToolResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["file_name"] = result.file_name;
  out["path"] = result.path;
  out["wrote"] = result.wrote;
  return out;
}

std::expected<GradeSpec, std::string> read_grade_spec(const nlohmann::json& value) {
  return read_spec<GradeSpec>(value);
}
std::expected<CropSpec, std::string> read_crop_spec(const nlohmann::json& value) { return read_spec<CropSpec>(value); }
std::expected<LayerSpec, std::string> read_layer_spec(const nlohmann::json& value) {
  return read_spec<LayerSpec>(value);
}

// The formula for a single pixel, which grade repeats over whole pictures, so a change in one must
// be made in the other. The order of steps matters, and nothing is clamped between them: white
// with contrast 100 becomes 1.5, brightness -50 then brings it to 1.0, and the result is 255.
// Clamping after the contrast would have given 128.
std::array<std::uint8_t, 3> grade_pixel(const GradeSpec& spec, std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
  float r = static_cast<float>(r8) / 255.0f;
  float g = static_cast<float>(g8) / 255.0f;
  float b = static_cast<float>(b8) / 255.0f;
  if (spec.contrast != 0.0f) {
    const float k = spec.contrast / 100.0f + 1.0f;
    r = (r - 0.5f) * k + 0.5f;
    g = (g - 0.5f) * k + 0.5f;
    b = (b - 0.5f) * k + 0.5f;
  }
  if (spec.brightness != 0.0f) {
    const float lift = spec.brightness / 100.0f;
    r = r + lift;
    g = g + lift;
    b = b + lift;
  }
  if (spec.saturation != 0.0f) {
    // Measured after contrast and brightness, so saturation pulls the channels towards the grey of
    // the adjusted colour. At -100 the factor is 0 and all three channels become this value.
    const float l = (0.2126f * r + 0.7152f * g) + 0.0722f * b;
    const float k = spec.saturation / 100.0f + 1.0f;
    r = (r - l) * k + l;
    g = (g - l) * k + l;
    b = (b - l) * k + l;
  }
  // Comes after saturation so that the tint is not scaled by it. Green stays as it is.
  if (spec.warmth != 0.0f) {
    const float d = spec.warmth / 100.0f * 0.15f;
    r = r + d;
    b = b - d;
  }
  return {output_byte(r), output_byte(g), output_byte(b)};
}

// Three outcomes: an error, a new picture, or an empty optional meaning that the settings change
// nothing, which lets the caller skip encoding and saving.
std::expected<std::optional<Picture>, AppError> apply_op(Picture image, std::string_view op,
                                                         const nlohmann::json& params) {
  if (op == "grade") {
    auto spec = read_grade_spec(params);
    if (!spec) return std::unexpected(stream_error(fmt::format("Colour grade settings could not be read: {}", spec.error())));
    if (spec->brightness == 0.0f && spec->contrast == 0.0f && spec->saturation == 0.0f && spec->warmth == 0.0f) {
      return std::optional<Picture>();
    }
    return std::optional<Picture>(grade(std::move(image), *spec));
  }
  if (op == "crop") {
    auto spec = read_crop_spec(params);
    if (!spec) return std::unexpected(stream_error(fmt::format("Crop settings could not be read: {}", spec.error())));
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    // Must come before the limits below, where w - 1 and h - 1 would wrap around for an empty
    // picture.
    if (w == 0 || h == 0) return std::optional<Picture>();
    const float fw = static_cast<float>(w);
    const float fh = static_cast<float>(h);
    // The corner stops at the last column, so at least one remains: on a width of 200, x = 100
    // gives 200 and is cut to 199. NaN survives the clamp and becomes 0 in the conversion.
    const std::uint32_t left = std::min(saturating_u32(std::round(clamp_keep_nan(spec->x, 0, 100) / 100.0f * fw)), w - 1);
    const std::uint32_t top = std::min(saturating_u32(std::round(clamp_keep_nan(spec->y, 0, 100) / 100.0f * fh)), h - 1);
    // At least one column, at most what is left of the picture. With a width of 200, x = 50 and w
    // = 100, left is 100 and the requested 200 is cut to 100.
    const std::uint32_t width =
        std::min(std::max(saturating_u32(std::round(clamp_keep_nan(spec->w, 0, 100) / 100.0f * fw)), 1u), w - left);
    const std::uint32_t height =
        std::min(std::max(saturating_u32(std::round(clamp_keep_nan(spec->h, 0, 100) / 100.0f * fh)), 1u), h - top);
    // Judged on whole pixels after rounding, so a crop too slight to remove a row or column counts
    // as no change.
    if (left == 0 && top == 0 && width == w && height == h) return std::optional<Picture>();
    return std::optional<Picture>(crop_area(image, left, top, width, height));
  }
  // A known name that gets its own explanation instead of the unknown tool error below.
  if (op == "batch") {
    return std::unexpected(stream_error("Batch doesn't change the picture \u2014 it hands the ones below it along"));
  }
  return std::unexpected(stream_error(fmt::format("\"{}\" isn't a tool this version of Zorv can run", op)));
}

// Layers are drawn in list order, each over the outcome of those before it. The base comes back as
// 8-bit RGBA even when the list is empty.
Picture composite(Picture base_in, std::vector<std::pair<LayerSpec, Picture>> layers) {
  Picture base = to_rgba8(std::move(base_in));
  const std::uint32_t W = base.width;
  const std::uint32_t H = base.height;
  const float fw = static_cast<float>(W);
  const float fh = static_cast<float>(H);
  for (auto& [spec, image] : layers) {
    // Moved out of the list into a local, so a layer's samples are released at the end of its
    // turn.
    const Picture layer = to_rgba8(std::move(image));
    // An empty layer or base has nothing to draw, and a layer height of zero would spoil the
    // aspect ratio below.
    if (layer.width == 0 || layer.height == 0 || W == 0 || H == 0) continue;
    float aspect = static_cast<float>(layer.width) / static_cast<float>(layer.height);
    aspect = max_number(aspect, 0.0001f);
    // The width is a share of the base's width, from 1 to 400 percent, and the height follows from
    // the layer's own proportions. On a base 1000 wide, a 400 by 200 layer with w = 50 becomes 500
    // wide and 500 / 2 = 250 high. The floor of 1 also catches NaN.
    const std::uint32_t target_w =
        saturating_u32(max_number(std::round(clamp_keep_nan(spec.w, 1, 400) / 100.0f * fw), 1.0f));
    const std::uint32_t target_h =
        saturating_u32(max_number(std::round(static_cast<float>(target_w) / aspect), 1.0f));
    const float o = clamp_keep_nan(spec.opacity, 0, 100) / 100.0f;
    // Positions are not clamped, so a layer may start outside the base: x = -10 on a width of 1000
    // gives -100. That is why the offsets are signed, and extreme values saturate.
    const std::int64_t left = saturating_i64(std::round(spec.x / 100.0f * fw));
    const std::int64_t top = saturating_i64(std::round(spec.y / 100.0f * fh));
    internal::Placement place{target_w, target_h, left, top, o};
    internal::draw_resampled(base, layer, place);
  }
  return base;
}

// "photo.jpg" with "crop" gives "photo-crop.jpg", and "photo" gives "photo-crop.png". A leading
// dot counts as part of the stem, so the "image" fallback applies only to an empty name.
std::string output_name(std::string_view source, std::string_view suffix) {
  const auto [stem, ext] = split_name(source);
  return fmt::format("{}-{}.{}", stem.empty() ? std::string_view("image") : stem, suffix,
                     ext.value_or(std::string_view("png")));
}

// An unknown style is no error: it gets the caption prompt at the end. The views refer to string
// literals, so they stay valid for the whole run.
std::string_view describe_prompt(std::string_view style) {
  if (style == "alt") {
    return "Write alt text for this image: one plain sentence naming what is shown, for someone who cannot see "
           "it. No mood words, no marketing language, no \"image of\".";
  }
  if (style == "tags") {
    return "List 5-10 lowercase search tags for this image, comma separated. Nouns and materials, not adjectives "
           "of mood. No preamble.";
  }
  if (style == "prompt") {
    return "Write a generation prompt that would produce this image. Name the subject, the framing, the "
           "lighting, the palette and the surface finish. No preamble.";
  }
  return "Write one caption for this image, as a photographer would describe it to a client: subject, framing, "
         "light, and finish. One sentence. No preamble.";
}

ToolResult run_local_tool(std::string_view workspace_id, std::string_view source, std::string_view op,
                          const nlohmann::json& params) {
  check_segment(workspace_id);
  check_segment(source);
  const fs::path images = images_folder(workspace_id);
  const fs::path source_path = images / std::string(source);
  auto result = apply_op(read_source(images, source), op, params);
  if (!result) throw std::move(result.error());
  // Returned before an encoder is looked up, so settings that change nothing succeed even for a
  // format that cannot be written.
  if (!*result) return {std::string(source), workspace::path_text(source_path), false};
  const std::string name = output_name(source, op);
  // Chosen from the output name, which inherits the source's extension, so a cropped JPEG is
  // written as a JPEG again.
  const auto format = encoder_for(name);
  if (!format) {
    throw stream_error(fmt::format("Couldn't encode the result: no encoder for .{} images here",
                                   extension_lower(name)));
  }
  auto bytes = image_tool::encode_picture(**result, *format, kJpegQuality);
  if (!bytes) throw stream_error(fmt::format("Couldn't encode the result: {}", bytes.error()));
  std::string stored = store(workspace_id, name, *bytes);
  return {name, std::move(stored), true};
}

// The source has to be readable, or the command throws; a layer that cannot be read is only logged
// and left out.
ToolResult composite_layers(std::string_view workspace_id, std::string_view source,
                            const std::vector<LayerSpec>& layers) {
  check_segment(workspace_id);
  check_segment(source);
  const fs::path images = images_folder(workspace_id);
  const fs::path source_path = images / std::string(source);
  Picture base = read_source(images, source);
  // Every name is checked before the first layer is decoded: an unsafe one fails the command
  // whatever comes before it, as it would in list order, since skipped layers say nothing.
  for (const LayerSpec& layer : layers) check_segment(layer.file);
  // One layer decoded at a time: memory holds the base and one layer, not the whole list.
  bool drew = false;
  for (const LayerSpec& layer : layers) {
    auto picture = read_picture(images, layer.file);
    if (!picture) {
      log::logger("looks_tools")->warn("layer \"{}\" skipped: {}", layer.file, picture.error().reason);
      continue;
    }
    // A list of one per call gives the same picture as the whole list at once, because the base
    // stays 8-bit RGBA between the calls and is not converted again.
    std::vector<std::pair<LayerSpec, Picture>> one;
    one.emplace_back(layer, std::move(*picture));
    base = composite(std::move(base), std::move(one));
    drew = true;
  }
  // With an empty list, or with every layer skipped, nothing is saved.
  if (!drew) return {std::string(source), workspace::path_text(source_path), false};
  // The added ".png" becomes the extension and the old one stays in the stem: "photo.jpg" gives
  // "photo.jpg-layers.png". The name thus matches the PNG encoding below, which keeps the alpha
  // channel.
  const std::string name = output_name(std::string(source) + ".png", "layers");
  auto bytes = image_tool::encode_picture(base, image_tool::EncodeFormat::Png, kJpegQuality);
  if (!bytes) throw stream_error(fmt::format("Couldn't encode the composite: {}", bytes.error()));
  std::string stored = store(workspace_id, name, *bytes);
  return {name, std::move(stored), true};
}

std::string describe_asset(std::string_view workspace_id, std::string_view source, std::string_view style,
                           const CancelToken& cancel) {
  check_segment(workspace_id);
  check_segment(source);
  // Taken once at the start and used for both checks below, so that the key and the answer are
  // tied to the same generation.
  const std::uint64_t generation = account_boundary::generation();
  std::string key;
  {
    // Held just for reading the key; the enclosing block releases it before the file is read and
    // the slow model call begins.
    auto write = account_boundary::begin_write(generation);
    if (!write) throw write.error();
    key = llm::active_key();
  }
  const fs::path images = images_folder(workspace_id);
  // The checked opener first: a link under the name, or anything but a regular file, is refused
  // before the image is read, and the read itself admits only the images folder.
  if (auto opened = workspace::open_folder_file(images, source); !opened) {
    const auto kind = opened.error().io_kind();
    // Gives the same sentence as read_source for a missing file; other failures are thrown
    // unchanged.
    if (kind == IoKind::NotFound || kind == IoKind::NotADirectory) {
      throw stream_error(fmt::format("\"{}\" isn't in this project any more", source));
    }
    throw opened.error();
  }
  const fs::path roots[] = {images};
  auto url = workspace::read_image_base64_in(workspace::path_text(images / std::string(source)), roots,
                                             workspace::kFrontEndImageLimits);
  if (!url) throw url.error();
  std::vector<nlohmann::json> messages;
  // A single user message with two content parts, the instruction first and the picture second.
  messages.push_back(nlohmann::json{
      {"role", "user"},
      {"content", nlohmann::json::array({nlohmann::json{{"type", "text"}, {"text", describe_prompt(style)}},
                                         nlohmann::json{{"type", "image_url"},
                                                        {"image_url", nlohmann::json{{"url", std::move(*url)}}}}})}});
  auto provider = llm::active_provider();
  if (!provider) throw provider.error();
  const llm::LlmClient client;
  // Depends on the provider, which therefore has to be known first.
  const std::string model = llm::clamp_model(*provider, kDescribeModel);
  auto reply = llm::chat(client, key, model, kDescribeSystem, std::move(messages), kDescribeTemperature, *provider,
                         cancel);
  // The client calls an answer of white space alone an empty response; here it is the blank
  // description the model gave.
  if (!reply && !reply.error().is<app_error::EmptyResponse>()) throw reply.error();
  // The account may have changed while the model was answering, so the starting generation is
  // presented again and the answer is dropped if it is refused.
  auto write = account_boundary::begin_write(generation);
  if (!write) throw write.error();
  // Without a reply the error can only be the empty response let through above, and the result is
  // an empty string.
  return reply ? std::string(text::trim(reply->content)) : std::string();
}

}  // namespace zorv::looks_tools
