// A JSON string body compared with a text without decoding it into a copy.
#include "json/json_head.hpp"

#include "json/internal/json_internal.hpp"

namespace zorv::json {

namespace {

using u8 = unsigned char;

int hex_digit(u8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at b[i]; -1 when there are fewer or one is not a digit.
long hex4(std::string_view b, std::size_t i) {
  if (b.size() - i < 4) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_digit(static_cast<u8>(b[i + k]));
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// What one escape stands for: up to four UTF-8 bytes.
struct Decoded {
  char bytes[4] = {};
  std::size_t size = 0;
};

Decoded one_byte(char c) { return Decoded{{c}, 1}; }

Decoded utf8_of(std::uint32_t cp) {
  std::string s;
  detail::append_utf8(s, cp);
  Decoded d;
  d.size = s.size();
  for (std::size_t k = 0; k < s.size(); ++k) d.bytes[k] = s[k];
  return d;
}

// The escape at body[i] (a backslash) read as the readers read it: what it stands for, and its
// length in the body (0 when the readers refuse it).
std::size_t decode_escape(std::string_view body, std::size_t i, Decoded& out) {
  if (i + 1 >= body.size()) return 0;
  switch (body[i + 1]) {
    case '"': out = one_byte('"'); return 2;
    case '\\': out = one_byte('\\'); return 2;
    case '/': out = one_byte('/'); return 2;
    case 'b': out = one_byte('\b'); return 2;
    case 'f': out = one_byte('\f'); return 2;
    case 'n': out = one_byte('\n'); return 2;
    case 'r': out = one_byte('\r'); return 2;
    case 't': out = one_byte('\t'); return 2;
    case 'u': break;
    default: return 0;
  }
  const long hi = hex4(body, i + 2);
  if (hi < 0 || (hi >= 0xDC00 && hi <= 0xDFFF)) return 0;
  if (hi < 0xD800 || hi > 0xDBFF) {
    out = utf8_of(static_cast<std::uint32_t>(hi));
    return 6;
  }
  if (i + 8 > body.size() || body[i + 6] != '\\' || body[i + 7] != 'u') return 0;
  const long lo = hex4(body, i + 8);
  if (lo < 0xDC00 || lo > 0xDFFF) return 0;
  out = utf8_of(static_cast<std::uint32_t>(((hi - 0xD800) << 10) + (lo - 0xDC00) + 0x10000));
  return 12;
}

}  // namespace

bool string_body_equals(std::string_view body, std::string_view text) {
  const auto* b = reinterpret_cast<const u8*>(body.data());
  const auto* t = reinterpret_cast<const u8*>(text.data());
  const std::size_t n = body.size();
  const std::size_t m = text.size();
  std::size_t i = 0;
  std::size_t j = 0;
  Decoded decoded;
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while they are equal and plain (no quote, backslash or control
    // character in the body); the first byte that is not is looked at below.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x1F);
    while (n - i >= 16 && m - j >= 16) {
      const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      const __m128i vt = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + j));
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(vb, quote), _mm_cmpeq_epi8(vb, bslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(vb, below_space), below_space));
      const unsigned stop = (~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(vb, vt))) |
                             static_cast<unsigned>(_mm_movemask_epi8(special))) &
                            0xFFFFU;
      if (stop == 0) {
        i += 16;
        j += 16;
        continue;
      }
      const unsigned k = static_cast<unsigned>(__builtin_ctz(stop));
      i += k;
      j += k;
      break;
    }
#endif
    if (i == n) return j == m;
    const u8 c = b[i];
    if (c == '\\') {
      const std::size_t len = decode_escape(body, i, decoded);
      if (len == 0 || m - j < decoded.size ||
          text.compare(j, decoded.size, std::string_view(decoded.bytes, decoded.size)) != 0)
        return false;
      i += len;
      j += decoded.size;
    } else if (c == '"' || c < 0x20 || j == m || t[j] != c) {
      return false;
    } else {
      ++i;
      ++j;
    }
  }
}

}  // namespace zorv::json
