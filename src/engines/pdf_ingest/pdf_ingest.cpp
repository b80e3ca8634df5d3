/*
 * Joins the page texts into one marked-up text and turns lifted image objects into JPEG or PNG
 * files. The other entry points for whole PDFs build on extract_pdf, whose image-heavy page
 * numbers tell page_images_detailed where to lift from. Nothing is kept between calls, so read_pdf
 * followed by extract_pdf_vision extracts the text twice, and lifts the images twice when every
 * page is image-heavy.
 */
#include "pdf_ingest/pdf_ingest.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"
#include "pdf_ingest/internal/page_images.hpp"
#include "pdf_ingest/internal/page_texts.hpp"
#include "platform/image_tool.hpp"

namespace zorv::pdf_ingest {

std::optional<PdfExtract> extract_pdf(std::string_view bytes) {
  std::optional<std::vector<std::string>> pages = internal::page_texts(bytes);
  // An empty list must stop here: further down, 0 == 0 would set all_image_heavy for a file with
  // no pages.
  if (!pages || pages->empty()) return std::nullopt;
  PdfExtract out;
  std::string text;
  for (std::size_t i = 0; i < pages->size(); ++i) {
    const auto number = static_cast<std::uint32_t>(i + 1);
    std::string& raw = (*pages)[i];
    // Repaired before trimming, because `page` is a view into `raw` and would dangle if `raw` were
    // replaced later.
    if (!text::is_valid_utf8(raw)) raw = text::from_utf8_lossy(raw);
    const std::string_view page = text::trim(raw);
    // A page of 50 characters is taken as plain text; one of 49 keeps its text and gets the marker
    // after it.
    if (text::char_count(page) >= kImageHeavyChars) {
      text.append(page);
      text += '\n';
    } else {
      out.image_heavy_pages.push_back(number);
      if (!page.empty()) {
        text.append(page);
        text += '\n';
      }
      text += "[page ";
      text += std::to_string(number);
      text += ": image-heavy page \xE2\x80\x94 little or no extractable text]\n";
    }
    text += '\n';
  }
  out.text = std::string(text::trim(text));
  out.page_count = static_cast<std::uint32_t>(pages->size());
  out.all_image_heavy = out.image_heavy_pages.size() == pages->size();
  return out;
}

std::expected<PdfExtract, PdfReadFailure> read_pdf(std::string_view bytes) {
  std::optional<PdfExtract> extract = extract_pdf(bytes);
  if (!extract) return std::unexpected(PdfReadFailure::Broken);
  if (extract->text.empty()) return std::unexpected(PdfReadFailure::NothingToRead);
  if (!extract->all_image_heavy) return std::move(*extract);
  const PageImages lifted = page_images_detailed(bytes, extract->image_heavy_pages);
  if (!lifted.images.empty()) return std::move(*extract);
  // The order of the checks ranks the reasons: skips of TooSmall, UnsupportedFilter and
  // UnsupportedColour together give ColourSpace, while TooSmall alone gives NothingToRead.
  const auto any = [&](ImageSkipReason r) { return std::ranges::find(lifted.skipped, r) != lifted.skipped.end(); };
  if (any(ImageSkipReason::UnsupportedColour)) return std::unexpected(PdfReadFailure::ColourSpace);
  if (any(ImageSkipReason::UnsupportedFilter)) return std::unexpected(PdfReadFailure::Encoding);
  return std::unexpected(PdfReadFailure::NothingToRead);
}

std::vector<PageImage> extract_pdf_vision(std::string_view bytes) {
  std::optional<PdfExtract> extract = extract_pdf(bytes);
  if (!extract) return {};
  return page_images_detailed(bytes, extract->image_heavy_pages).images;
}

PageImages page_images_detailed(std::string_view bytes, std::span<const std::uint32_t> pages) {
  PageImages out;
  const auto finish = [&](internal::LiftedPixels&& lifted, std::uint32_t page) -> std::optional<ImageSkipReason> {
    // Zero bands marks a JPEG passed on as stored, so it is not encoded again.
    if (lifted.bands == 0) {
      out.images.push_back(PageImage{.bytes = std::move(lifted.jpeg), .mime = "image/jpeg", .page = page});
      return std::nullopt;
    }
    const image_tool::Picture picture{
        .samples = std::move(lifted.pixels), .width = lifted.width, .height = lifted.height, .bands = lifted.bands};
    auto png = image_tool::encode_picture(picture, image_tool::EncodeFormat::Png, 0);
    if (!png) return ImageSkipReason::Unreadable;
    // The PNG's size is known only once it is encoded, so the limit is checked here.
    if (png->size() > kMaxImageBytes) return ImageSkipReason::TooLarge;
    out.images.push_back(PageImage{.bytes = std::move(*png), .mime = "image/png", .page = page});
    return std::nullopt;
  };
  out.skipped = internal::lift_page_images(bytes, std::vector<std::uint32_t>(pages.begin(), pages.end()), finish);
  return out;
}

}  // namespace zorv::pdf_ingest
