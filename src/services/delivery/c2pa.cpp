/*
 * Looks for Content Credentials in the bytes of an image and words the refusal for a file that has
 * them. Three walkers follow the structure of JPEG, PNG and WebP, and each returns false at once
 * for data that does not open with its own signature. If none finds a manifest, the whole input is
 * searched for the manifest's identifier. Sizes read from the file are checked or added with
 * saturation, so a damaged file ends a walk early instead of causing a read past the end.
 */
#include "delivery/c2pa.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "core/text.hpp"

namespace zorv::delivery {

namespace {

using Bytes = std::span<const std::byte>;

constexpr std::array<std::byte, 16> kManifestUuid = {
    std::byte{0x63}, std::byte{0x32}, std::byte{0x70}, std::byte{0x61}, std::byte{0x00}, std::byte{0x11},
    std::byte{0x00}, std::byte{0x10}, std::byte{0x80}, std::byte{0x00}, std::byte{0x00}, std::byte{0xAA},
    std::byte{0x00}, std::byte{0x38}, std::byte{0x9B}, std::byte{0x71}};

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

// Stops at the largest value instead of wrapping round; a wrapped offset could send a walker back
// to bytes it has already passed.
std::size_t sat_add(std::size_t a, std::size_t b) { return a > kMax - b ? kMax : a + b; }

std::uint8_t at(Bytes b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

bool holds(Bytes hay, std::span<const std::byte> needle) {
  if (hay.size() < needle.size()) return false;
  // Horspool skips over long stretches without the pattern's bytes: the whole-file scan runs
  // over every byte of a large photo.
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  return std::search(hay.begin(), hay.end(), searcher) != hay.end();
}

bool holds_text(Bytes hay, std::string_view needle) {
  return holds(hay, std::as_bytes(std::span<const char>(needle.data(), needle.size())));
}

bool bytes_equal(Bytes b, std::size_t off, std::string_view text) {
  // The offset is compared first, because the subtraction after it would wrap for an offset past
  // the end.
  if (off > b.size() || b.size() - off < text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (at(b, off + i) != static_cast<std::uint8_t>(text[i])) return false;
  }
  return true;
}

// Goes from marker to marker through the header segments and searches each APP11 payload by
// itself.
bool jpeg_walk(Bytes b) {
  if (b.size() < 4 || at(b, 0) != 0xFF || at(b, 1) != 0xD8) return false;
  std::size_t off = 2;
  while (off < b.size()) {
    if (at(b, off) != 0xFF) return false;
    while (off < b.size() && at(b, off) == 0xFF) ++off;
    if (off >= b.size()) return false;
    const std::uint8_t marker = at(b, off);
    off = sat_add(off, 1);
    // At the end of the image or the start of the scan there are no more header segments, so the
    // walk gives up.
    if (marker == 0xD9 || marker == 0xDA) return false;
    // These markers stand alone; reading a length after them would take the next marker's bytes
    // for a size.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    if (off >= b.size() || b.size() - off < 2) return false;
    // The length counts its own two bytes: 00 10 means 16, so 14 bytes of payload follow. Less
    // than 2 is malformed.
    const std::size_t len = (std::size_t{at(b, off)} << 8) | at(b, off + 1);
    if (len < 2 || len > b.size() - off) return false;
    if (marker == 0xEB) {
      Bytes payload = b.subspan(off + 2, len - 2);
      if (payload.size() >= 6 && at(payload, 0) == 'J' && at(payload, 1) == 'P') payload = payload.subspan(6);
      if (payload.size() >= 16 && holds(payload, kManifestUuid)) return true;
      if (payload.size() >= 4 && holds_text(payload, "jumb") && holds_text(payload, "c2pa")) return true;
    }
    off = sat_add(off, len);
  }
  return false;
}

// Reads four bytes without a check; the caller must have made sure they are there. The same holds
// for le32.
std::uint32_t be32(Bytes b, std::size_t off) {
  return (std::uint32_t{at(b, off)} << 24) | (std::uint32_t{at(b, off + 1)} << 16) |
         (std::uint32_t{at(b, off + 2)} << 8) | at(b, off + 3);
}

std::uint32_t le32(Bytes b, std::size_t off) {
  return (std::uint32_t{at(b, off + 3)} << 24) | (std::uint32_t{at(b, off + 2)} << 16) |
         (std::uint32_t{at(b, off + 1)} << 8) | at(b, off);
}

bool png_walk(Bytes b) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (b.size() < 20 || !bytes_equal(b, 0, kSignature)) return false;
  std::size_t off = 8;
  while (off <= b.size() && b.size() - off >= 12) {
    const std::size_t n = be32(b, off);
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum. The first one, at
    // 8 with 13 bytes of data, ends at 8 + 12 + 13 = 33.
    const std::size_t end = sat_add(sat_add(off, 12), n);
    if (end > b.size()) return false;
    if (bytes_equal(b, off + 4, "caBX")) return true;
    off = end;
  }
  return false;
}

bool webp_walk(Bytes b) {
  if (b.size() < 20 || !bytes_equal(b, 0, "RIFF") || !bytes_equal(b, 8, "WEBP")) return false;
  std::size_t off = 12;
  while (off <= b.size() && b.size() - off >= 8) {
    // The id is lower-cased before the comparison, so "C2PA" and "c2pa" both match.
    std::string id(4, '\0');
    for (std::size_t i = 0; i < 4; ++i) {
      char c = static_cast<char>(at(b, off + i));
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      id[i] = c;
    }
    if (id == "c2pa") return true;
    const std::size_t size = le32(b, off + 4);
    off = sat_add(sat_add(off, 8), size);
    // RIFF pads odd chunks to an even length without counting the pad byte: a chunk at 12 with
    // size 5 ends at 25, and the next begins at 26.
    if (size % 2 == 1) off = sat_add(off, 1);
  }
  return false;
}

}  // namespace

bool contains_c2pa_box(std::span<const std::byte> bytes) {
  if (jpeg_walk(bytes)) return true;
  if (png_walk(bytes)) return true;
  if (webp_walk(bytes)) return true;
  // Also reaches other containers and files whose structure broke off a walk, at the cost of a
  // pass over all the bytes.
  return bytes.size() >= 16 && holds(bytes, kManifestUuid);
}

std::string display_file_name(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // A path that ends in a separator has no last part; the whole path is shown then, so the message
  // never has an empty name.
  if (name.empty()) return text::from_utf8_lossy(path.native());
  return text::from_utf8_lossy(name.native());
}

AppError c2pa_reencode_error(const std::filesystem::path& source) {
  return AppError::client(400, "\"" + display_file_name(source) +
                                   "\" has Content Credentials (C2PA). Export it without resizing, converting, "
                                   "or watermarking so the credentials stay intact.");
}

}  // namespace zorv::delivery
