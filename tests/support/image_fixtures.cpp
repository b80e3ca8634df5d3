/*
 * Builds test pictures in memory with libvips, encodes them in the wanted format, and reads
 * pictures back from disk to check their size, pixels and metadata. A picture starts as noise,
 * gains alpha, frames, orientation and colour profile as its spec asks, and is then encoded; WebP
 * may also be rewritten into its simple form. Photo metadata is written and listed by running
 * exiftool. A missing encoder or tool gives an empty result that the caller can act on, while a
 * failure to build the base picture aborts the whole test run. Once the tests are done, a
 * googletest environment shuts libvips down.
 */
#include "support/image_fixtures.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <vips/vips.h>

namespace zorv::testing {

namespace {

// A libvips image is a GObject and an operation keeps its own reference to its inputs, so a handle
// may drop its image as soon as the next step is built.
struct Unref {
  void operator()(VipsImage* p) const { g_object_unref(p); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// Comes first in each public function that uses libvips; later calls do nothing, from whichever
// thread.
void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("zorv-tests") != 0) {
      std::fprintf(stderr, "libvips failed to start: %s\n", vips_error_buffer());
      std::abort();
    }
  });
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "image fixture: %s: %s\n", what, vips_error_buffer());
  std::abort();
}

// A noisy RGB(A) picture: noise makes lossy quality settings visible in the file size.
Image base_image(const FixtureSpec& s) {
  VipsImage *noise = nullptr, *u8 = nullptr, *rgb = nullptr;
  // Operations return non-zero on failure. They mostly build a pipeline, and the pixels are
  // computed when an encoder asks for them.
  if (vips_gaussnoise(&noise, s.width, s.height, "mean", 128.0, "sigma", 40.0, nullptr)) die("gaussnoise");
  Image n(noise);
  // The noise is floating point; the cast clips it to 0..255.
  if (vips_cast_uchar(n.get(), &u8, nullptr)) die("cast");
  Image c(u8);
  // The same band three times, so the noise is grey: red, green and blue are equal in each pixel.
  VipsImage* bands[3] = {c.get(), c.get(), c.get()};
  if (vips_bandjoin(bands, &rgb, 3, nullptr)) die("bandjoin");
  Image img(rgb);
  vips_image_set_int(img.get(), "interpretation", VIPS_INTERPRETATION_sRGB);
  img->Type = VIPS_INTERPRETATION_sRGB;
  if (s.alpha) {
    VipsImage *xyz = nullptr, *x = nullptr, *mask = nullptr, *with = nullptr;
    if (vips_xyz(&xyz, s.width, s.height, nullptr)) die("xyz");
    Image xy(xyz);
    if (vips_extract_band(xy.get(), &x, 0, nullptr)) die("extract");
    Image xi(x);
    // Band 0 of the xyz image is the column number, and the comparison gives 255 where it holds
    // and 0 elsewhere. At width 10, columns 0 to 4 are transparent and 5 to 9 opaque.
    if (vips_moreeq_const1(xi.get(), &mask, s.width / 2.0, nullptr)) die("moreeq");
    Image m(mask);
    if (vips_bandjoin2(img.get(), m.get(), &with, nullptr)) die("bandjoin2");
    img.reset(with);
  }
  if (s.frames > 1) {
    // Each frame is the same picture, stacked in one column: 3 frames of height 20 make an image
    // 60 high. The page-height set below tells the encoders where to cut it.
    std::vector<VipsImage*> pages(static_cast<std::size_t>(s.frames), img.get());
    VipsImage* joined = nullptr;
    if (vips_arrayjoin(pages.data(), &joined, s.frames, "across", 1, nullptr)) die("arrayjoin");
    img.reset(joined);
  }
  VipsImage* copy = nullptr;
  // Metadata should be changed only on a private copy, since libvips may share an image with other
  // users.
  if (vips_copy(img.get(), &copy, nullptr)) die("copy");
  img.reset(copy);
  if (s.frames > 1) vips_image_set_int(img.get(), "page-height", s.height);
  // Only the tag is set and the pixels are not turned. 1 means upright and adds no tag.
  if (s.orientation != 1) vips_image_set_int(img.get(), "orientation", s.orientation);
  if (s.profile) {
    VipsImage* tagged = nullptr;
    // Converts the pixels to the wanted profile and attaches it. The noise carries no profile of
    // its own, so sRGB is named as the source.
    if (vips_icc_transform(img.get(), &tagged, s.profile, "input_profile", "srgb", nullptr)) die("icc_transform");
    img.reset(tagged);
  }
  return img;
}

}  // namespace

std::string_view fixture_name(FixtureFormat f) {
  switch (f) {
    case FixtureFormat::Png: return "png";
    case FixtureFormat::Jpeg: return "jpeg";
    case FixtureFormat::Gif: return "gif";
    case FixtureFormat::Webp: return "webp";
    case FixtureFormat::WebpLossless: return "webp_lossless";
    case FixtureFormat::Tiff: return "tiff";
    case FixtureFormat::BigTiff: return "bigtiff";
    case FixtureFormat::Heic: return "heic";
    case FixtureFormat::Avif: return "avif";
    case FixtureFormat::Bmp: return "bmp";
    case FixtureFormat::Ico: return "ico";
  }
  // Reached only by a value outside the enum.
  return "?";
}

