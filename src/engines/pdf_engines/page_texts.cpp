#include "pdf_ingest/internal/page_texts.hpp"

#include <climits>
#include <exception>
#include <memory>
#include <mutex>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

namespace zorv::pdf_ingest::internal {
namespace {

// poppler writes every complaint about a damaged file to standard error unless told otherwise;
// the caller turns a failure into an outcome of its own, so the complaints are dropped.
void quiet(const std::string&, void*) {}

void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(quiet, nullptr); });
}

}  // namespace

std::optional<std::vector<std::string>> page_texts(std::string_view bytes) {
  // poppler counts the length in an int.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  silence_poppler();
  try {
    // The raw-data loader reads the caller's bytes in place; they outlive the document.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc || doc->is_locked()) return std::nullopt;
    const int pages = doc->pages();
    std::vector<std::string> texts;
    texts.reserve(pages > 0 ? static_cast<std::size_t>(pages) : 0);
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(doc->create_page(i));
      if (!page) {
        texts.emplace_back();
        continue;
      }
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      texts.emplace_back(utf8.data(), utf8.size());
    }
    return texts;
  } catch (const std::exception&) {
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zorv::pdf_ingest::internal
