#include "core/text.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <iterator>
#include <limits>

namespace zorv::text {

namespace {

inline std::uint8_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

inline bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

struct Decoded {
  char32_t cp;       // meaningful only when ok
  std::size_t len;   // bytes consumed: the sequence, or the maximal ill-formed subpart
  bool ok;
};

// Decodes the character at `i` (i < s.size()). Follows the well-formed byte sequence table
// of the Unicode standard (no overlongs, no surrogates, nothing above U+10FFFF), so an error
// stops exactly at the first byte that cannot continue a well-formed sequence.
Decoded decode_at(std::string_view s, std::size_t i) {
  const std::uint8_t b0 = byte_at(s, i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) return {0, j - i, false};
    const std::uint8_t b = byte_at(s, j);
    const std::uint8_t min = k == 0 ? lo : 0x80;
    const std::uint8_t max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) return {0, j - i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, j - i, true};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The byte offset where character number `n` starts (s.size() when there are fewer).
std::size_t offset_of_char(std::string_view s, std::size_t n) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(byte_at(s, i))) {
      if (n == 0) return i;
      --n;
    }
  }
  return s.size();
}

std::string with_ellipsis(std::string_view kept, CutEnd end) {
  if (end == CutEnd::trim_white_space) kept = trim_end(kept);
  std::string out;
  out.reserve(kept.size() + kEllipsis.size());
  out += kept;
  out += kEllipsis;
  return out;
}

struct Range {
  char32_t first, last;
};

constexpr Range kDebugEscapeRanges[] = {
#include "core/internal/debug_escape_ranges.inc"
};

bool needs_unicode_escape(char32_t cp) {
  auto it = std::upper_bound(std::begin(kDebugEscapeRanges), std::end(kDebugEscapeRanges), cp,
                             [](char32_t c, const Range& r) { return c < r.first; });
  return it != std::begin(kDebugEscapeRanges) && cp <= std::prev(it)->last;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Long replies are mostly ASCII: eight bytes at a time while no high bit is set.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (byte_at(bytes, i) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_at(bytes, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the valid bytes not yet copied: copied in one piece
  for (std::size_t i = 0; i < bytes.size();) {
    if (byte_at(bytes, i) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = decode_at(bytes, i);
    if (!d.ok) {
      out.append(bytes.substr(run, i - run));
      out += kReplacement;
      run = i + d.len;
    }
    i += d.len;
  }
  out.append(bytes.substr(run));
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += !is_continuation(static_cast<std::uint8_t>(c));
  return n;
}

std::string_view first_char(std::string_view s) {
  return s.substr(0, offset_of_char(s, 1));
}

std::string_view cut_to_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(byte_at(s, cut))) --cut;
  return s.substr(0, cut);
}

std::string_view cut_to_chars(std::string_view s, std::size_t max_chars) {
  return s.substr(0, offset_of_char(s, max_chars));
}

std::string truncate_chars_with_ellipsis(std::string_view s, std::size_t max_chars, CutEnd end) {
  const std::size_t cut = offset_of_char(s, max_chars);
  if (cut == s.size()) return std::string(s);
  return with_ellipsis(s.substr(0, cut), end);
}

std::string truncate_chars_ellipsis_included(std::string_view s, std::size_t max_chars,
                                             CutEnd end) {
  if (offset_of_char(s, max_chars) == s.size()) return std::string(s);
  if (max_chars == 0) return {};
  return with_ellipsis(cut_to_chars(s, max_chars - 1), end);
}

std::string truncate_bytes_with_ellipsis(std::string_view s, std::size_t max_bytes, CutEnd end) {
  if (s.size() <= max_bytes) return std::string(s);
  return with_ellipsis(cut_to_bytes(s, max_bytes), end);
}

std::string outside_error_text(std::string_view bytes, Limit limit) {
  // Enough bytes to decide the kept part: a sequence cut short at the end of the window starts
  // at most 3 bytes before it, so the window's first max + 1 characters (4 bytes each at most),
  // or its first max + 1 bytes (each byte gives at least one), decode as in the whole text.
  constexpr std::size_t kNoWindow = std::numeric_limits<std::size_t>::max() / 4 - 1;
  if (limit.max < kNoWindow) {
    const std::size_t window = limit.bytes ? limit.max + 1 : 4 * (limit.max + 1);
    bytes = bytes.substr(0, window);
  }
  const std::string valid = from_utf8_lossy(bytes);
  if (limit.bytes) {
    return limit.ellipsis ? truncate_bytes_with_ellipsis(valid, limit.max)
                          : std::string(cut_to_bytes(valid, limit.max));
  }
  return limit.ellipsis ? truncate_chars_with_ellipsis(valid, limit.max)
                        : std::string(cut_to_chars(valid, limit.max));
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    if (!d.ok || !is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the lead byte of the last character (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(byte_at(s, start))) --start;
    Decoded d = decode_at(s, start);
    if (!d.ok || start + d.len != end || !is_white_space(d.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string to_ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string to_ascii_uppercase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

namespace {

std::string quote(std::string_view s, bool bytes_as_hex) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (!d.ok) {
      if (bytes_as_hex) {
        for (std::size_t k = 0; k < d.len; ++k) {
          const std::uint8_t b = byte_at(s, i + k);
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        }
      } else {
        out += kReplacement;
      }
      i += d.len;
      continue;
    }
    switch (d.cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(d.cp)) {
          out += "\\u{";
          int shift = 20;
          while (shift > 0 && ((d.cp >> shift) & 0xF) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out += kHex[(d.cp >> shift) & 0xF];
          out += '}';
        } else {
          out.append(s.substr(i, d.len));
        }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

}  // namespace

std::string debug_quote(std::string_view s) { return quote(s, false); }
std::string debug_quote_bytes(std::string_view s) { return quote(s, true); }

char32_t next_code_point(std::string_view s, std::size_t& pos, bool* valid) {
  Decoded d = decode_at(s, pos);
  pos += d.len;
  if (valid) *valid = d.ok;
  return d.ok ? d.cp : 0xFFFD;
}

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

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string one_line_value(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(value, pos);
    if (is_control(c) || c == U'\u2028' || c == U'\u2029')
      clean += ' ';
    else
      clean.append(value.substr(start, pos - start));
  }
  return clean;
}

std::string to_lower(std::string_view s) {
  // The C.UTF-8 locale carries the Unicode case tables; towlower_l needs no global state.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.resize(s.size());
  // ASCII, the common case, is lowered byte by byte in place; a character beyond it goes
  // through the case tables and may change the length, after which the output grows by appends.
  std::size_t pos = 0;
  for (; pos < s.size(); ++pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c >= 0x80) break;
    out[pos] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  if (pos == s.size()) return out;
  out.resize(pos);
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++pos;
      continue;
    }
    char32_t cp = next_code_point(s, pos);
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    } else if (utf8) {
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string shortest_f32(float value) {
  // 39 integral digits, a sign and a point bound the fixed form of any float; the shortest
  // fraction of a subnormal has at most 45 digits after "0.".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc{}) return "0";
  return std::string(buf, res.ptr);
}

}  // namespace zorv::text
