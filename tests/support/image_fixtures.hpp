#pragma once
// Test images made with libvips (encoded in memory) and a full decode of image files for
// checking outputs, so tests need no binary fixtures and no libvips headers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::testing {

// Bmp and Ico go through libvips' ImageMagick saver.
enum class FixtureFormat { Png, Jpeg, Gif, Webp, WebpLossless, Tiff, BigTiff, Heic, Avif, Bmp, Ico };

std::string_view fixture_name(FixtureFormat f);

struct FixtureSpec {
  int width = 64;
  int height = 48;
  bool alpha = false;    // left half transparent, right half opaque
  int frames = 1;        // > 1: an animation of `frames` pages (GIF, WebP)
  int orientation = 1;   // EXIF orientation written with the image (JPEG)
  int quality = 90;      // lossy formats
  // A built-in ICC profile of libvips the pixels are converted into and tagged with: "srgb"
  // (an sRGB image that says so) or "cmyk" (a four-band CMYK image, JPEG and TIFF).
  const char* profile = nullptr;
};

// The encoded image, or nullopt when this libvips build cannot write the format (HEIC and
// AVIF depend on libheif's encoders).
std::optional<std::string> make_image(FixtureFormat f, const FixtureSpec& spec);

// The first 33 bytes of a PNG of the given size (signature and IHDR chunk, an empty CRC): enough
// for readers that only look at the header.
inline std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b += std::string("\0\0\0\x0dIHDR", 8);
  for (std::uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  b += std::string("\x08\x06\0\0\0", 5);
  b += std::string(4, '\0');
  return b;
}

// Photo metadata written into an image file with exiftool (/usr/bin/exiftool): a GPS position,
// an XMP creator and IPTC keywords, as a phone or a photo library leaves them. False when
// exiftool is missing or failed.
bool add_photo_metadata(const std::filesystem::path& path);

// The metadata exiftool reads from a file that could tell about the photo or its maker: every tag
// of the EXIF, GPS, XMP, IPTC, Photoshop, maker-note and ICC-profile groups, and any tag of
// another group whose name mentions GPS, each as "group:tag". Empty for a clean file; nullopt
// when exiftool could not read it.
std::optional<std::vector<std::string>> photo_metadata(const std::filesystem::path& path);

// Writes `bytes` to `path` (test helper; aborts the test process on failure).
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

struct Decoded {
  int width = 0;
  int height = 0;      // of the first page
  int bands = 0;
  std::string loader;  // libvips loader name, e.g. "pngload", "jpegload"
  double mean = 0;     // of all samples of all bands
};

// Fully decodes the file; nullopt when libvips cannot.
std::optional<Decoded> decode(const std::filesystem::path& path);

// The pixel at (x, y) of the decoded file, one value per band.
std::optional<std::vector<double>> pixel_at(const std::filesystem::path& path, int x, int y);

// A fresh temporary folder, removed with its content when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace zorv::testing
