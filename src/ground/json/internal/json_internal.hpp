#pragma once
// Internals shared by the json_*.cpp files: the failure carried through a read, the syntax error
// codes, the texts of unexpected values, UTF-8 checks and float text. Not for other modules.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/internal/scan.hpp"
#include "json/json.hpp"

namespace zorv::json::detail {

// Arrays and objects may nest this many levels minus one.
inline constexpr int kDepthLimit = 128;

// Thrown through a read and turned into the JsonError of the entry point. line == 0: not yet
// positioned (a text container positions it where the reader stopped).
struct Failure {
  JsonError error;
  bool positioned() const { return error.line != 0; }
};

[[noreturn]] void throw_unpositioned(std::string text);

enum class Code : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};
const char* code_text(Code c);

// What was found, in the wording of the type and value errors.
std::string unexpected_number(const Number& n);  // "integer `5`", "floating point `1.5`"
// At most this many characters of a refused text are quoted in its error.
inline constexpr std::size_t kQuotedValueMaxChars = 200;
// string "x", controls escaped as \u{1b}; a text over kQuotedValueMaxChars characters is cut
// there and followed by " (cut; N bytes)".
std::string unexpected_string(std::string_view s);
std::string float_display(double v);  // shortest digits, plain notation, ".0" when whole

// Length of the well-formed UTF-8 sequence at p (1..4), or 0 when ill-formed; then `bad` is the
// length of the maximal ill-formed subpart to replace with one U+FFFD. p < e.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* e, std::size_t& bad) {
  unsigned c = p[0];
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (p + k >= e) return 0;
    unsigned b = p[k];
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    bad = k + 1;
  }
  return need + 1;
}

// Appends the UTF-8 encoding of a Unicode scalar value (or a lone surrogate, WTF-8 style).
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Shortest round-trip text of a finite float in the writers' layout ("1.0", "0.7", "1e16",
// "1.5e-7"); returns the end of the text. buf holds at least 32 bytes.
char* format_f64(double v, char* buf);
char* format_f32(float v, char* buf);

// Buffered content: a JSON value as read, with key order, repeated keys and number kinds.
}  // namespace zorv::json::detail

namespace zorv::json {
struct Buffered::Node {
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<Node> items;         // array elements, or object values
  std::vector<std::string> keys;  // object keys, parallel to items
};
}  // namespace zorv::json

namespace zorv::json::detail {
// Text of an Unexpected for a value of a parsed tree.
std::string unexpected_node(const Buffered::Node& n);
}  // namespace zorv::json::detail

namespace zorv::json::detail {

struct BufferedAccess {
  static Buffered make(Buffered::Node node) {
    Buffered b;
    *b.root_ = std::move(node);
    return b;
  }
  // The node of a Buffered nobody else holds (fresh from Reader::buffer()).
  static Buffered::Node take(Buffered&& b) { return std::move(*b.root_); }
};

// Converts to the nearest f32 the way a numeric cast does: too large gives infinity.
float to_f32(double d);

}  // namespace zorv::json::detail
