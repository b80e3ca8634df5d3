/*
 * Joins markup to fixed tags and cuts it out again by byte counts alone, so `defs_size` must match
 * the definitions' length in the document.
 */
#include "carousel_templates/internal/wrapped.hpp"

namespace zorv::carousel_templates::wrapped {

std::string wrap(std::string_view markup, std::string_view defs) {
  std::string out;
  out.reserve(kOpenTag.size() + defs.size() + markup.size() + kCloseTag.size());
  out.append(kOpenTag).append(defs).append(markup).append(kCloseTag);
  return out;
}

std::string_view unwrap(std::string_view document, std::size_t defs_size) {
  const std::size_t begin = fragment_begin(defs_size);
  // Checked before the unsigned subtraction below, which would wrap; without definitions, 89 bytes
  // (83 + 6) pass and give an empty fragment.
  if (document.size() < begin + kCloseTag.size()) return {};
  return document.substr(begin, document.size() - kCloseTag.size() - begin);
}

}  // namespace zorv::carousel_templates::wrapped
