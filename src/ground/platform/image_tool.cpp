#include "platform/image_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>
#include <vips/vips.h>

#include "core/heap.hpp"
#include "core/ids.hpp"
#include "core/image_header.hpp"
#include "core/log.hpp"
#include "platform/process.hpp"
#include "platform/shared_library.hpp"

namespace zorv::image_tool {

namespace fs = std::filesystem;

namespace {

// The written image, given its owner's mode alone: every image written here goes into the
// application's own caches and previews, and the libraries that write them take the umask's.
// A link at `out` is not followed; one there, or no file, is no output.
std::expected<void, AppError> written_output(const fs::path& out) {
  const int fd = ::open(out.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  const bool file = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool narrowed = file && ((st.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
  const int e = errno;
  if (fd >= 0) ::close(fd);
  if (!file) return std::unexpected(AppError::io(IoKind::NotFound, "image tool wrote no output: " + out.string()));
  if (!narrowed) {
    return std::unexpected(AppError(app_error::Io{io_kind_from_errno(e), e,
                                                  "cannot narrow " + out.string() + ": " + os_error_text(e)}));
  }
  return {};
}

}  // namespace

std::expected<void, AppError> ImageTool::to_png(const fs::path& src, const fs::path& out) {
  auto r = do_to_png(src, out);
  if (!r) return r;
  return written_output(out);
}

std::expected<void, AppError> ImageTool::resize(const fs::path& src, const fs::path& out,
                                                const ResizeOptions& opts) {
  if (opts.max_side == 0) return std::unexpected(AppError::io(IoKind::InvalidInput, "resize to a maximum side of 0"));
  auto r = do_resize(src, out, opts);
  if (!r) return r;
  return written_output(out);
}

std::expected<bool, AppError> ImageTool::carries_metadata(const fs::path& src) { return do_carries_metadata(src); }

std::expected<void, AppError> ImageTool::raw_preview(const fs::path& src, const fs::path& out) {
  auto r = do_raw_preview(src, out);
  if (!r) return r;
  return written_output(out);
}

namespace {

// Embedded previews are a few megabytes; anything this large is not one.
constexpr std::size_t kMaxPreviewBytes = 64u << 20;

// libvips and the dozens of codec libraries it pulls in are loaded on the first image job, not
// at start: most commands never touch an image, and the dynamic loader would otherwise relocate
// all of them before main(). The headers give the exact types; the functions come from
// platform::load_library.
// Versioned so that only a library of the ABI these headers describe is taken.
constexpr const char* kVipsLibrary = "libvips.so.42";

struct VipsApi {
#define ZORV_VIPS_FUNCTIONS(X)                                                                   \
  X(vips_version) X(vips_init) X(vips_error_buffer_copy) X(vips_cache_set_max)                   \
  X(g_log_set_handler) X(g_object_unref) X(g_free) X(vips_image_hasalpha)                        \
  X(vips_band_format_isfloat) X(vips_array_double_newv) X(vips_flatten) X(vips_area_unref)       \
  X(vips_image_new_from_file) X(vips_image_get_string) X(vips_thumbnail_image) X(vips_thumbnail) \
  X(vips_image_get_orientation) X(vips_autorot) X(vips_pngsave) X(vips_jpegsave)              \
  X(vips_pngload_buffer) X(vips_jpegload_buffer) X(vips_gifload_buffer) X(vips_tiffload_buffer)  \
  X(vips_webpload_buffer) X(vips_magickload_buffer) X(vips_colourspace) X(vips_cast)            \
  X(vips_addalpha) X(vips_image_write_to_memory) X(vips_image_new_from_memory) X(vips_resize)    \
  X(vips_extract_area) X(vips_embed) X(vips_image_get_bands) X(vips_pngsave_buffer)              \
  X(vips_jpegsave_buffer) X(vips_webpsave_buffer) X(vips_gifsave_buffer) X(vips_tiffsave_buffer) \
  X(vips_magicksave_buffer) X(vips_copy) X(vips_extract_band) X(vips_icc_transform)          \
  X(vips_image_get_typeof)
#define ZORV_VIPS_MEMBER(name) decltype(&::name) name = nullptr;
  ZORV_VIPS_FUNCTIONS(ZORV_VIPS_MEMBER)
#undef ZORV_VIPS_MEMBER
};

// Filled once by start_vips(); read-only afterwards, so any thread may call through it.
VipsApi vips_api;

struct ObjectUnref {
  void operator()(VipsImage* p) const { vips_api.g_object_unref(p); }
};
using Image = std::unique_ptr<VipsImage, ObjectUnref>;

struct GFree {
  void operator()(char* p) const { vips_api.g_free(p); }
};

// Takes (and clears) the text libvips collected for the failed call. The buffer is shared by
// all threads, so under concurrent failures it may carry another call's lines too.
std::string take_vips_error() {
  std::unique_ptr<char, GFree> text(vips_api.vips_error_buffer_copy());
  std::string s = text ? text.get() : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  std::replace(s.begin(), s.end(), '\n', ';');
  return s.empty() ? "unknown libvips error" : s;
}

// The one place where libvips failures become AppError.
AppError vips_failure(std::string_view what, const fs::path& p) {
  return AppError::io(IoKind::InvalidData, std::string(what) + " " + p.string() + ": " + take_vips_error());
}

// libvips reports recoverable trouble (a truncated JPEG read leniently, an ignored colour
// profile) through GLib's log; it goes to our log instead of straight to standard error.
void forward_vips_log(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
  auto log = zorv::log::logger("image_tool");
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) log->error("libvips: {}", message ? message : "");
  else if (level & G_LOG_LEVEL_WARNING) log->warn("libvips: {}", message ? message : "");
  else log->debug("libvips: {}", message ? message : "");
}

struct VipsStart {
  bool ok = false;
  std::string error;
};

// Loads libvips and takes every function from it; the text of the first failure, if any. The
// handle is never closed: libvips keeps threads and type registrations for the process's life.
std::optional<std::string> load_vips() {
  VipsApi api;
  const platform::LibrarySymbol symbols[] = {
#define ZORV_VIPS_SYMBOL(name) {#name, reinterpret_cast<void**>(&api.name)},
      ZORV_VIPS_FUNCTIONS(ZORV_VIPS_SYMBOL)
#undef ZORV_VIPS_SYMBOL
  };
  if (auto failed = platform::load_library(kVipsLibrary, symbols)) return failed;
  vips_api = api;
  return std::nullopt;
}

const VipsStart& start_vips() {
  static VipsStart state;
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto failed = load_vips()) {
      state.error = std::move(*failed);
      return;
    }
    // What VIPS_INIT checks, through the loaded functions.
    if (vips_api.vips_version(3) - vips_api.vips_version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
      state.error = "ABI mismatch: library has ABI version " +
                    std::to_string(vips_api.vips_version(3) - vips_api.vips_version(5)) +
                    ", this program needs " + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
      return;
    }
    if (vips_api.vips_init("zorv") != 0) {
      state.error = take_vips_error();
      return;
    }
    // The operation cache keys loads by file name; files here are replaced under the same
    // name, and a long-running process should not hold decoded images it will not reuse.
    vips_api.vips_cache_set_max(0);
    // Frame-sized buffers (a decoded photo, its PNG or JPEG form) are made and freed on the
    // library's threads and on ours: with the allocator's thresholds fixed they are mapped on
    // their own and handed back when freed, not kept in per-thread heaps. The program fixes them
    // at its start; this covers a process that uses the library without that start.
    heap::keep_large_blocks_mapped();
    vips_api.g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        forward_vips_log, nullptr);
    state.ok = true;
  });
  return state;
}

