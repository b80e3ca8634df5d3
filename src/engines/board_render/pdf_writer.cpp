#include "board_render/pdf_writer.hpp"

#include <cmath>
#include <cstdio>
#include <span>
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
  if (std::isnan(v)) return 0;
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

void PdfWriter::reset() {
  body_ = std::string();
  offsets_ = std::vector<std::size_t>();
  pages_ = 0;
}

namespace {

// Appends page k's three objects (image, content, page) to `out`, each offset pushed as
// `base` + its place in `out`.
void append_page_objects(std::string& out, std::vector<std::size_t>& offsets, std::size_t base, std::size_t k,
                         std::string_view jpeg, std::uint32_t pixel_width, std::uint32_t pixel_height, float width,
                         float height) {
  const std::int64_t w = whole_points(width), h = whole_points(height);
  std::string content;
  guarded("PDF content stream failed", [&] { content = fmt::format("q\n{} 0 0 {} 0 0 cm\n/Im0 Do\nQ\n", w, h); });
  guarded("PDF write failed", [&] {
    offsets.push_back(base + out.size());
    fmt::format_to(std::back_inserter(out),
                   "{} 0 obj\n<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                   "/BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n",
                   3 * k - 1, pixel_width, pixel_height, jpeg.size());
    out += jpeg;
    out += "\nendstream\nendobj\n";
    offsets.push_back(base + out.size());
    fmt::format_to(std::back_inserter(out), "{} 0 obj\n<< /Length {} >>\nstream\n", 3 * k, content.size());
    out += content;
    out += "endstream\nendobj\n";
    offsets.push_back(base + out.size());
    fmt::format_to(std::back_inserter(out),
                   "{} 0 obj\n<< /Type /Page /Parent 1 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << "
                   "/Im0 {} 0 R >> >> /Contents {} 0 R >>\nendobj\n",
                   3 * k + 1, w, h, 3 * k - 1, 3 * k);
  });
}

// The header and the page tree of n pages.
std::string document_head(std::size_t n) {
  std::string head(kHeader);
  guarded("PDF write failed", [&] {
    head += "1 0 obj\n<< /Type /Pages /Kids [";
    for (std::size_t k = 1; k <= n; ++k) fmt::format_to(std::back_inserter(head), "{}{} 0 R", k > 1 ? " " : "", 3 * k + 1);
    fmt::format_to(std::back_inserter(head), "] /Count {} >>\nendobj\n", n);
  });
  return head;
}

// The catalog, the cross-reference table and the trailer of n pages, the catalog at
// `catalog_at`; `offsets` are the file offsets of objects 2 to 3n+1.
std::string document_tail(std::size_t n, std::size_t tree_at, std::size_t catalog_at,
                          std::span<const std::size_t> offsets) {
  std::string tail;
  guarded("PDF write failed", [&] {
    const std::size_t catalog = 3 * n + 2;
    fmt::format_to(std::back_inserter(tail), "{} 0 obj\n<< /Type /Catalog /Pages 1 0 R >>\nendobj\n", catalog);
    const std::size_t xref_at = catalog_at + tail.size();
    // Entries are exactly 20 bytes: ten-digit offset, five-digit generation, type, space, line feed.
    tail.reserve(tail.size() + 20 * (offsets.size() + 3) + 128);
    fmt::format_to(std::back_inserter(tail), "xref\n0 {}\n0000000000 65535 f \n{:010} 00000 n \n", catalog + 1,
                   tree_at);
    for (const std::size_t at : offsets) fmt::format_to(std::back_inserter(tail), "{:010} 00000 n \n", at);
    fmt::format_to(std::back_inserter(tail), "{:010} 00000 n \n", catalog_at);
    fmt::format_to(std::back_inserter(tail), "trailer\n<< /Root {} 0 R /Size {} >>\nstartxref\n{}\n%%EOF\n", catalog,
                   catalog + 1, xref_at);
  });
  return tail;
}

}  // namespace

void PdfWriter::add_jpeg_page(std::string_view jpeg, std::uint32_t pixel_width, std::uint32_t pixel_height,
                              float width, float height) {
  const std::size_t k = pages_ + 1;
  try {
    append_page_objects(body_, offsets_, 0, k, jpeg, pixel_width, pixel_height, width, height);
  } catch (...) {
    reset();
    throw;
  }
  pages_ = k;
}

void PdfWriter::add_page(const Raster& raster, float width, float height, std::uint8_t quality) {
  const std::string jpeg = raster.to_jpeg(quality, kPageBackground);
  add_jpeg_page(jpeg, raster.width, raster.height, width, height);
}

std::string PdfWriter::finish() {
  if (pages_ == 0) throw AppError::client(400, "A PDF needs at least one page.");
  std::string out;
  try {
    const std::size_t n = pages_;
    const std::string head = document_head(n);
    const std::size_t tree_at = kHeader.size();
    for (std::size_t& at : offsets_) at += head.size();
    const std::string tail = document_tail(n, tree_at, head.size() + body_.size(), offsets_);
    guarded("PDF write failed", [&] {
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

PdfStreamWriter::PdfStreamWriter(std::size_t pages, Sink sink) : announced_(pages), sink_(std::move(sink)) {
  if (announced_ == 0) throw AppError::client(400, "A PDF needs at least one page.");
  offsets_.reserve(3 * announced_);
  const std::string head = document_head(announced_);
  sink_(head);
  written_ = head.size();
}

void PdfStreamWriter::add_jpeg_page(std::string_view jpeg, std::uint32_t pixel_width, std::uint32_t pixel_height,
                                    float width, float height) {
  if (pages_ == announced_) throw AppError::config("PDF write failed: more pages than announced");
  std::string objects;
  append_page_objects(objects, offsets_, written_, pages_ + 1, jpeg, pixel_width, pixel_height, width, height);
  sink_(objects);
  written_ += objects.size();
  ++pages_;
}

void PdfStreamWriter::add_page(const Raster& raster, float width, float height, std::uint8_t quality) {
  const std::string jpeg = raster.to_jpeg(quality, kPageBackground);
  add_jpeg_page(jpeg, raster.width, raster.height, width, height);
}

std::size_t PdfStreamWriter::finish() {
  if (pages_ != announced_) {
    throw AppError::config(fmt::format("PDF write failed: {} of {} pages were added", pages_, announced_));
  }
  const std::string tail = document_tail(announced_, kHeader.size(), written_, offsets_);
  sink_(tail);
  written_ += tail.size();
  offsets_ = std::vector<std::size_t>();
  return written_;
}

std::string write_pdf(std::span<const PdfPage> pages, std::uint8_t quality) {
  if (pages.empty()) throw AppError::client(400, "A PDF needs at least one page.");
  PdfWriter writer;
  for (const PdfPage& page : pages) writer.add_page(*page.raster, page.width, page.height, quality);
  return writer.finish();
}

}  // namespace zorv::board_render
