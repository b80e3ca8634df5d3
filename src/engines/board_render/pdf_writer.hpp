#pragma once
// zorv::board_render PDF writer: a PDF 1.4 document whose every page shows one JPEG picture over
// the whole page, with fixed object numbers (page tree 1; per page k the image 3k-1, the content
// 3k and the page 3k+1; the catalog last), a classic cross-reference table and no metadata.
// `PdfWriter` takes pages one at a time, so a caller holds one page raster at a time; the writer
// keeps only the encoded pages. `PdfStreamWriter` writes the same bytes as they come, for a
// document too large to hold. `write_pdf` is the same over a list of rasters.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::board_render {

struct Raster;

// One document being assembled. Not shared between threads; any one thread may use it.
class PdfWriter {
 public:
  // Adds the next page: `jpeg` is a baseline JPEG file of `pixel_width` × `pixel_height` pixels,
  // drawn over a page of `width` × `height` points (cut toward zero to whole points, saturating;
  // NaN is 0). The bytes are copied once into the document and not read again. Throws AppError
  // Config "PDF content stream failed: {}" or "PDF write failed: {}" when memory runs out; the
  // writer is then empty.
  void add_jpeg_page(std::string_view jpeg, std::uint32_t pixel_width, std::uint32_t pixel_height,
                     float width, float height);

  // Adds the raster as the next page, encoded now (Raster::to_jpeg at `quality` over #f4f4f5,
  // where the raster is transparent). The raster is read, not kept. Throws the encoder's AppError
  // unchanged and leaves the writer as it was.
  void add_page(const Raster& raster, float width, float height, std::uint8_t quality);

  std::size_t pages() const { return pages_; }

  // The whole file; the writer is empty afterwards. Throws AppError: Client 400 "A PDF needs at
  // least one page." without pages, Config "PDF write failed: {}" when the file cannot be built.
  std::string finish();

 private:
  void reset();

  std::string body_;                  // objects 2 to 3n+1, written as the pages come
  std::vector<std::size_t> offsets_;  // byte offset in body_ of each of those objects
  std::size_t pages_ = 0;
};

// The document of PdfWriter for a page count known at the start, handed to `sink` piece by piece
// in file order: the header and page tree at construction, each page as it is added, the
// catalog, cross-reference table and trailer at finish. Holds the page in hand and the objects'
// offsets, nothing more. `sink` may throw to stop; the writer is then unusable. Not shared
// between threads.
class PdfStreamWriter {
 public:
  using Sink = std::function<void(std::string_view)>;

  // Throws AppError Client 400 "A PDF needs at least one page." for 0 pages.
  PdfStreamWriter(std::size_t pages, Sink sink);

  // As PdfWriter's; a page past the announced count is Config "PDF write failed: …".
  void add_jpeg_page(std::string_view jpeg, std::uint32_t pixel_width, std::uint32_t pixel_height,
                     float width, float height);
  void add_page(const Raster& raster, float width, float height, std::uint8_t quality);

  // Writes the end of the file and answers its size. Config "PDF write failed: …" when fewer
  // pages were added than announced (nothing more is written).
  std::size_t finish();

 private:
  std::size_t announced_;
  Sink sink_;
  std::vector<std::size_t> offsets_;  // file offsets of objects 2 to 3n+1 so far
  std::size_t written_ = 0;
  std::size_t pages_ = 0;
};

struct PdfPage {
  const Raster* raster = nullptr;  // read, not copied; must be set
  float width = 0;                 // points
  float height = 0;
};

// The document of the pages in order. Throws AppError as PdfWriter does: Client 400 for no pages,
// the first page's JPEG encoding error unchanged, Config "PDF ... failed: {}".
std::string write_pdf(std::span<const PdfPage> pages, std::uint8_t quality);

}  // namespace zorv::board_render
