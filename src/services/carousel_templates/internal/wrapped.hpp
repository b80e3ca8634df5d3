#pragma once
// zorv::carousel_templates wrapped fragments: a piece of page markup made a document of its own,
// so that it can be parsed, edited by splicing and cut back out. The document is a fixed `svg`
// opening tag of 83 bytes (the SVG namespace as default namespace, XLink bound to `xlink`, no
// other attribute), optionally the page's definitions markup, the fragment, and "</svg>". Byte
// positions found in the parsed document are positions in that text. Pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::carousel_templates::wrapped {

inline constexpr std::string_view kOpenTag =
    R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)";
inline constexpr std::string_view kCloseTag = "</svg>";
static_assert(kOpenTag.size() == 83);
static_assert(kCloseTag.size() == 6);

// The opening tag, `defs` (empty: none), `markup`, the closing tag.
std::string wrap(std::string_view markup, std::string_view defs = {});

// Byte offset in a wrapped document where the fragment starts when `defs_size` bytes of
// definitions were wrapped in front of it.
constexpr std::size_t fragment_begin(std::size_t defs_size = 0) {
  return kOpenTag.size() + defs_size;
}

// The fragment of a wrapped (and possibly edited) document: from byte 83 plus `defs_size` up to
// the last 6 bytes. A text too short to hold the tags and the definitions gives an empty view.
// The view points into `document`.
std::string_view unwrap(std::string_view document, std::size_t defs_size = 0);

}  // namespace zorv::carousel_templates::wrapped
