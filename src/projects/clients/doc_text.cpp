/*
 * Decides from a file name and its bytes which type label a document gets, what text can be read
 * from it and, if none, why. The public functions that look at a name lower-case it first, so
 * "A.PDF" and "a.pdf" are treated alike. Extraction answers text or nothing and drops the cause;
 * skip_reason_for finds the cause by reading the document once more, so a caller that already has
 * the text need not ask it. The label depends on the name alone.
 */
#include "clients/doc_text.hpp"

#include <array>
#include <initializer_list>
#include <span>

#include "clients/internal/word_document.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "pdf_ingest/pdf_ingest.hpp"

namespace zorv::clients {
namespace {

// One label with the name fragments and endings that lead to it. It holds views and lists without
// copies, so what they refer to must live as long as the table.
struct TypeRule {
  std::string_view label;
  std::initializer_list<std::string_view> keywords;
  std::initializer_list<std::string_view> endings;
};

// In order: the first rule with a keyword anywhere in the name (inside longer words too) wins.
const std::array<TypeRule, 17>& type_rules() {
  // The order decides between labels: "packaging color.pdf" matches "color" in the third rule and
  // becomes "Color palette", before the "Packaging" rule is looked at.
  static const std::array<TypeRule, 17> rules{{
      {"Logo & marks", {"logo", "wordmark", "lockup", "favicon", "mark", "icon"}, {}},
      {"Brand guidelines",
       {"guideline", "brandbook", "brand book", "styleguide", "style guide", "identity manual"},
       {}},
      {"Color palette", {"palette", "color", "colour"}, {}},
      {"Typography & fonts", {"font", "typograph", "typeface"}, {".ttf", ".otf", ".woff", ".woff2"}},
      {"Moodboard & references", {"moodboard", "mood board", "reference", "inspo", "inspiration"}, {}},
      {"Packaging", {"packag"}, {}},
      {"Product shots", {"product shot", "product photo", "product image", "pdp"}, {}},
      {"Campaign brief", {"campaign", "brief"}, {}},
      {"Ad creative", {"advert", "ad creative", "creative"}, {}},
      {"Social templates", {"template", "post size"}, {}},
      {"Content calendar", {"calendar", "schedule"}, {}},
      {"Messaging & tone", {"messag", "tone", "voice", "copy deck", "tagline"}, {}},
      {"Testimonials", {"testimonial", "review", "quote"}, {}},
      {"Competitor research", {"competitor", "landscape", "benchmark"}, {}},
      {"Contract / legal", {"contract", "legal", "nda", "agreement", "terms"}, {}},
      {"Invoice / admin", {"invoice", "receipt", "billing"}, {}},
      {"Photography / shoot", {"shoot", "photograph", "lookbook"}, {}},
  }};
  return rules;
}

constexpr std::string_view kPlainTextEndings[] = {".txt", ".md", ".csv", ".json", ".html", ".rtf"};
constexpr std::string_view kPictureEndings[] = {".png", ".jpg",  ".jpeg", ".gif",
                                                ".webp", ".heic", ".tif", ".tiff"};

bool ends_with_any(std::string_view name, std::span<const std::string_view> endings) {
  for (std::string_view e : endings)
    if (name.ends_with(e)) return true;
  return false;
}

std::optional<std::string> plain_text(std::string_view bytes) {
  std::string decoded = text::is_valid_utf8(bytes) ? std::string(bytes) : text::from_utf8_lossy(bytes);
  // The trim only tests for content. A text that has some is returned with its surrounding space
  // kept.
  if (text::trim(decoded).empty()) return std::nullopt;
  return decoded;
}

// Text by the lower-cased name's ending.
std::optional<std::string> extract_lowered(std::string_view lowered, std::string_view bytes) {
  // Expects a name that is already lower-cased: ends_with compares exactly, so "A.DOCX" would
  // match no branch here.
  if (lowered.ends_with(".docx")) return internal::word_document_text(bytes);
  if (lowered.ends_with(".pdf")) {
    auto read = pdf_ingest::read_pdf(bytes);
    // The kind of PDF failure is lost here, which is why skip_reason_for calls the reader itself.
    if (!read) return std::nullopt;
    return std::move(read->text);
  }
  if (ends_with_any(lowered, kPlainTextEndings)) return plain_text(bytes);
  return std::nullopt;
}

}  // namespace

std::string_view skip_reason_text(SkipReason reason) {
  // There is no default label, so a compiler that checks enumerations can point at a value added
  // without a text. The return after the switch serves a value outside the enumeration.
  switch (reason) {
    case SkipReason::PdfBroken: return "pdf_broken";
    case SkipReason::PdfColourSpace: return "pdf_colour_space";
    case SkipReason::PdfEncoding: return "pdf_encoding";
    case SkipReason::NothingToRead: return "nothing_to_read";
    case SkipReason::Image: return "image";
    case SkipReason::Format: return "format";
  }
  return "format";
}

std::optional<std::string_view> infer_doc_type(std::string_view file_name) {
  const std::string name = unicode::to_lower_full(file_name);
  // Within one rule the keywords come before the endings. "brand.woff2" holds no keyword of the
  // first four rules and gets "Typography & fonts" by its ending.
  for (const TypeRule& rule : type_rules()) {
    for (std::string_view k : rule.keywords)
      if (name.find(k) != std::string::npos) return rule.label;
    for (std::string_view e : rule.endings)
      if (name.ends_with(e)) return rule.label;
  }
  return std::nullopt;
}

std::optional<std::string> extract_document_text(std::string_view file_name, std::string_view bytes) {
  return extract_lowered(unicode::to_lower_full(file_name), bytes);
}

std::optional<SkipReason> skip_reason_for(std::string_view file_name, std::string_view bytes) {
  const std::string name = unicode::to_lower_full(file_name);
  if (name.ends_with(".pdf")) {
    auto read = pdf_ingest::read_pdf(bytes);
    // A PDF that was read has no skip reason, and its text is not tested for being blank here.
    if (read) return std::nullopt;
    switch (read.error()) {
      case pdf_ingest::PdfReadFailure::Broken: return SkipReason::PdfBroken;
      case pdf_ingest::PdfReadFailure::ColourSpace: return SkipReason::PdfColourSpace;
      case pdf_ingest::PdfReadFailure::Encoding: return SkipReason::PdfEncoding;
      case pdf_ingest::PdfReadFailure::NothingToRead: return SkipReason::NothingToRead;
    }
    return SkipReason::NothingToRead;
  }
  // Text is tried before the ending is judged, so the checks below see only documents that gave
  // none.
  if (extract_lowered(name, bytes)) return std::nullopt;
  if (ends_with_any(name, kPictureEndings)) return SkipReason::Image;
  // These formats were tried and gave nothing: a "notes.txt" of spaces ends here, while a
  // "deck.pptx" was not tried at all and falls through to Format.
  if (name.ends_with(".docx") || ends_with_any(name, kPlainTextEndings)) return SkipReason::NothingToRead;
  return SkipReason::Format;
}

}  // namespace zorv::clients
