#pragma once
// UTF-8 text helpers of the file store: decoding with replacement, the Unicode classes the
// name rules use, and the quoted debug form of names and paths in error texts.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::fsutil::internal {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at `pos` and advances past it. An invalid or truncated sequence
// answers kReplacement and advances by one byte; `valid` (when given) tells which happened.
char32_t next_code_point(std::string_view s, std::size_t& pos, bool* valid = nullptr);
void append_utf8(std::string& out, char32_t cp);
bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// General category Cc: U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t cp);
// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// Unicode white space removed at both ends.
std::string_view trim_white_space(std::string_view s);
// Lower case of every letter (Unicode simple case mapping).
std::string to_lower(std::string_view s);

// The text between double quotes with '"' and '\' escaped, \t \r \n \0 as such, other control
// characters as \u{hex} and bytes that are not UTF-8 as \xHH.
std::string debug_quoted(std::string_view s);

}  // namespace zorv::fsutil::internal
