#pragma once
// The link reading that brand handles share: whether a text is a link, and its path segments
// once the scheme prefixes are gone and the query or fragment is cut off.

#include <string>
#include <string_view>
#include <vector>

namespace zorv::research::internal {

// Leading "https://" removed as often as it repeats, then leading "http://" (lower case only).
std::string_view without_scheme(std::string_view text);
// without_scheme, cut at the first "?" or "#".
std::string_view link_rest(std::string_view text);
// link_rest split at "/", empty segments dropped.
std::vector<std::string_view> link_segments(std::string_view rest);
// Every leading "@" removed, then trimmed.
std::string_view without_at_signs(std::string_view candidate);

}  // namespace zorv::research::internal
