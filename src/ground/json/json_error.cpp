// Error texts of the JSON layer and the text forms of found values in them.

#include "json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/text.hpp"
#include "json/internal/json_internal.hpp"

namespace zorv::json {

std::string JsonError::message() const {
  if (line == 0) return text;
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

AppError JsonError::to_app_error() const { return AppError::json(message()); }

void fail(std::string text) { detail::throw_unpositioned(std::move(text)); }

namespace msg {

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// Neither part is quoted or escaped here, so `unexpected` has to come ready to show, such as
// "integer `5`" from unexpected_number.
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expected);
}

namespace {

// The wording follows the number of expected names: `none` for an empty list, the bare name for
// one, "or" between two, a list from three on. For name x and a, b, c it ends in "expected one of
// `a`, `b`, `c`".
std::string unknown_name(std::string_view what, std::string_view name,
                         std::span<const std::string_view> expected, std::string_view none) {
  std::string s = "unknown " + std::string(what) + " `" + std::string(name) + "`, ";
  if (expected.empty()) return s + std::string(none);
  s += "expected ";
  if (expected.size() == 1) return s + "`" + std::string(expected[0]) + "`";
  if (expected.size() == 2) {
    return s + "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  }
  s += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i) s += ", ";
    s += "`";
    s += expected[i];
    s += "`";
  }
  return s;
}

}  // namespace

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return unknown_name("variant", name, expected, "there are no variants");
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  return unknown_name("field", key, expected, "there are no fields");
}

}  // namespace msg

namespace detail {

void throw_unpositioned(std::string text) { throw Failure{JsonError{std::move(text), 0, 0}}; }

void throw_app_error(const JsonError& e) { throw e.to_app_error(); }

const char* code_text(Code c) {
  switch (c) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  // Reached only by a value that matches no case above.
  return "invalid JSON";
}

namespace {

// Shortest round-trip digits of a finite value: v = digits * 10^k, digits without a sign.
struct Decimal {
  bool negative = false;
  // The shortest digits of a double number at most 17, so they fit; `n` tells how many are used
  // and no terminator is relied on.
  char digits[24] = {};
  int n = 0;
  int k = 0;
};

// 1234.5 is printed as 1.2345e+03: without the point the digits are 12345, n is 5 and k is 3 - 4 =
// -1. Zero gives the single digit 0 with k 0. The value must be finite, since everything before an
// 'e' is taken for digits. F stays float for an f32, because widening it first would bring out the
// longer digits of the double.
template <class F> Decimal decompose(F v) {
  Decimal d;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a finite float
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.n++] = *p;
    ++p;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus sign, so the plus is stepped over.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
  d.k = exp10 - (d.n - 1);
  return d;
}

char* put(char* out, const char* s, int n) {
  for (int i = 0; i < n; ++i) *out++ = s[i];
  return out;
}

char* put_zeros(char* out, int n) {
  for (int i = 0; i < n; ++i) *out++ = '0';
  return out;
}

// A double's decimal exponent takes at most four characters (-324), so the bound of 8 does not cut
// it short.
char* put_int(char* out, int v) {
  return std::to_chars(out, out + 8, v).ptr;
}

// The fixed float layout: plain up to `max_plain` integer digits (16 for f64, 13 for f32) and
// down to `min_plain` leading fraction zeros (-5 and -6), exponent form beyond.
char* layout(const Decimal& d, int max_plain, int min_plain, char* out) {
  if (d.negative) *out++ = '-';
  // kk is where the decimal point falls, counted from the first digit: 12345 with k -1 gives kk 4,
  // so four digits stand before the point.
  int n = d.n, k = d.k, kk = n + k;
  // Whole values: 100 is digit 1 with k 2, written as 1, two zeros and ".0", which keeps it
  // distinct from an integer. With max_plain 16, 1e15 (kk 16) is still plain, while 1e16 (kk 17)
  // takes the exponent form.
  if (0 <= k && kk <= max_plain) {
    out = put(out, d.digits, n);
    out = put_zeros(out, k);
    *out++ = '.';
    *out++ = '0';
  } else if (0 < kk && kk <= max_plain) {
    out = put(out, d.digits, kk);
    *out++ = '.';
    out = put(out, d.digits + kk, n - kk);
  } else if (min_plain < kk && kk <= 0) {
    *out++ = '0';
    *out++ = '.';
    // The bound is strict: with min_plain -5, 1e-5 has kk -4 and comes out as 0.00001, but 1e-6
    // has kk -5 and goes to the exponent form. With -6, 1e-6 is still plain.
    out = put_zeros(out, -kk);
    out = put(out, d.digits, n);
  } else {
    *out++ = d.digits[0];
    // A single digit gets no point, as in 1e-6.
    if (n > 1) {
      *out++ = '.';
      out = put(out, d.digits + 1, n - 1);
    }
    *out++ = 'e';
    // The point now stands after the first digit, so the exponent is one less than kk: 1.5e300 has
    // n 2, k 299 and kk 301. No plus sign or padding is written.
    out = put_int(out, kk - 1);
  }
  return out;
}

}  // namespace

// Writes no terminator and returns the end of the text, which is at most 24 characters long. The
// caller must keep NaN and infinities out.
char* format_f64(double v, char* buf) { return layout(decompose(v), 16, -5, buf); }

char* format_f32(float v, char* buf) { return layout(decompose(v), 13, -6, buf); }

