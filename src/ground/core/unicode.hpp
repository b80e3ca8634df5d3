#pragma once
// Unicode case mapping and character properties through ICU. The library is loaded on the first
// call that needs it (dlopen), not at start: most commands never do, and ASCII is answered
// without it. All functions are pure and thread-safe.
//
// When ICU cannot be loaded (logged once) the functions degrade instead of failing: lower case by
// the simple mapping of text::to_lower, upper case leaves the text as written, and the character
// classes come from the C.UTF-8 locale.

#include <string>
#include <string_view>

namespace zorv::unicode {

// Full lower case by the root locale's rules (one character may become several: "İ" gives
// "i̇"). Invalid UTF-8 is decoded lossily first.
std::string to_lower_full(std::string_view s);
// Full upper case by the root locale's rules ("ß" gives "SS"). Invalid UTF-8 is decoded lossily.
std::string to_upper_full(std::string_view s);
// Alphabetic (the Unicode Alphabetic property) or numeric (general category Nd, Nl or No).
bool is_alphanumeric(char32_t c);

}  // namespace zorv::unicode
