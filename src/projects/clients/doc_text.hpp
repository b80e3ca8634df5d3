#pragma once
// zorv::clients doc_text: what a brain entity's document is and what can be read from it: a type
// label inferred from the file name, the plain text of a Word document, a PDF or a plain-text
// file, and the reason a document yields no text, so that unreadable documents are skipped
// instead of retried. Works on the name and the bytes in memory; touches no file.
// Failure: nothing here fails; a document that cannot be read has no text and a skip reason.
// Threads: pure functions, callable from any thread at the same time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::clients {

// Why a document gives no text, as the document status records store it (skip_reason_text).
enum class SkipReason : std::uint8_t {
  PdfBroken,       // a PDF the reader cannot parse
  PdfColourSpace,  // a PDF without text whose page images use a colour space that cannot be read
  PdfEncoding,     // a PDF without text whose page images use an encoding that cannot be decoded
  NothingToRead,   // a readable format that holds no text
  Image,           // a picture file
  Format,          // a format that is not read at all
};

// "pdf_broken", "pdf_colour_space", "pdf_encoding", "nothing_to_read", "image", "format".
std::string_view skip_reason_text(SkipReason reason);

// The type label that the fully lower-cased name suggests ("Logo & marks" … "Photography /
// shoot"), by the first rule whose keyword occurs anywhere in it; nothing when none does.
std::optional<std::string_view> infer_doc_type(std::string_view file_name);

// The text of a ".docx", ".pdf", ".txt", ".md", ".csv", ".json", ".html" or ".rtf" file (the ending
// compared lower-cased); nothing for another ending, for a document that cannot be read and for
// blank plain text. Plain text is decoded as UTF-8 with U+FFFD for invalid bytes, markup kept.
std::optional<std::string> extract_document_text(std::string_view file_name, std::string_view bytes);

// Nothing when the document yields text, else the reason it yields none.
std::optional<SkipReason> skip_reason_for(std::string_view file_name, std::string_view bytes);

}  // namespace zorv::clients