// WebP in its simple form: RIFF header and the single "VP8 " or "VP8L" chunk, without the
// extended "VP8X" header libvips always writes. Returns the input when there is no such chunk.
std::string simple_webp(const std::string& b) {
  auto le32 = [&](std::size_t o) {
    // Each byte goes through uint8_t first, or one above 0x7f could be sign-extended and spoil the
    // higher bits.
    return std::uint32_t(std::uint8_t(b[o])) | std::uint32_t(std::uint8_t(b[o + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[o + 2])) << 16 | std::uint32_t(std::uint8_t(b[o + 3])) << 24;
  };
  // The chunks start at 12, after "RIFF", the size and "WEBP". Each has an 8-byte header: a
  // four-character name and the payload size.
  for (std::size_t pos = 12; pos + 8 <= b.size();) {
    std::string_view fourcc(b.data() + pos, 4);
    std::size_t size = le32(pos + 4);
    // Payloads are padded to an even length that the size field leaves out: a size of 5 takes 8 +
    // 5 + 1 = 14 bytes.
    std::size_t chunk = 8 + size + (size & 1);
    if (pos + chunk > b.size()) break;
    if (fourcc == "VP8 " || fourcc == "VP8L") {
      // The RIFF size counts what follows it, "WEBP" and the chunk: a 14-byte chunk gives 18, in a
      // file of 26 bytes.
      std::uint32_t riff = static_cast<std::uint32_t>(4 + chunk);
      std::string out = "RIFF";
      for (int i = 0; i < 4; ++i) out += static_cast<char>((riff >> (8 * i)) & 0xff);
      return out + "WEBP" + b.substr(pos, chunk);
    }
    pos += chunk;
  }
  return b;
}

std::optional<std::string> make_image(FixtureFormat f, const FixtureSpec& spec) {
  start();
  Image img = base_image(spec);
  void* buf = nullptr;
  size_t len = 0;
  int rc = 0;
  switch (f) {
    case FixtureFormat::Png: rc = vips_pngsave_buffer(img.get(), &buf, &len, nullptr); break;
    case FixtureFormat::Jpeg: rc = vips_jpegsave_buffer(img.get(), &buf, &len, "Q", spec.quality, nullptr); break;
    case FixtureFormat::Gif: rc = vips_gifsave_buffer(img.get(), &buf, &len, nullptr); break;
    case FixtureFormat::Webp:
      // "strip" leaves metadata out, so an orientation in the spec leaves no tag in a WebP of
      // either kind.
      rc = vips_webpsave_buffer(img.get(), &buf, &len, "Q", spec.quality, "strip", TRUE, nullptr);
      break;
    case FixtureFormat::WebpLossless:
      rc = vips_webpsave_buffer(img.get(), &buf, &len, "lossless", TRUE, "strip", TRUE, nullptr);
      break;
    case FixtureFormat::Tiff: rc = vips_tiffsave_buffer(img.get(), &buf, &len, nullptr); break;
    case FixtureFormat::BigTiff: rc = vips_tiffsave_buffer(img.get(), &buf, &len, "bigtiff", TRUE, nullptr); break;
    case FixtureFormat::Heic:
      rc = vips_heifsave_buffer(img.get(), &buf, &len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC,
                                nullptr);
      break;
    case FixtureFormat::Avif:
      rc = vips_heifsave_buffer(img.get(), &buf, &len, "compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1,
                                nullptr);
      break;
    // BMP and ICO are written through ImageMagick, so they need a libvips built with it.
    case FixtureFormat::Bmp: rc = vips_magicksave_buffer(img.get(), &buf, &len, "format", "bmp", nullptr); break;
    case FixtureFormat::Ico: rc = vips_magicksave_buffer(img.get(), &buf, &len, "format", "ico", nullptr); break;
  }
  if (rc != 0) {
    // The error text is cleared so that a later failure does not print this one as well.
    vips_error_clear();
    return std::nullopt;
  }
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  // Lossy WebP keeps alpha in a chunk of its own and animation needs several, which the simple
  // form cannot hold. The lossless chunk carries alpha itself, so there only the frame count
  // matters.
  bool simple_form = (f == FixtureFormat::Webp && !spec.alpha && spec.frames == 1) ||
                     (f == FixtureFormat::WebpLossless && spec.frames == 1);
  return simple_form ? simple_webp(out) : out;
}

namespace {

// Single-quoted for /bin/sh.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  // A quote ends the quoted part, adds an escaped quote and opens a new part: it's becomes
  // 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The arguments reach the shell as they are, so callers must quote paths. The result is empty when
// the tool is absent, cannot be started or exits with an error.
std::optional<std::string> run_exiftool(const std::string& args) {
  if (!std::filesystem::exists("/usr/bin/exiftool")) return std::nullopt;
  const std::string command = "/usr/bin/exiftool " + args + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  // Released from the pointer first, so that the pipe is closed once and its exit status can be
  // read.
  if (::pclose(pipe.release()) != 0) return std::nullopt;
  return out;
}

}  // namespace

bool add_photo_metadata(const std::filesystem::path& path) {
  // Changes the file in place; without -overwrite_original the tool would leave a backup beside
  // it. The tags cover the GPS, camera, XMP and IPTC groups that photo_metadata() looks for.
  return run_exiftool("-q -overwrite_original -GPSLatitude=48.8584 -GPSLatitudeRef=N -GPSLongitude=2.2945 "
                      "-GPSLongitudeRef=E -GPSAltitude=35 -Make=Zorvcam -XMP-dc:Creator='Ada Example' "
                      "-IPTC:Keywords=home " +
                      shell_quoted(path.native()))
      .has_value();
}

std::optional<std::vector<std::string>> photo_metadata(const std::filesystem::path& path) {
  // -G1 puts the group before each key, as in "IFD0:Make", and -a keeps repeated tags. An empty
  // list in the end means that nothing was found, nullopt that the file could not be examined.
  auto out = run_exiftool("-j -G1 -a " + shell_quoted(path.native()));
  if (!out) return std::nullopt;
  // Parsing without exceptions: bad JSON gives a discarded value, which the is_array() check turns
  // away.
  auto parsed = nlohmann::json::parse(*out, nullptr, false);
  if (!parsed.is_array() || parsed.size() != 1 || !parsed[0].is_object()) return std::nullopt;
  // Matched as prefixes: "IFD" covers IFD0 and IFD1, "XMP" covers XMP-dc.
  static constexpr std::string_view kPrivateGroups[] = {"IFD", "ExifIFD", "SubIFD", "GPS", "InteropIFD", "XMP",
                                                        "IPTC", "Photoshop", "MakerNotes", "ICC"};
  std::vector<std::string> found;
  for (const auto& [key, value] : parsed[0].items()) {
    const auto colon = key.find(':');
    if (colon == std::string::npos) continue;  // SourceFile
    const std::string_view group = std::string_view(key).substr(0, colon);
    // Catches positions reported under a group not listed, such as "Composite:GPSPosition".
    bool hit = key.find("GPS") != std::string::npos;
    for (auto g : kPrivateGroups) hit = hit || group.starts_with(g);
    if (hit) found.push_back(key);
  }
  return found;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed here so that a failed write is noticed; the stream's destructor would swallow the
  // error.
  if (!f.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

// A file that cannot be opened reads as empty.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::optional<Decoded> decode(const std::filesystem::path& path) {
  start();
  // The empty brackets are libvips' option list. With them at the end, brackets in the path itself
  // are not taken for options.
  std::string name = path.native() + "[]";
  Image img(vips_image_new_from_file(name.c_str(), nullptr));
  double avg = 0;
  // Opening reads little more than the header; the mean goes through the pixels, so data that the
  // decoder rejects fails here.
  if (!img || vips_avg(img.get(), &avg, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  Decoded d;
  d.width = img->Xsize;
  // For a picture loaded as stacked frames this is the height of one frame, otherwise the full
  // height.
  d.height = vips_image_get_page_height(img.get());
  d.bands = img->Bands;
  d.mean = avg;
  const char* loader = nullptr;
  if (vips_image_get_string(img.get(), "vips-loader", &loader) == 0 && loader) d.loader = loader;
  return d;
}

std::optional<std::vector<double>> pixel_at(const std::filesystem::path& path, int x, int y) {
  start();
  std::string name = path.native() + "[]";
  Image img(vips_image_new_from_file(name.c_str(), nullptr));
  double* vec = nullptr;
  int n = 0;
  // Gives one value per band. A point outside the picture is an error and so gives nullopt.
  if (!img || vips_getpoint(img.get(), &vec, &n, x, y, nullptr) != 0) {
    vips_error_clear();
    return std::nullopt;
  }
  std::vector<double> v(vec, vec + n);
  g_free(vec);
  return v;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zorv-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer.
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing; what cannot be removed is left behind.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zorv::testing

namespace {

// libvips keeps its worker threads idle until vips_shutdown joins them. Left alive at exit,
// each holds glib's per-thread slice cache (2 KB, reachable only through the thread's pthread
// key data), which LeakSanitizer reports as a direct leak on some runs. Joining them once all
// tests are done lets glib free those caches. vips_get_argv0 is set only once vips_init ran,
// here or in the application's image tool (the same library).
class VipsShutdownEnvironment : public ::testing::Environment {
 public:
  // Runs after the last test, and no libvips image or call may follow it.
  void TearDown() override {
    if (vips_get_argv0() != nullptr) vips_shutdown();
  }
};

// Registered during static initialisation, before main() runs the tests. Googletest takes
// ownership and deletes the object.
[[maybe_unused]] ::testing::Environment* const vips_shutdown_environment =
    ::testing::AddGlobalTestEnvironment(new VipsShutdownEnvironment);

}  // namespace
