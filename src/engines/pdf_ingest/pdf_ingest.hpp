#pragma once
// zorv::pdf_ingest: what the brain's document handling can use of a PDF file: the text of its
// pages with a marker line for each page that holds little or no text, the raster images of such
// pages for a vision model, and whether a PDF that is nothing but page images is usable at all
// (and, if not, why). Stateless; reads only the bytes it is given and writes nothing.
//
// Page texts come from poppler, each page's content read within the bounds of text_budget.hpp
// (the text shown before a bound is kept); objects, resources and stream decoding come from qpdf,
// both behind the adapters in internal/; every exception and error of either library ends there
// as one of the outcomes below, so no call here throws.
// Threads: every function may run on any thread, at the same time as any other.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_ingest/image_rules.hpp"
#include "pdf_ingest/text_budget.hpp"

namespace zorv::pdf_ingest {

// A page whose trimmed text has fewer characters (Unicode scalar values) is image-heavy.
inline constexpr std::size_t kImageHeavyChars = 50;

// The text side of a PDF.
struct PdfExtract {
  std::string text;                              // page texts and markers, trimmed at both ends
  std::vector<std::uint32_t> image_heavy_pages;  // page numbers from 1, in page order
  std::uint32_t page_count = 0;                  // pages the text extraction returned
  bool all_image_heavy = false;
  bool operator==(const PdfExtract&) const = default;
};

// One image lifted from a page: a JPEG file passed on as stored, or a PNG file made here.
struct PageImage {
  std::string bytes;
  std::string mime;  // "image/jpeg" or "image/png"
  std::uint32_t page = 0;
  bool operator==(const PageImage&) const = default;
};

// Why read_pdf found nothing usable.
enum class PdfReadFailure : std::uint8_t {
  Broken,         // the text extraction cannot read the file
  ColourSpace,    // no usable text, and the page images use a colour space that cannot be read
  Encoding,       // no usable text, and the page images use an encoding that cannot be decoded
  NothingToRead,  // no text and no usable page image
};

struct PageImages {
  std::vector<PageImage> images;
  std::vector<ImageSkipReason> skipped;
};

// The text side; nothing when the text extraction fails or returns no page.
std::optional<PdfExtract> extract_pdf(std::string_view bytes);

// The text side when the PDF can be used: a file whose every page is image-heavy must yield at
// least one page image. The images themselves are not kept (extract_pdf_vision lifts them).
std::expected<PdfExtract, PdfReadFailure> read_pdf(std::string_view bytes);

// The images of the image-heavy pages, at most kMaxImages; empty when extract_pdf gives nothing
// or no image could be lifted.
std::vector<PageImage> extract_pdf_vision(std::string_view bytes);

// Images lifted from the given pages (numbers from 1), in the order given, at most kMaxImages in
// all, each image object once per call (with the first page that uses it); beside them the reason
// of every image object that gave none. A file that cannot be loaded gives two empty lists.
PageImages page_images_detailed(std::string_view bytes, std::span<const std::uint32_t> pages);

}  // namespace zorv::pdf_ingest
