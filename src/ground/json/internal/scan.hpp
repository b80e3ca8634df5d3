#pragma once
// The scans over the plain part of a JSON string and over indentation, shared by the readers and
// the writers of the json area. Not for other modules.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zorv::json::detail {

// The value of the four hex digits at p (which holds four bytes) of a \u escape; -1 when one is
// not a hex digit.
inline long hex4(const unsigned char* p) {
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = p[i];
    int h = -1;
    if (c >= '0' && c <= '9') h = c - '0';
    else if (c >= 'a' && c <= 'f') h = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') h = c - 'A' + 10;
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// First byte in [p, e) that a string scan must look at: '"', '\\', a control character or a
// byte >= 0x80; e when none.
inline const unsigned char* scan_plain(const unsigned char* p, const unsigned char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i bslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (e - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative and count as below 0x20 too.
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                             _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(m);
    if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Short strings (keys, the tails of values) eight bytes at a time. Each test flags its bytes
  // exactly up to the first flagged one, whose index the lowest set bit gives.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  while (e - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t m = zero_byte(x ^ (kOnes * '"')) | zero_byte(x ^ (kOnes * '\\')) |
                            ((x - kOnes * 0x20) & ~x & kHighs) | (x & kHighs);
    if (m) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
#endif
  while (p < e && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

// First byte in [p, e) that is not a space. Pretty text indents every line: a run of spaces is
// passed 16 bytes at a time.
inline const unsigned char* skip_spaces(const unsigned char* p, const unsigned char* e) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  while (e - p >= 16) {
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), space)));
    if (mask != 0xFFFF) return p + __builtin_ctz(~mask);
    p += 16;
  }
#endif
  while (p < e && *p == ' ') ++p;
  return p;
}

}  // namespace zorv::json::detail
