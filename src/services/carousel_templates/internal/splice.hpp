#pragma once
// zorv::carousel_templates splice: SVG text is changed by replacing byte ranges of the source,
// never by writing a parsed tree back out. Changes are collected as (range, replacement) pairs
// that do not overlap; apply_splices sorts them by range start, largest first (stable), and
// replaces them in that order so that no earlier position moves.

#include <string>
#include <string_view>
#include <vector>

#include "carousel_templates/internal/xml_doc.hpp"

namespace zorv::carousel_templates {

struct Splice {
  xml::Range range;
  std::string replacement;
};

// `source` with every splice applied. Overlapping ranges are a programming error (checked in
// test builds).
std::string apply_splices(std::string_view source, std::vector<Splice> splices);

}  // namespace zorv::carousel_templates
