/*
 * Cuts links and handles down by narrowing views, without copying characters, so the text passed
 * in must outlive every result, including the views in the segment list.
 */
#include "research/internal/link_text.hpp"

#include "core/text.hpp"

namespace zorv::research::internal {

std::string_view without_scheme(std::string_view text) {
  while (text.starts_with("https://")) text.remove_prefix(8);
  while (text.starts_with("http://")) text.remove_prefix(7);
  return text;
}

std::string_view link_rest(std::string_view text) {
  const std::string_view rest = without_scheme(text);
  return rest.substr(0, rest.find_first_of("?#"));
}

// A doubled or trailing slash adds nothing: "a//b/" gives "a" and "b".
std::vector<std::string_view> link_segments(std::string_view rest) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!segment.empty()) out.push_back(segment);
    // Must come before the removal below, where npos + 1 would wrap to 0 and the loop would never
    // end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

std::string_view without_at_signs(std::string_view candidate) {
  while (candidate.starts_with('@')) candidate.remove_prefix(1);
  return text::trim(candidate);
}

}  // namespace zorv::research::internal
