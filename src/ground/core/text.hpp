#pragma once
// UTF-8 text helpers: validation and lossy decoding, counting and cutting by characters or
// bytes, the "…" shortening rules, Unicode white-space trimming, ASCII case mapping and the
// quoted debug form of a text used in messages.
// All functions are pure and thread-safe. Returned string_views point into the argument.
//
// "Character" means a Unicode scalar value. The counting and cutting functions expect valid
// UTF-8 (every std::string the system builds from JSON or from lossy decoding is); given
// invalid bytes they stay safe and treat every byte that is not a continuation byte
// (10xxxxxx) as the start of a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace zorv::text {

// U+2026 HORIZONTAL ELLIPSIS: one character, three bytes.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool is_valid_utf8(std::string_view bytes);
// Valid sequences are copied; each maximal ill-formed subpart (the longest prefix of a
// well-formed sequence, or else one byte) becomes one U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

std::size_t char_count(std::string_view s);
// The first character with all its bytes; empty for an empty text.
std::string_view first_char(std::string_view s);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary; a
// character that would straddle the limit is left out whole (the result may be empty).
std::string_view cut_to_bytes(std::string_view s, std::size_t max_bytes);
// The first `max_chars` characters (the whole text when it has fewer).
std::string_view cut_to_chars(std::string_view s, std::size_t max_chars);

// What the shortening functions do to the kept part before appending "…".
enum class CutEnd {
  keep,               // keep it as cut
  trim_white_space,   // remove trailing Unicode white space (trim_end) first
};

// Unchanged when `s` has at most `max_chars` characters; otherwise its first `max_chars`
// characters followed by "…" (so up to max_chars + 1 characters in all).
std::string truncate_chars_with_ellipsis(std::string_view s, std::size_t max_chars,
                                         CutEnd end = CutEnd::keep);
// The "…" counts toward the limit: unchanged when `s` has at most `max_chars` characters;
// otherwise its first max_chars - 1 characters followed by "…", never more than
// `max_chars` characters. A limit of 0 gives "" for any non-empty text.
std::string truncate_chars_ellipsis_included(std::string_view s, std::size_t max_chars,
                                             CutEnd end = CutEnd::keep);
// Byte-counted: unchanged when `s` has at most `max_bytes` bytes; otherwise
// cut_to_bytes(s, max_bytes) followed by "…" (so at most max_bytes + 3 bytes).
std::string truncate_bytes_with_ellipsis(std::string_view s, std::size_t max_bytes,
                                         CutEnd end = CutEnd::keep);

// The length a text from outside may keep in a message, and how a cut shows.
struct Limit {
  std::size_t max = 0;
  bool bytes = false;    // `max` counts bytes (cut on a character boundary), not characters
  bool ellipsis = true;  // a cut text ends in "…" beyond the `max` kept
};
// Bytes from outside the process (a server's answer, a parser's message that quotes one, a
// child's output) made fit for an error text: invalid UTF-8 replaced as by from_utf8_lossy,
// then cut to `limit` on the valid text (as truncate_chars_with_ellipsis, cut_to_chars,
// truncate_bytes_with_ellipsis or cut_to_bytes). Only the bytes that can make up the kept part
// are decoded, so a body of megabytes costs what a short one does. Every such text goes through
// this before it enters a message, so the message can always be written as JSON.
std::string outside_error_text(std::string_view bytes, Limit limit);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Not U+200B, U+180E or U+FEFF.
bool is_white_space(char32_t c);
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Only A-Z / a-z change; every other byte, including all of multi-byte UTF-8, is kept.
std::string to_ascii_lowercase(std::string_view s);
std::string to_ascii_uppercase(std::string_view s);

// The text in double quotes with escapes, for messages such as "Invalid name: {}":
//   \" \\ \n \r \t \0 for those characters (a single quote is not escaped);
//   \u{hex} (lower-case hex, no leading zeros) for the other control characters and for
//   format, surrogate, private-use, unassigned, separator and non-ASCII space characters
//   and combining marks (the table in internal/debug_escape_ranges.inc);
//   every other character as it is. Invalid UTF-8 is decoded lossily first (U+FFFD shows
//   as itself).
std::string debug_quote(std::string_view s);
// The same for byte strings such as paths: bytes that are not UTF-8 show as \xHH each.
std::string debug_quote_bytes(std::string_view s);

// Decodes the character at `pos` and advances past it. An ill-formed sequence answers U+FFFD
// and advances past its maximal ill-formed subpart; `valid` (when given) tells which happened.
char32_t next_code_point(std::string_view s, std::size_t& pos, bool* valid = nullptr);
void append_utf8(std::string& out, char32_t cp);
// General category Cc: U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t cp);
// A stored value as prompt blocks insert it: every control character (line breaks included)
// and U+2028/U+2029 becomes a space, so that a name or a fact can never close a bracketed block
// or add lines of its own. Invalid UTF-8 is kept byte for byte.
std::string one_line_value(std::string_view value);
// Lower case of every letter by the Unicode simple case mapping (one character to one).
std::string to_lower(std::string_view s);

// The number text of a 32-bit float: the shortest decimal that reads back as the same float, in
// plain notation (no exponent) and without a fractional part when whole: 120, 12.5, 0.1, -3.
// Infinities and NaN give "inf", "-inf" and "nan" (std::to_chars' own texts).
std::string shortest_f32(float value);

}  // namespace zorv::text