std::expected<void, AppError> require_vips() {
  const auto& s = start_vips();
  if (s.ok) return {};
  return std::unexpected(AppError::io(IoKind::Unsupported, "image library failed to start: " + s.error));
}

// The one rule for every image written here (a PNG conversion, a resized copy, an encoded
// picture, a RAW preview): no metadata of the source goes into it. EXIF, XMP and IPTC blocks
// carry the place a photo was taken, the camera's serial number and people's names, and these
// files are sent to model providers, shown as thumbnails and exported. Every saver is passed
// "strip", which in this libvips also drops the ICC profile; pixels tagged with a profile are
// therefore turned into sRGB first (sRGB is what a file without a profile is read as).
bool carries_private_metadata(const VipsImage* img) {
  for (const char* field : {VIPS_META_EXIF_NAME, VIPS_META_XMP_NAME, VIPS_META_IPTC_NAME}) {
    if (vips_api.vips_image_get_typeof(img, field) != 0) return true;
  }
  return false;
}

// The image in sRGB when it carries an ICC profile, in its own depth (8 or 16 bits), alpha kept.
// Grey images are left grey: a grey profile only sets the tone curve, and turning them into RGB
// would change the layout callers rely on.
int to_srgb_if_profiled(Image& img) {
  if (vips_api.vips_image_get_typeof(img.get(), VIPS_META_ICC_NAME) == 0) return 0;
  if (img->Type == VIPS_INTERPRETATION_B_W || img->Type == VIPS_INTERPRETATION_GREY16 || img->Bands < 3) return 0;
  const int depth = img->BandFmt == VIPS_FORMAT_USHORT ? 16 : 8;
  VipsImage* out = nullptr;
  if (vips_api.vips_icc_transform(img.get(), &out, "srgb", "embedded", TRUE, "depth", depth, nullptr) != 0) {
    return -1;
  }
  img.reset(out);
  return 0;
}

// libvips reads "name[options]" as a file name with load options; the empty option list at
// the end makes it take every name literally, brackets included.
std::string literal_name(const fs::path& p) { return p.native() + "[]"; }

// Flattens onto white in the image's own scale (255 for 8-bit, 65535 for 16-bit, 1.0 for
// float): JPEG has no alpha, and libvips' default black would hide dark content.
std::expected<Image, AppError> flatten_white(Image img, const fs::path& src) {
  if (!vips_api.vips_image_hasalpha(img.get())) return img;
  double white = 255.0;
  if (img->BandFmt == VIPS_FORMAT_USHORT) white = 65535.0;
  else if (vips_api.vips_band_format_isfloat(img->BandFmt)) white = 1.0;
  VipsArrayDouble* bg = vips_api.vips_array_double_newv(1, white);
  VipsImage* flat = nullptr;
  int rc = vips_api.vips_flatten(img.get(), &flat, "background", bg, "max_alpha", white, nullptr);
  vips_api.vips_area_unref(VIPS_AREA(bg));
  if (rc != 0) return std::unexpected(vips_failure("cannot flatten", src));
  return Image(flat);
}

// The JPEG decode scale (1/2, 1/4 or 1/8, done inside the DCT) that still leaves the longer
// side at least `side` pixels and the shorter one a whole pixel, or 1. The loader's size is the
// side divided down: a strip thinner than the factor would come out with no rows, which the
// library treats as a broken image and aborts on.
int jpeg_shrink_for(int width, int height, int side) {
  const int longer = std::max(width, height);
  const int shorter = std::min(width, height);
  for (int f : {8, 4, 2}) {
    if ((longer + f - 1) / f >= side && shorter >= f) return f;
  }
  return 1;
}

