#pragma once
// The Word document reader of doc_text: the "word/document.xml" entry of a ZIP archive, inflated
// with zlib, and the XML scan that turns it into lines of text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::clients::internal {

// Inflated XML beyond this is not read: a small archive can inflate to gigabytes.
inline constexpr std::size_t kMaxDocumentXmlBytes = std::size_t{64} << 20;

// The entry's bytes (stored, or raw deflate inflated to its end), or nothing when any field of
// the archive fails its check, points outside the file, names another method, or the data does
// not inflate (or inflates past kMaxDocumentXmlBytes). Every offset and length is checked against
// the file before use; nothing is allocated by a field's value alone.
std::optional<std::string> document_xml(std::string_view archive);

// The text of a document's XML: tags dropped (paragraph and row ends and line breaks as "\n",
// tabs and cell ends as "\t"), the five predefined entities decoded once each, runs of blank
// lines made one, trimmed. Nothing when the result is empty.
std::optional<std::string> document_xml_text(std::string_view xml);

// document_xml, then document_xml_text on it decoded as UTF-8 with U+FFFD.
std::optional<std::string> word_document_text(std::string_view archive);

}  // namespace zorv::clients::internal
