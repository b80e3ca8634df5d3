#pragma once
// zorv::carousel_templates svg_text: the only ways text, family names and numbers are written
// into template SVG and CSS text. Pure functions, safe on any thread.

#include <string>
#include <string_view>

namespace zorv::carousel_templates {

// Escapes "&", "<", ">", the double quote and the apostrophe as entities, the ampersand first so
// that the entities written after it are not escaped again. Safe as element text and inside a
// double-quoted attribute value.
std::string escape(std::string_view text);

// A font-family value naming exactly `family`: backslashes doubled, then a backslash before each
// double quote, the whole in double quotes. Inside an attribute it still goes through escape().
std::string css_family(std::string_view family);

// A number for SVG or CSS: the shortest text that reads back as the same 32-bit float, never
// with an exponent, whole values without a fraction (24, not 24.0), negative zero as "-0".
std::string svg_num(float value);

}  // namespace zorv::carousel_templates