// The file's image shrunk to fit within side x side (never enlarged), upright.
// Large images are not decoded at full size: for JPEG the decode itself is scaled down as far
// as still covers the target (libvips' own choice keeps at least twice the target, so a
// 6000-pixel photo for a 2048 target would be decoded whole); for WebP, HEIF and the other
// formats with a reduced decode, thumbnail() picks it. The rest streams through the resize.
std::expected<Image, AppError> thumbnail(const std::string& name, const fs::path& src, int side) {
  Image head(vips_api.vips_image_new_from_file(name.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!head) return std::unexpected(vips_failure("cannot read image", src));
  const char* loader = nullptr;
  int shrink = 1;
  if (vips_api.vips_image_get_string(head.get(), "vips-loader", &loader) == 0 && loader &&
      std::string_view(loader) == "jpegload") {
    shrink = jpeg_shrink_for(head->Xsize, head->Ysize, side);
  }
  VipsImage* raw = nullptr;
  int rc;
  if (shrink > 1) {
    Image reduced(vips_api.vips_image_new_from_file(name.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "shrink", shrink, nullptr));
    if (!reduced) return std::unexpected(vips_failure("cannot read image", src));
    rc = vips_api.vips_thumbnail_image(reduced.get(), &raw, side, "height", side, "size", VIPS_SIZE_DOWN, nullptr);
  } else {
    rc = vips_api.vips_thumbnail(name.c_str(), &raw, side, "height", side, "size", VIPS_SIZE_DOWN, nullptr);
  }
  if (rc != 0) return std::unexpected(vips_failure("cannot resize", src));
  return Image(raw);
}

// The embedded preview of a RAW file without the metadata it may carry; see below.
std::expected<std::string, std::string> preview_without_metadata(std::string bytes);

class VipsImageTool final : public ImageTool {
 public:
  explicit VipsImageTool(VipsToolOptions opts) : opts_(std::move(opts)) {}

 protected:
  std::expected<void, AppError> do_to_png(const fs::path& src, const fs::path& out) override {
    if (auto ok = require_vips(); !ok) return ok;
    const std::string name = literal_name(src);
    Image img(vips_api.vips_image_new_from_file(name.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!img) return std::unexpected(vips_failure("cannot read image", src));
    if (vips_api.vips_image_get_orientation(img.get()) > 1) {
      // Turning by 90 degrees needs random access, which a sequential load cannot give.
      img.reset(vips_api.vips_image_new_from_file(name.c_str(), nullptr));
      if (!img) return std::unexpected(vips_failure("cannot read image", src));
      VipsImage* upright = nullptr;
      if (vips_api.vips_autorot(img.get(), &upright, nullptr) != 0) {
        return std::unexpected(vips_failure("cannot rotate", src));
      }
      img.reset(upright);
    }
    if (to_srgb_if_profiled(img) != 0) return std::unexpected(vips_failure("cannot convert to sRGB", src));
    if (vips_api.vips_pngsave(img.get(), out.c_str(), "strip", TRUE, nullptr) != 0) {
      return std::unexpected(vips_failure("cannot write PNG from", src));
    }
    return {};
  }

  std::expected<void, AppError> do_resize(const fs::path& src, const fs::path& out,
                                          const ResizeOptions& opts) override {
    if (auto ok = require_vips(); !ok) return ok;
    const std::string name = literal_name(src);
    const int side = static_cast<int>(std::min<std::uint32_t>(opts.max_side, VIPS_MAX_COORD));
    auto img = thumbnail(name, src, side);
    if (!img) return std::unexpected(img.error());
    if (to_srgb_if_profiled(*img) != 0) return std::unexpected(vips_failure("cannot convert to sRGB", src));
    if (opts.format == OutputFormat::Png) {
      if (vips_api.vips_pngsave(img->get(), out.c_str(), "strip", TRUE, nullptr) != 0) {
        return std::unexpected(vips_failure("cannot write PNG from", src));
      }
      return {};
    }
    auto flat = flatten_white(std::move(*img), src);
    if (!flat) return std::unexpected(flat.error());
    const int q = std::clamp<int>(opts.quality, 1, 100);
    if (vips_api.vips_jpegsave(flat->get(), out.c_str(), "Q", q, "strip", TRUE, nullptr) != 0) {
      return std::unexpected(vips_failure("cannot write JPEG from", src));
    }
    return {};
  }

  std::expected<bool, AppError> do_carries_metadata(const fs::path& src) override {
    if (auto ok = require_vips(); !ok) return std::unexpected(ok.error());
    const std::string name = literal_name(src);
    Image head(vips_api.vips_image_new_from_file(name.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
    if (!head) return std::unexpected(vips_failure("cannot read image", src));
    return carries_private_metadata(head.get());
  }

  std::expected<void, AppError> do_raw_preview(const fs::path& src, const fs::path& out) override {
    auto program = process::find_program(opts_.exiftool);
    if (!program) {
      if (program.error().io_kind() == IoKind::NotFound) {
        return std::unexpected(AppError::io(
            IoKind::Unsupported, "RAW preview is not available on this platform: exiftool is not installed"));
      }
      return std::unexpected(program.error());
    }
    process::Options po;
    po.args = {"-b", "-PreviewImage", process::path_argument(src)};
    po.timeout = opts_.exiftool_timeout;
    po.max_capture_bytes = kMaxPreviewBytes + 1;  // one more byte tells an oversized preview
    auto run = process::run(program->native(), po);
    if (!run) return std::unexpected(run.error());
    if (run->timed_out) {
      return std::unexpected(AppError::io(
          IoKind::TimedOut, "exiftool timed out after " + std::to_string(opts_.exiftool_timeout.count()) +
                                " ms reading " + src.string()));
    }
    if (!run->ok()) {
      std::string why = run->exit_code ? "exit code " + std::to_string(*run->exit_code)
                                       : "signal " + std::to_string(run->term_signal);
      std::string err = run->err.substr(0, run->err.find('\n'));
      return std::unexpected(AppError::io(
          IoKind::Other, "exiftool failed (" + why + ") reading " + src.string() + (err.empty() ? "" : ": " + err)));
    }
    if (run->out.empty()) {
      return std::unexpected(AppError::io(IoKind::InvalidData, "no embedded preview in " + src.string()));
    }
    if (run->out_truncated) {
      return std::unexpected(AppError::io(IoKind::InvalidData, "embedded preview too large in " + src.string()));
    }
    auto clean = preview_without_metadata(std::move(run->out));
    if (!clean) {
      return std::unexpected(AppError::io(IoKind::InvalidData, "unreadable embedded preview in " + src.string() +
                                                                   ": " + clean.error()));
    }
    return write_replacing(out, *clean);
  }

 private:
  // Writes under a temporary name beside `out` and renames it into place, so the preview
  // path never holds half a file.
  static std::expected<void, AppError> write_replacing(const fs::path& out, std::string_view bytes) {
    fs::path tmp = out;
    tmp += "." + ids::short_id() + ".tmp";
    auto fail = [&](std::string_view what) {
      int e = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(AppError(app_error::Io{io_kind_from_errno(e), e,
                                                    std::string(what) + " " + out.string() + ": " + os_error_text(e)}));
    };
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create");
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return fail("cannot write");
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return fail("cannot write");
    if (::rename(tmp.c_str(), out.c_str()) != 0) return fail("cannot rename into");
    return {};
  }

  VipsToolOptions opts_;
};

std::unexpected<std::string> memory_failure(std::string_view what) {
  return std::unexpected(std::string(what) + ": " + take_vips_error());
}

// The image in sRGB (its ICC profile applied first) with bands of unsigned char.
std::expected<void, std::string> to_srgb_uchar(Image& img) {
  if (to_srgb_if_profiled(img) != 0) return memory_failure("cannot convert to sRGB");
  VipsImage* step = nullptr;
  if (vips_api.vips_colourspace(img.get(), &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return memory_failure("cannot convert to sRGB");
  }
  img.reset(step);
  if (img->BandFmt != VIPS_FORMAT_UCHAR) {
    if (vips_api.vips_cast(img.get(), &step, VIPS_FORMAT_UCHAR, nullptr) != 0) return memory_failure("cannot convert");
    img.reset(step);
  }
  return {};
}

// Whether a JPEG's data reaches its end-of-image marker after the first scan. libvips 8.14 does
// not refuse a truncated JPEG reliably: the decode runs lazily on its worker threads, and with
// fail_on=truncated the failed tile is logged while the pixel copy may still succeed, the rest
// of the image made up by libjpeg. Entropy-coded data never holds 0xFF 0xD9 (a 0xFF byte there
// is followed by 0x00 or a restart marker), so the marker after the first SOS is the image's
// own end, not that of an EXIF thumbnail ahead of it.
bool jpeg_reaches_its_end(std::span<const std::uint8_t> b) {
  std::size_t pos = 2;  // past SOI
  while (pos + 1 < b.size()) {
    if (b[pos] != 0xFF) return false;
    const std::uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD9) return false;  // ends before any scan
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (pos + 3 >= b.size()) return false;
    const std::size_t length = std::size_t{b[pos + 2]} << 8 | b[pos + 3];
    if (length < 2) return false;
    pos += 2 + length;
    if (marker == 0xDA) {
      for (; pos + 1 < b.size(); ++pos) {
        if (b[pos] == 0xFF && b[pos + 1] == 0xD9) return true;
      }
      return false;
    }
  }
  return false;
}

// The image in `bytes` with only its header read: the pixels decode when something first reads
// them. Random access: the conversions read the whole image once, and a sequential load would
// fail on formats stored bottom-up.
std::expected<Image, std::string> load_image(std::span<const std::uint8_t> bytes, Loader loader) {
  if (const auto& st = start_vips(); !st.ok) return std::unexpected("image library failed to start: " + st.error);
  if (bytes.empty()) return std::unexpected("no image data");
  if (loader == Loader::Jpeg && !jpeg_reaches_its_end(bytes)) {
    return std::unexpected("cannot decode: the JPEG data ends before its end-of-image marker");
  }
  void* buf = const_cast<std::uint8_t*>(bytes.data());  // the loaders only read it
  const std::size_t len = bytes.size();
  VipsImage* raw = nullptr;
  int rc = -1;
  switch (loader) {
    case Loader::Png: rc = vips_api.vips_pngload_buffer(buf, len, &raw, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr); break;
    case Loader::Jpeg: rc = vips_api.vips_jpegload_buffer(buf, len, &raw, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr); break;
    case Loader::Gif: rc = vips_api.vips_gifload_buffer(buf, len, &raw, nullptr); break;
    case Loader::Tiff: rc = vips_api.vips_tiffload_buffer(buf, len, &raw, nullptr); break;
    case Loader::Webp: rc = vips_api.vips_webpload_buffer(buf, len, &raw, nullptr); break;
    case Loader::Magick: rc = vips_api.vips_magickload_buffer(buf, len, &raw, nullptr); break;
  }
  if (rc != 0 || !raw) return memory_failure("cannot decode");
  return Image(raw);
}

// Previews are stored as the camera wrote them, often with an EXIF block of their own. One
// without EXIF, XMP or IPTC is kept byte for byte; one with them is written again (upright,
// sRGB, stripped), which costs a JPEG generation at a high quality.
constexpr int kCleanPreviewQuality = 92;

std::expected<std::string, std::string> preview_without_metadata(std::string bytes) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto loaded = load_image(std::span<const std::uint8_t>(first, bytes.size()), Loader::Jpeg);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Image img = std::move(*loaded);
  if (!carries_private_metadata(img.get())) return bytes;
  VipsImage* step = nullptr;
  if (vips_api.vips_image_get_orientation(img.get()) > 1) {
    if (vips_api.vips_autorot(img.get(), &step, nullptr) != 0) return memory_failure("cannot rotate");
    img.reset(step);
  }
  if (to_srgb_if_profiled(img) != 0) return memory_failure("cannot convert to sRGB");
  void* out = nullptr;
  std::size_t len = 0;
  if (vips_api.vips_jpegsave_buffer(img.get(), &out, &len, "Q", kCleanPreviewQuality, "strip", TRUE, nullptr) != 0 ||
      !out) {
    return memory_failure("cannot encode");
  }
  std::unique_ptr<char, GFree> owned(static_cast<char*>(out));
  return std::string(static_cast<const char*>(out), len);
}

// The image's pixels as bytes, `Bands` a pixel; the image must hold that many bands of unsigned
// char. `failure` words a write that libvips refuses.
template <class Pixels, std::size_t Bands>
std::expected<Pixels, std::string> pixels_of(VipsImage* img, std::string_view failure) {
  std::size_t size = 0;
  void* data = vips_api.vips_image_write_to_memory(img, &size);
  if (!data) return memory_failure(failure);
  std::unique_ptr<char, GFree> owned(static_cast<char*>(data));
  Pixels out;
  out.width = static_cast<std::uint32_t>(img->Xsize);
  out.height = static_cast<std::uint32_t>(img->Ysize);
  if (size != std::size_t{out.width} * out.height * Bands) return std::unexpected("unexpected pixel layout");
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.pixels.assign(bytes, bytes + size);
  return out;
}

// The image's pixels as RGBA bytes; the image must be 4 bands of unsigned char.
std::expected<RgbaPixels, std::string> to_rgba_pixels(VipsImage* img) {
  return pixels_of<RgbaPixels, 4>(img, "cannot read pixels");
}

}  // namespace

std::unique_ptr<ImageTool> make_vips_image_tool(VipsToolOptions opts) {
  return std::make_unique<VipsImageTool>(std::move(opts));
}

namespace {

std::size_t band_bytes(VipsBandFormat format) {
  switch (format) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR: return 1;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT: return 2;
    case VIPS_FORMAT_DOUBLE:
    case VIPS_FORMAT_COMPLEX: return 8;
    case VIPS_FORMAT_DPCOMPLEX: return 16;
    default: return 4;
  }
}

// The loaders read only the header when they return: pixels are decoded on first access, so
// the limits are checked before any pixel buffer exists.
std::optional<std::string> over_limits(const VipsImage* img, const DecodeOptions& limits) {
  const auto width = static_cast<std::uint64_t>(img->Xsize);
  const auto height = static_cast<std::uint64_t>(img->Ysize);
  if (limits.max_side && (width > limits.max_side || height > limits.max_side)) {
    return "the image is " + std::to_string(width) + "x" + std::to_string(height) +
           " pixels, more than the decoder's limit of " + std::to_string(limits.max_side) +
           " pixels a side";
  }
  const std::uint64_t need = width * height * static_cast<std::uint64_t>(img->Bands) *
                             band_bytes(img->BandFmt);
  if (limits.max_bytes && need > limits.max_bytes) {
    return "decoding the image takes " + std::to_string(need) + " bytes, more than the decoder's limit of " +
           std::to_string(limits.max_bytes);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Loader> loader_for_format(image_header::ImageFormat format) {
  using image_header::ImageFormat;
  switch (format) {
    case ImageFormat::Png: return Loader::Png;
    case ImageFormat::Jpeg: return Loader::Jpeg;
    case ImageFormat::Gif: return Loader::Gif;
    case ImageFormat::Tiff: return Loader::Tiff;
    case ImageFormat::Webp: return Loader::Webp;
    case ImageFormat::Bmp:
    case ImageFormat::Ico: return Loader::Magick;
    case ImageFormat::Heic:
    case ImageFormat::Avif: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> decode_limits_refusal(std::uint32_t width, std::uint32_t height) {
  if (width <= kMaxDecodeSide && height <= kMaxDecodeSide && std::uint64_t{width} * height <= kMaxDecodePixels) {
    return std::nullopt;
  }
  return "the image is " + std::to_string(width) + "x" + std::to_string(height) + " pixels, beyond the " +
         std::to_string(kMaxDecodeSide) + " pixels a side and " + std::to_string(kMaxDecodePixels / 1'000'000) +
         " megapixels allowed";
}

std::expected<RgbaPixels, std::string> decode_rgba_with(std::span<const std::uint8_t> bytes, Loader loader,
                                                        const DecodeOptions& options) {
  auto loaded = load_image(bytes, loader);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Image img = std::move(*loaded);
  if (auto over = over_limits(img.get(), options)) return std::unexpected("cannot decode: " + *over);
  VipsImage* step = nullptr;
  if (options.upright && vips_api.vips_image_get_orientation(img.get()) > 1) {
    if (vips_api.vips_autorot(img.get(), &step, nullptr) != 0) return memory_failure("cannot rotate");
    img.reset(step);
  }
  if (auto srgb = to_srgb_uchar(img); !srgb) return std::unexpected(std::move(srgb.error()));
  if (vips_api.vips_image_get_bands(img.get()) == 3) {
    if (vips_api.vips_addalpha(img.get(), &step, nullptr) != 0) return memory_failure("cannot add alpha");
    img.reset(step);
  }
  if (vips_api.vips_image_get_bands(img.get()) != 4) return std::unexpected("unsupported band layout");
  return to_rgba_pixels(img.get());
}

std::expected<RgbaPixels, std::string> decode_rgba(std::span<const std::uint8_t> bytes, Loader loader) {
  return decode_rgba_with(bytes, loader, DecodeOptions{});
}

std::expected<std::string, std::string> encode_png(const RgbaPixels& image) {
  if (const auto& st = start_vips(); !st.ok) return std::unexpected("image library failed to start: " + st.error);
  if (image.width == 0 || image.height == 0 || image.width > VIPS_MAX_COORD || image.height > VIPS_MAX_COORD ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected("invalid image dimensions");
  }
  Image in(vips_api.vips_image_new_from_memory(image.pixels.data(), image.pixels.size(),
                                               static_cast<int>(image.width), static_cast<int>(image.height), 4,
                                               VIPS_FORMAT_UCHAR));
  if (!in) return memory_failure("cannot wrap pixels");
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_api.vips_pngsave_buffer(in.get(), &buf, &len, "strip", TRUE, nullptr) != 0) {
    return memory_failure("cannot encode PNG");
  }
  std::unique_ptr<char, GFree> owned(static_cast<char*>(buf));
  return std::string(static_cast<const char*>(buf), len);
}

std::expected<RgbaPixels, std::string> resize_rgba(std::span<const std::uint8_t> src, std::uint32_t src_width,
                                                   std::uint32_t src_height, std::uint32_t width,
                                                   std::uint32_t height, ResizeKernel kernel) {
  if (const auto& st = start_vips(); !st.ok) return std::unexpected("image library failed to start: " + st.error);
  if (src_width == 0 || src_height == 0 || width == 0 || height == 0 || src_width > VIPS_MAX_COORD ||
      src_height > VIPS_MAX_COORD || width > VIPS_MAX_COORD || height > VIPS_MAX_COORD ||
      src.size() != std::size_t{src_width} * src_height * 4) {
    return std::unexpected("invalid resize dimensions");
  }
  Image in(vips_api.vips_image_new_from_memory(src.data(), src.size(), static_cast<int>(src_width),
                                               static_cast<int>(src_height), 4, VIPS_FORMAT_UCHAR));
  if (!in) return memory_failure("cannot wrap pixels");
  const double hscale = static_cast<double>(width) / src_width;
  const double vscale = static_cast<double>(height) / src_height;
  VipsImage* raw = nullptr;
  const VipsKernel k = kernel == ResizeKernel::Triangle ? VIPS_KERNEL_LINEAR : VIPS_KERNEL_LANCZOS3;
  if (vips_api.vips_resize(in.get(), &raw, hscale, "vscale", vscale, "kernel", k, nullptr) != 0) {
    return memory_failure("cannot resize");
  }
  Image img(raw);
  // libvips rounds the output size its own way; a side one pixel off is cut or its edge repeated.
  if (img->Xsize != static_cast<int>(width) || img->Ysize != static_cast<int>(height)) {
    VipsImage* step = nullptr;
    const int cw = std::min(img->Xsize, static_cast<int>(width));
    const int ch = std::min(img->Ysize, static_cast<int>(height));
    if (vips_api.vips_extract_area(img.get(), &step, 0, 0, cw, ch, nullptr) != 0) return memory_failure("cannot crop");
    img.reset(step);
    if (vips_api.vips_embed(img.get(), &step, 0, 0, static_cast<int>(width), static_cast<int>(height), "extend",
                            VIPS_EXTEND_COPY, nullptr) != 0) {
      return memory_failure("cannot extend");
    }
    img.reset(step);
  }
  return to_rgba_pixels(img.get());
}

namespace {

// Grey and RGB in 8 or 16 bits are kept as they are; everything else is made 8-bit sRGB.
bool keeps_layout(const VipsImage* img) {
  const bool depth = img->BandFmt == VIPS_FORMAT_UCHAR || img->BandFmt == VIPS_FORMAT_USHORT;
  const bool space = img->Type == VIPS_INTERPRETATION_B_W || img->Type == VIPS_INTERPRETATION_GREY16 ||
                     img->Type == VIPS_INTERPRETATION_sRGB || img->Type == VIPS_INTERPRETATION_RGB16;
  return depth && space && img->Bands >= 1 && img->Bands <= 4;
}

// 16-bit samples scaled to 8 bits (round(v / 257)); 8-bit pictures are copied.
std::vector<std::uint8_t> eight_bit_samples(const Picture& p) {
  if (p.depth == SampleDepth::U8) return p.samples;
  std::vector<std::uint8_t> out(p.samples.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint16_t v = 0;
    std::memcpy(&v, p.samples.data() + i * 2, 2);
    out[i] = static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257);
  }
  return out;
}

}  // namespace

std::expected<Picture, std::string> decode_picture(std::span<const std::uint8_t> bytes, Loader loader,
                                                   const DecodeLimits& limits) {
  auto loaded = load_image(bytes, loader);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Image img = std::move(*loaded);
  // The loaders read the header only; the pixels are decoded by the copy to memory below.
  const std::uint64_t w = static_cast<std::uint64_t>(img->Xsize);
  const std::uint64_t h = static_cast<std::uint64_t>(img->Ysize);
  if (w > limits.max_side || h > limits.max_side) {
    return std::unexpected("the image is " + std::to_string(w) + "x" + std::to_string(h) + " pixels, beyond " +
                           std::to_string(limits.max_side) + " pixels a side");
  }
  if (w * h > limits.max_pixels) {
    return std::unexpected("the image has " + std::to_string(w * h) + " pixels, more than " +
                           std::to_string(limits.max_pixels));
  }
  const std::uint64_t decoded = w * h * static_cast<std::uint64_t>(img->Bands) * band_bytes(img->BandFmt);
  if (decoded > limits.max_bytes) {
    return std::unexpected("decoding needs " + std::to_string(decoded) + " bytes, more than the " +
                           std::to_string(limits.max_bytes) + " allowed");
  }
  if (to_srgb_if_profiled(img) != 0) return memory_failure("cannot convert to sRGB");
  VipsImage* step = nullptr;
  if (!keeps_layout(img.get())) {
    if (vips_api.vips_colourspace(img.get(), &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
      return memory_failure("cannot convert to sRGB");
    }
    img.reset(step);
    if (img->BandFmt != VIPS_FORMAT_UCHAR) {
      if (vips_api.vips_cast(img.get(), &step, VIPS_FORMAT_UCHAR, nullptr) != 0) return memory_failure("cannot convert");
      img.reset(step);
    }
    if (img->Bands > 4) {
      if (vips_api.vips_extract_band(img.get(), &step, 0, "n", 4, nullptr) != 0) return memory_failure("cannot convert");
      img.reset(step);
    }
  }
  Picture out;
  out.width = static_cast<std::uint32_t>(img->Xsize);
  out.height = static_cast<std::uint32_t>(img->Ysize);
  out.bands = static_cast<std::uint8_t>(img->Bands);
  out.depth = img->BandFmt == VIPS_FORMAT_USHORT ? SampleDepth::U16 : SampleDepth::U8;
  std::size_t size = 0;
  void* data = vips_api.vips_image_write_to_memory(img.get(), &size);
  if (!data) return memory_failure("cannot decode");
  std::unique_ptr<char, GFree> owned(static_cast<char*>(data));
  const std::size_t expected =
      std::size_t{out.width} * out.height * out.bands * (out.depth == SampleDepth::U16 ? 2 : 1);
  if (size != expected) return std::unexpected("unexpected pixel layout");
  const auto* first = static_cast<const std::uint8_t*>(data);
  if (out.bands == 3 && out.depth == SampleDepth::U8) out.samples.reserve(size / 3 * 4);
  out.samples.assign(first, first + size);
  return out;
}

std::expected<std::string, std::string> encode_picture(const Picture& picture, EncodeFormat format,
                                                       int jpeg_quality) {
  if (const auto& st = start_vips(); !st.ok) return std::unexpected("image library failed to start: " + st.error);
  const std::size_t sample = picture.depth == SampleDepth::U16 ? 2 : 1;
  if (picture.width == 0 || picture.height == 0 || picture.bands < 1 || picture.bands > 4 ||
      picture.width > VIPS_MAX_COORD || picture.height > VIPS_MAX_COORD ||
      picture.samples.size() != std::size_t{picture.width} * picture.height * picture.bands * sample) {
    return std::unexpected("invalid picture dimensions");
  }
  const bool wide = picture.depth == SampleDepth::U16 && (format == EncodeFormat::Png || format == EncodeFormat::Tiff);
  std::vector<std::uint8_t> narrowed;
  const std::vector<std::uint8_t>* samples = &picture.samples;
  if (!wide && picture.depth == SampleDepth::U16) {
    narrowed = eight_bit_samples(picture);
    samples = &narrowed;
  }
  Image img(vips_api.vips_image_new_from_memory(samples->data(), samples->size(), static_cast<int>(picture.width),
                                                static_cast<int>(picture.height), picture.bands,
                                                wide ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR));
  if (!img) return memory_failure("cannot wrap pixels");
  const bool grey = picture.bands <= 2;
  const VipsInterpretation space = wide ? (grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16)
                                        : (grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
  VipsImage* step = nullptr;
  if (vips_api.vips_copy(img.get(), &step, "interpretation", space, nullptr) != 0) return memory_failure("cannot wrap pixels");
  img.reset(step);
  if (format == EncodeFormat::Jpeg && (picture.bands == 2 || picture.bands == 4)) {
    if (vips_api.vips_extract_band(img.get(), &step, 0, "n", picture.bands - 1, nullptr) != 0) {
      return memory_failure("cannot drop the alpha band");
    }
    img.reset(step);
  }
  void* out = nullptr;
  std::size_t len = 0;
  int rc = -1;
  // A picture carries pixels only, so no metadata of its source asks to be kept; without "strip"
  // the savers add a block of their own (an EXIF block with libvips' defaults in every JPEG).
  switch (format) {
    case EncodeFormat::Png: rc = vips_api.vips_pngsave_buffer(img.get(), &out, &len, "strip", TRUE, nullptr); break;
    case EncodeFormat::Jpeg:
      rc = vips_api.vips_jpegsave_buffer(img.get(), &out, &len, "Q", std::clamp(jpeg_quality, 1, 100), "strip", TRUE,
                                         nullptr);
      break;
    case EncodeFormat::Webp: rc = vips_api.vips_webpsave_buffer(img.get(), &out, &len, "strip", TRUE, nullptr); break;
    case EncodeFormat::WebpLossless:
      rc = vips_api.vips_webpsave_buffer(img.get(), &out, &len, "lossless", TRUE, "strip", TRUE, nullptr);
      break;
    case EncodeFormat::Gif: rc = vips_api.vips_gifsave_buffer(img.get(), &out, &len, "strip", TRUE, nullptr); break;
    case EncodeFormat::Tiff: rc = vips_api.vips_tiffsave_buffer(img.get(), &out, &len, "strip", TRUE, nullptr); break;
    case EncodeFormat::Bmp:
      rc = vips_api.vips_magicksave_buffer(img.get(), &out, &len, "format", "bmp", "strip", TRUE, nullptr);
      break;
  }
  std::unique_ptr<char, GFree> owned(static_cast<char*>(out));
  if (rc != 0 || !out) return memory_failure("cannot encode");
  return std::string(static_cast<const char*>(out), len);
}

namespace {

// The loader for bytes whose content no header reader recognised, from the file's extension.
// ImageMagick's loader is never chosen this way: it would pick a coder from the content itself.
std::optional<Loader> loader_for_extension(std::string_view ext) {
  std::string e(ext);
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (e == "png") return Loader::Png;
  if (e == "jpg" || e == "jpeg") return Loader::Jpeg;
  if (e == "gif") return Loader::Gif;
  if (e == "tif" || e == "tiff") return Loader::Tiff;
  if (e == "webp") return Loader::Webp;
  return std::nullopt;
}

// Whether a PNG's chunks reach IEND. libpng's reader fails on a cut file only while the pixels
// stream through it; the random-access load here decodes on first access and the failed tile is
// only logged (as for a cut JPEG, above).
bool png_reaches_its_end(std::span<const std::uint8_t> b) {
  std::size_t pos = 8;  // past the signature
  while (pos + 8 <= b.size()) {
    const std::uint64_t length = std::uint64_t{b[pos]} << 24 | std::uint64_t{b[pos + 1]} << 16 |
                                 std::uint64_t{b[pos + 2]} << 8 | b[pos + 3];
    if (std::memcmp(b.data() + pos + 4, "IEND", 4) == 0) return true;
    pos += 12 + length;
  }
  return false;
}

}  // namespace

namespace {

struct ThumbnailSource {
  Image img;
  Loader loader;
};

// The image of a thumbnail_rgb with only its header read, refused beyond the limits.
std::expected<ThumbnailSource, std::string> thumbnail_source(std::span<const std::uint8_t> bytes,
                                                             std::string_view extension_hint,
                                                             const ThumbnailLimits& limits) {
  std::optional<Loader> loader;
  const auto header = image_header::read_image_header(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (header) {
    loader = loader_for_format(header->format);
    if (!loader) return std::unexpected(std::string("no decoder for ") + std::string(image_header::format_name(header->format)));
  } else {
    loader = loader_for_extension(extension_hint);
    if (!loader) return std::unexpected("the image format is not recognised");
  }
  if (*loader == Loader::Png && !png_reaches_its_end(bytes)) {
    return std::unexpected("cannot decode: the PNG data ends before its IEND chunk");
  }
  auto loaded = load_image(bytes, *loader);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  Image img = std::move(*loaded);
  if (auto over = over_limits(img.get(), DecodeOptions{.max_side = limits.max_side, .max_bytes = limits.max_bytes})) {
    return std::unexpected("cannot decode: " + *over);
  }
  return ThumbnailSource{std::move(img), *loader};
}

}  // namespace

std::optional<std::string> thumbnail_refusal(std::span<const std::uint8_t> bytes,
                                             std::string_view extension_hint,
                                             const ThumbnailLimits& limits) {
  auto source = thumbnail_source(bytes, extension_hint, limits);
  if (!source) return std::move(source.error());
  return std::nullopt;
}

std::expected<RgbPixels, std::string> thumbnail_rgb(std::span<const std::uint8_t> bytes,
                                                    std::string_view extension_hint,
                                                    std::uint32_t max_side,
                                                    const ThumbnailLimits& limits) {
  if (max_side == 0 || max_side > VIPS_MAX_COORD) return std::unexpected("invalid thumbnail size");
  auto source = thumbnail_source(bytes, extension_hint, limits);
  if (!source) return std::unexpected(std::move(source.error()));
  Image img = std::move(source->img);
  const std::optional<Loader> loader = source->loader;
  // A JPEG is decoded at the smallest DCT scale that still covers the box, as the file
  // thumbnails are: a 6000-pixel photo for a 48-pixel box decodes at 750 pixels.
  const int side = static_cast<int>(max_side);
  if (*loader == Loader::Jpeg) {
    const int shrink = jpeg_shrink_for(img->Xsize, img->Ysize, side);
    if (shrink > 1) {
      VipsImage* raw = nullptr;
      void* buf = const_cast<std::uint8_t*>(bytes.data());  // the loader only reads it
      if (vips_api.vips_jpegload_buffer(buf, bytes.size(), &raw, "shrink", shrink, "fail_on",
                                        VIPS_FAIL_ON_TRUNCATED, nullptr) != 0 ||
          !raw) {
        return memory_failure("cannot decode");
      }
      img.reset(raw);
    }
  }
  VipsImage* step = nullptr;
  // Dropped before the reduction: the thumbnail would premultiply by alpha, and a transparent
  // pixel keeps its colour here.
  if (vips_api.vips_image_hasalpha(img.get()) && img->Bands > 1) {
    if (vips_api.vips_extract_band(img.get(), &step, 0, "n", img->Bands - 1, nullptr) != 0) {
      return memory_failure("cannot drop the alpha band");
    }
    img.reset(step);
  }
  if (vips_api.vips_thumbnail_image(img.get(), &step, side, "height", side, "size", VIPS_SIZE_BOTH, nullptr) != 0) {
    return memory_failure("cannot resize");
  }
  img.reset(step);
  if (auto srgb = to_srgb_uchar(img); !srgb) return std::unexpected(std::move(srgb.error()));
  if (img->Bands < 3) return std::unexpected("unsupported band layout");
  if (img->Bands > 3) {
    if (vips_api.vips_extract_band(img.get(), &step, 0, "n", 3, nullptr) != 0) {
      return memory_failure("cannot drop the alpha band");
    }
    img.reset(step);
  }
  return pixels_of<RgbPixels, 3>(img.get(), "cannot decode");
}

}  // namespace zorv::image_tool