// Unlike layout, this has no exponent form: 1e300 comes out as 1, 300 zeros and ".0". NaN and the
// infinities are answered first because decompose takes finite values only.
std::string float_display(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  Decimal d = decompose(v);
  std::string s;
  if (d.negative) s.push_back('-');
  int n = d.n, k = d.k, kk = n + k;
  if (k >= 0) {
    s.append(d.digits, n);
    s.append(static_cast<std::size_t>(k), '0');
    s += ".0";
  } else if (kk > 0) {
    s.append(d.digits, kk);
    s.push_back('.');
    s.append(d.digits + kk, n - kk);
  } else {
    s += "0.";
    s.append(static_cast<std::size_t>(-kk), '0');
    s.append(d.digits, n);
  }
  return s;
}

// Only the member that belongs to `kind` is read.
std::string unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Negative: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: return "floating point `" + float_display(n.f) + "`";
  }
  return "number";
}

namespace {

// Whether a found string shows a character as it is. Controls, separators other than the ASCII
// space, format characters, private use, unassigned planes and the common combining marks come
// out escaped (the main Unicode ranges; rarer marks and unassigned code points show as they are).
bool shown_as_is(std::uint32_t cp) {
  struct Range {
    std::uint32_t lo, hi;
  };
  // The ranges must stay ascending and disjoint, because the loop stops at the first one that
  // starts above cp. U+00E9 passes the first two, lies below 0x0300 and is shown; U+200B falls
  // within 0x2000 to 0x200F and is escaped.
  static constexpr Range kEscaped[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},
      {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0600, 0x0605},
      {0x0610, 0x061A}, {0x061C, 0x061C}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DD},
      {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x070F, 0x070F}, {0x0711, 0x0711},
      {0x0730, 0x074A}, {0x1680, 0x1680}, {0x180B, 0x180F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
      {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F}, {0x20D0, 0x20F0}, {0x3000, 0x3000},
      {0x302A, 0x302F}, {0x3099, 0x309A}, {0xD800, 0xF8FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
      {0xFEFF, 0xFEFF}, {0xFF9E, 0xFF9F}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x40000, 0xDFFFF},
      {0xE0000, 0x10FFFF},
  };
  for (const Range& r : kEscaped) {
    if (cp < r.lo) return true;
    if (cp <= r.hi) return false;
  }
  // The last range ends at 0x10FFFF, so only a number above the Unicode range gets here.
  return true;
}

}  // namespace

std::string unexpected_string(std::string_view whole) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A refusal quotes enough of a long value to recognise it, never all of it: a Base64 text or a
  // pasted document would otherwise come back whole in the error.
  const std::string_view s = text::cut_to_chars(whole, kQuotedValueMaxChars);
  std::string out = "string \"";
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  auto e = p + s.size();
  auto escape_cp = [&](std::uint32_t cp) {
    out += "\\u{";
    char tmp[8];
    int n = 0;
    do {
      tmp[n++] = kHex[cp & 0xF];
      cp >>= 4;
    } while (cp);
    while (n) out.push_back(tmp[--n]);
    out.push_back('}');
  };
  while (p < e) {
    unsigned c = *p;
    if (c < 0x80) {
      switch (c) {
        case 0: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c == 0x7F) escape_cp(c);
          else out.push_back(static_cast<char>(c));
      }
      ++p;
      continue;
    }
    std::size_t bad = 1;
    std::size_t len = utf8_sequence(p, e, bad);
    if (len == 0) {
      // Bytes that form no valid UTF-8 sequence are replaced by U+FFFD, and `bad` says how many
      // are passed over for it, so the message stays valid UTF-8.
      out += "\xEF\xBF\xBD";
      p += bad;
      continue;
    }
    // The lead byte gives its low bits and each following byte six more: E2 82 AC gives 0x2000 |
    // 0x80 | 0x2C = 0x20AC. The bytes can be read without a bounds check because utf8_sequence has
    // already accepted len of them.
    std::uint32_t cp = len == 2   ? ((c & 0x1F) << 6) | (p[1] & 0x3F)
                       : len == 3 ? ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)
                                  : ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                        ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (shown_as_is(cp)) out.append(reinterpret_cast<const char*>(p), len);
    else escape_cp(cp);
    p += len;
  }
  out.push_back('"');
  // The note stands outside the closing quote, so it cannot be taken for part of the value. It
  // gives the byte length of the whole value, although the cut is made by characters.
  if (s.size() < whole.size()) out += " (cut; " + std::to_string(whole.size()) + " bytes)";
  return out;
}

std::string unexpected_node(const Buffered::Node& n) {
  using K = Buffered::Node::Kind;
  switch (n.kind) {
    case K::Null: return "null";
    case K::Bool: return n.b ? "boolean `true`" : "boolean `false`";
    // The zeros only fill the members that unexpected_number does not read for this kind.
    case K::Unsigned: return unexpected_number(Number{Number::Kind::Unsigned, n.u, 0, 0});
    case K::Negative: return unexpected_number(Number{Number::Kind::Negative, 0, n.i, 0});
    case K::Float: return unexpected_number(Number{Number::Kind::Float, 0, 0, n.f});
    case K::String: return unexpected_string(n.s);
    // Containers are named by kind alone; their contents are not quoted.
    case K::Array: return "sequence";
    case K::Object: return "map";
  }
  return "value";
}

}  // namespace detail
}  // namespace zorv::json
