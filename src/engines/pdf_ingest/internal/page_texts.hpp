#pragma once
// The poppler adapter of pdf_ingest: the text of each page of a PDF, each page's content read
// within the bounds of text_budget.hpp. poppler's headers and its failures stay in the .cpp file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::pdf_ingest::internal {

// One UTF-8 text per page, in page order, in poppler's reading order (what pdftotext prints
// without options) up to the page's or the file's budget: a page stops being read at the first
// bound it meets and keeps the text shown before it; a page met after the file's budget is spent
// gives an empty text. Nothing when the file cannot be loaded or is locked by a password; a page
// that poppler cannot open gives an empty text. Never throws.
std::optional<std::vector<std::string>> page_texts(std::string_view bytes);

}  // namespace zorv::pdf_ingest::internal
