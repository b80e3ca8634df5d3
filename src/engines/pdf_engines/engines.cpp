// The entry points of the PDF engines module (see pdf_ingest/internal/engines.hpp). Everything
// else in the module is hidden, so the adapters here never bind to the program's own loaders of
// the same names.

#include <string_view>
#include <utility>

#include "pdf_ingest/internal/engines.hpp"
#include "pdf_ingest/internal/page_images.hpp"
#include "pdf_ingest/internal/page_texts.hpp"

namespace internal = zorv::pdf_ingest::internal;

extern "C" __attribute__((visibility("default"))) bool zorv_pdf_page_texts(
    const char* data, std::size_t size, std::vector<std::string>* out) {
  std::optional<std::vector<std::string>> texts = internal::page_texts(std::string_view(data, size));
  if (!texts) return false;
  *out = std::move(*texts);
  return true;
}

extern "C" __attribute__((visibility("default"))) void zorv_pdf_lift_page_images(
    const char* data, std::size_t size, const std::vector<std::uint32_t>* pages,
    const internal::FinishImage* finish, std::vector<zorv::pdf_ingest::ImageSkipReason>* out) {
  *out = internal::lift_page_images(std::string_view(data, size), *pages, *finish);
}
