/*
 * Decodes, checks, trims, lowers and quotes UTF-8 text that may hold invalid bytes. The functions
 * that read text step through next_code_point(), which moves forward by at least one byte per
 * call, so their loops end.
 */
#include "core/internal/text.hpp"

#include <clocale>
#include <cwctype>

#include <fmt/format.h>
#include <locale.h>

namespace zorv::fsutil::internal {

// The caller must ensure pos < s.size(), since the first byte is read unchecked. A malformed
// sequence yields kReplacement and advances pos by one byte only, so decoding resumes at the very
// next byte.
char32_t next_code_point(std::string_view s, std::size_t& pos, bool* valid) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  auto invalid = [&]() {
    ++pos;
    if (valid) *valid = false;
    return kReplacement;
  };
  if (valid) *valid = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalid();
  }
  if (pos + len > s.size()) return invalid();
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return invalid();
    cp = (cp << 6) | (b & 0x3F);
  }
  // Lead and continuation checks still let bad values through: E0 80 80 decodes to 0, below its
  // min of 0x800, and F4 90 80 80 to 0x110000. Surrogates are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid();
  pos += len;
  return cp;
}

// The lead byte takes the high bits and each following byte six more: 0x20AC becomes E2 82 AC. The
// value is not checked, so callers must pass a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  bool ok = true;
  while (pos < s.size() && ok) next_code_point(s, pos, &ok);
  return ok;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) append_utf8(out, next_code_point(s, pos));
  return out;
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    // Decoding only runs forward, so end remembers the position after the latest non-space
    // character. Inner spaces are thus kept and trailing ones cut; input of spaces alone gives an
    // empty view.
    if (!is_white_space(next_code_point(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower(std::string_view s) {
  // The C.UTF-8 locale carries the full Unicode case tables; towlower_l needs no global state.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t cp = next_code_point(s, pos);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8) {
      // Without the locale, characters beyond ASCII stay as they are. One code point maps to one,
      // though its byte length may change.
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    bool valid = true;
    const char32_t cp = next_code_point(s, pos, &valid);
    if (!valid) {
      // Writes the raw byte, because cp holds only the replacement here: a stray FF appears as
      // \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_control(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zorv::fsutil::internal
