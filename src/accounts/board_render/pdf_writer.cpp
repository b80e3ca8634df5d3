/*
 * Builds a PDF in memory in which each page is one JPEG drawn over the whole page. Pages are
 * appended to a growing body as they arrive, and their object offsets are recorded relative to
 * that body. The page tree comes before them in the file, but it is written at the end, once the
 * page count is known. Finishing therefore puts the head in front, shifts the recorded offsets by
 * its size and appends the catalog and cross-reference table. A failed append or finish drops the
 * whole document.
 */
#include "board_render/pdf_writer.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "board_render/raster.hpp"
#include "core/error.hpp"

namespace zorv::board_render {

namespace {

// The header line and a comment of four bytes above 127, so transfer tools treat the file as
// binary.
constexpr std::string_view kHeader = "%PDF-1.4\n%\xBB\xAD\xC0\xDE\n";

// Where a page raster is transparent: zinc 100.
constexpr Rgb kPageBackground = {244, 244, 245};

// Points to whole points: toward zero, saturating, NaN as 0.
std::int64_t whole_points(float v) {
  // NaN fails both comparisons below, and converting it to an integer is undefined, so it has to
  // go first. In range, 595.9 becomes 595 and -0.5 becomes 0.
  if (std::isnan(v)) return 0;
  // The bound is 2^63, which a float holds exactly; the largest int64 is one less and has no float
  // of its own, hence `>=`.
  if (v >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Memory is the one thing serialising can run out of; every failure is named by its step.
template <class Step>
void guarded(std::string_view what, Step&& step) {
  try {
    step();
  } catch (const std::bad_alloc& e) {
    throw AppError::config(fmt::format("{}: {}", what, e.what()));
  } catch (const std::length_error& e) {
    throw AppError::config(fmt::format("{}: {}", what, e.what()));
  }
}

}  // namespace

// Assigning new objects instead of calling clear() also gives up the old buffers' capacity.
void PdfWriter::reset() {
  body_ = std::string();
  offsets_ = std::vector<std::size_t>();
  pages_ = 0;
}

void PdfWriter::add_jpeg_page(std::string_view jpeg, std::uint32_t pixel_width, std::uint32_t pixel_height,
                              float width, float height) {
  // Object 1 is the page tree, and page k owns 3k-1 (image), 3k (content) and 3k+1 (page). Page 2
  // therefore has 5, 6 and 7.
  const std::size_t k = pages_ + 1;
  const std::int64_t w = whole_points(width), h = whole_points(height);
  try {
    std::string content;
    guarded("PDF content stream failed", [&] { content = fmt::format("q\n{} 0 0 {} 0 0 cm\n/Im0 Do\nQ\n", w, h); });
    guarded("PDF write failed", [&] {
      // Offsets must be pushed in object-number order, because finish() writes them to the table
      // without any numbers.
      offsets_.push_back(body_.size());
      fmt::format_to(std::back_inserter(body_),
                     "{} 0 obj\n<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                     "/BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n",
                     3 * k - 1, pixel_width, pixel_height, jpeg.size());
      body_ += jpeg;
      body_ += "\nendstream\nendobj\n";
      offsets_.push_back(body_.size());
      fmt::format_to(std::back_inserter(body_), "{} 0 obj\n<< /Length {} >>\nstream\n", 3 * k, content.size());
      body_ += content;
      body_ += "endstream\nendobj\n";
      offsets_.push_back(body_.size());
      fmt::format_to(std::back_inserter(body_),
                     "{} 0 obj\n<< /Type /Page /Parent 1 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << "
                     "/Im0 {} 0 R >> >> /Contents {} 0 R >>\nendobj\n",
                     3 * k + 1, w, h, 3 * k - 1, 3 * k);
    });
  } catch (...) {
    // The body may end in half an object by now, so the earlier pages go too and the writer starts
    // again from empty.
    reset();
    throw;
  }
  pages_ = k;
}

void PdfWriter::add_page(const Raster& raster, float width, float height, std::uint8_t quality) {
  // Encoding happens before the body is touched, so an exception here leaves the pages added so
  // far in place.
  const std::string jpeg = raster.to_jpeg(quality, kPageBackground);
  add_jpeg_page(jpeg, raster.width, raster.height, width, height);
}

std::string PdfWriter::finish() {
  if (pages_ == 0) throw AppError::client(400, "A PDF needs at least one page.");
  std::string out;
  try {
    guarded("PDF write failed", [&] {
      const std::size_t n = pages_;
      std::string head(kHeader);
      const std::size_t tree_at = head.size();
      head += "1 0 obj\n<< /Type /Pages /Kids [";
      for (std::size_t k = 1; k <= n; ++k) fmt::format_to(std::back_inserter(head), "{}{} 0 R", k > 1 ? " " : "", 3 * k + 1);
      fmt::format_to(std::back_inserter(head), "] /Count {} >>\nendobj\n", n);

      const std::size_t catalog = 3 * n + 2;
      std::string tail;
      // Needs the body's size, so it must be computed before `body_` is moved out below.
      const std::size_t catalog_at = head.size() + body_.size();
      fmt::format_to(std::back_inserter(tail), "{} 0 obj\n<< /Type /Catalog /Pages 1 0 R >>\nendobj\n", catalog);
      const std::size_t xref_at = catalog_at + tail.size();
      // Entries are exactly 20 bytes: ten-digit offset, five-digit generation, type, space, line feed.
      fmt::format_to(std::back_inserter(tail), "xref\n0 {}\n0000000000 65535 f \n{:010} 00000 n \n", catalog + 1,
                     tree_at);
      // The head is 15 bytes of header plus the page tree; adding its size turns a body offset
      // into a file offset.
      for (const std::size_t at : offsets_) fmt::format_to(std::back_inserter(tail), "{:010} 00000 n \n", head.size() + at);
      fmt::format_to(std::back_inserter(tail), "{:010} 00000 n \n", catalog_at);
      fmt::format_to(std::back_inserter(tail), "trailer\n<< /Root {} 0 R /Size {} >>\nstartxref\n{}\n%%EOF\n", catalog,
                     catalog + 1, xref_at);

      // The pages' bytes move into the file; growing in place keeps them held once when the
      // buffer has room for the head and the tail.
      out = std::move(body_);
      out.reserve(head.size() + out.size() + tail.size());
      out.insert(0, head);
      out += tail;
    });
  } catch (...) {
    reset();
    throw;
  }
  reset();
  return out;
}

std::string write_pdf(std::span<const PdfPage> pages, std::uint8_t quality) {
  if (pages.empty()) throw AppError::client(400, "A PDF needs at least one page.");
  PdfWriter writer;
  for (const PdfPage& page : pages) writer.add_page(*page.raster, page.width, page.height, quality);
  return writer.finish();
}

}  // namespace zorv::board_render
