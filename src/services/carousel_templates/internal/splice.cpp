#include "carousel_templates/internal/splice.hpp"

#include <algorithm>
#include <cassert>

namespace zorv::carousel_templates {

std::string apply_splices(std::string_view source, std::vector<Splice> splices) {
  std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
    return a.range.begin > b.range.begin;
  });
#ifndef NDEBUG
  // Largest start first: each range lies inside the source and ends at or before the start of
  // the range placed before it.
  for (std::size_t i = 0; i < splices.size(); ++i) {
    const xml::Range r = splices[i].range;
    assert(r.begin <= r.end && r.end <= source.size() && "splice outside the source");
    assert((i == 0 || r.end <= splices[i - 1].range.begin) && "overlapping splices");
  }
#endif
  // Replacing the ranges in place from the largest start down leaves every earlier position
  // where it was; the same text is written here in one pass from the front, walking the sorted
  // list backwards, so that a large page with many splices is copied once.
  std::size_t size = source.size();
  for (const Splice& s : splices) size += s.replacement.size() - (s.range.end - s.range.begin);
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  for (auto it = splices.rbegin(); it != splices.rend(); ++it) {
    out.append(source.substr(at, it->range.begin - at));
    out.append(it->replacement);
    at = it->range.end;
  }
  out.append(source.substr(at));
  return out;
}

}  // namespace zorv::carousel_templates
