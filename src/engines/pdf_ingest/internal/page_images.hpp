#pragma once
// The qpdf adapter of pdf_ingest: loads a PDF, walks the requested pages' resources and turns
// each image object into its pixels (or a JPEG file as stored), or the reason it gives none.
// qpdf's headers stay in the .cpp file, which is compiled as C++17 (qpdf 11's headers do not
// compile as C++20 under clang 16): this header keeps to C++17 too.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_ingest/image_rules.hpp"

namespace zorv::pdf_ingest::internal {

// What one image object decoded to: a JPEG file as stored, or 8-bit pixels (1 band grey or
// 3 bands RGB, rows top to bottom, exactly width x height x bands bytes).
struct LiftedPixels {
  std::string jpeg;
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bands = 0;
};

// Makes an image of the pixels for `page`; nothing when it did, else the reason it gave none.
using FinishImage = std::function<std::optional<ImageSkipReason>(LiftedPixels&&, std::uint32_t page)>;

// The lifting of page_images_detailed: every image object of the given pages (in the order given,
// each object once per call) goes to `finish` or gives a skip reason, until `finish` has made
// kMaxImages images. Answers the skip reasons in order. A file that qpdf cannot load, or whose
// page tree it cannot walk, gives none and calls nothing; a page whose resources cannot be read
// (a /Parent chain that loops or names no dictionary) is skipped; an object qpdf cannot read is
// passed over, and one that fails while its stream is read is Unreadable. Decoding stops once the
// samples an image needs are in, so a stream that decodes to more is never held whole. Never
// throws (what `finish` throws is passed on).
std::vector<ImageSkipReason> lift_page_images(std::string_view bytes, const std::vector<std::uint32_t>& pages,
                                              const FinishImage& finish);

}  // namespace zorv::pdf_ingest::internal
