#pragma once
// The bounds of page-image lifting and the reasons an image object gives no image. Kept apart
// from pdf_ingest.hpp, and to C++17, because the qpdf adapter includes it: qpdf 11's headers do
// not compile as C++20 under clang 16, so that one file is compiled as C++17.

#include <cstddef>
#include <cstdint>

namespace zorv::pdf_ingest {

// Images lifted by one call at most.
inline constexpr std::size_t kMaxImages = 8;
// Images of fewer pixels are not lifted.
inline constexpr std::uint64_t kMinImagePixels = 16'384;
// Largest JPEG passed on and largest PNG made (12 MiB).
inline constexpr std::size_t kMaxImageBytes = 12'582'912;
// Largest image decoded, in samples (width x height x components): a Flate stream a few KiB on
// disk can decode to gigabytes, so the decoded size is bounded before any byte is decoded.
inline constexpr std::uint64_t kMaxImageSamples = std::uint64_t{256} << 20;

// Why one image object of a page gave no image.
enum class ImageSkipReason : std::uint8_t {
  TooSmall,
  Mask,
  UnsupportedColour,
  UnsupportedFilter,
  TooLarge,
  Unreadable,
};

}  // namespace zorv::pdf_ingest
