#pragma once
// The poppler-cpp adapter of pdf_ingest: the text of each page of a PDF. poppler's headers and
// its failures stay in the .cpp file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::pdf_ingest::internal {

// One UTF-8 text per page, in page order, in poppler's reading order (what pdftotext prints
// without options). Nothing when the file cannot be loaded or is locked by a password; a page
// that poppler cannot open gives an empty text. Never throws.
std::optional<std::vector<std::string>> page_texts(std::string_view bytes);

}  // namespace zorv::pdf_ingest::internal
