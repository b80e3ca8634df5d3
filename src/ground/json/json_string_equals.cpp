// A JSON string body compared with a text without decoding it into a copy.
#include "json/json_head.hpp"
#include "json/internal/scan.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "json/internal/json_internal.hpp"

namespace zorv::json {

namespace {

using u8 = unsigned char;

// The bytes of one-character escapes ("\n" stands for 0x0A), 0 for the rest.
constexpr std::array<u8, 256> kShortEscapes = [] {
  std::array<u8, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

constexpr std::size_t kLongestEscape = 12;  // a surrogate pair, "\ud83d\ude00"

using ::zorv::json::detail::hex4;

#if defined(__SSE2__)
// How the writers escape a byte of a string: the bytes they write for '"', '\\' and the control
// characters (size 0: written as it is).
struct WriterEscape {
  char bytes[6] = {};
  std::uint8_t size = 0;
};

constexpr std::array<WriterEscape, 256> kWriterEscapes = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<WriterEscape, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = WriterEscape{{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
  t['"'] = WriterEscape{{'\\', '"'}, 2};
  t['\\'] = WriterEscape{{'\\', '\\'}, 2};
  t['\b'] = WriterEscape{{'\\', 'b'}, 2};
  t['\f'] = WriterEscape{{'\\', 'f'}, 2};
  t['\n'] = WriterEscape{{'\\', 'n'}, 2};
  t['\r'] = WriterEscape{{'\\', 'r'}, 2};
  t['\t'] = WriterEscape{{'\\', 't'}, 2};
  return t;
}();

// The text bytes a writer escapes among 16: '"', '\\' and those below 0x20, as a bit mask.
unsigned escaped_in(__m128i v) {
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i m = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

constexpr std::size_t kBlock = 64;
// Room a block needs: its text and one load beyond; its body at six bytes per text byte at most.
constexpr std::size_t kBlockTextRoom = kBlock + 16;
constexpr std::size_t kBlockBodyRoom = kBlock * 6 + 16;

// Whether body[i..] begins with the writers' escaping of text[j .. j + 64): the form every stored
// string of this system has, checked without a branch per escape. Advances both on success; a
// body in another form, or another text, answers false and leaves them.
inline bool writer_block(const u8* b, std::size_t& i, const u8* t, std::size_t& j) {
  const u8* text = t + j;
  std::uint64_t escaped = 0;
  for (std::size_t k = 0; k < kBlock; k += 16)
    escaped |= std::uint64_t{escaped_in(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + k)))} << k;
  const u8* body = b + i;
  unsigned bad = 0;
  // body[0 .. len) against text[from .. from + len), sixteen at a time (loads run past `len`,
  // inside the room the caller made sure of). The first sixteen are compared whatever `len` is:
  // most runs between escapes are shorter, and a branch on their length would be a guess.
  auto same = [&](std::size_t from, std::size_t len) {
    std::size_t o = 0;
    do {
      const unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(body + o)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + from + o)))));
      const std::size_t left = len - o;
      const unsigned keep = left >= 16 ? 0xFFFFU : (1U << left) - 1;
      bad |= ~eq & keep;
      o += 16;
    } while (o < len);
    body += len;
  };
  std::size_t at = 0;
  while (escaped != 0) {
    const auto k = static_cast<std::size_t>(__builtin_ctzll(escaped));
    escaped &= escaped - 1;
    same(at, k - at);
    const WriterEscape& e = kWriterEscapes[text[k]];
    std::uint16_t got = 0;
    std::uint16_t want = 0;
    std::memcpy(&got, body, sizeof got);
    std::memcpy(&want, e.bytes, sizeof want);
    std::uint32_t differs = static_cast<std::uint32_t>(got ^ want);
    if (e.size == 6) {
      std::uint32_t got_hex = 0;
      std::uint32_t want_hex = 0;
      std::memcpy(&got_hex, body + 2, sizeof got_hex);
      std::memcpy(&want_hex, e.bytes + 2, sizeof want_hex);
      differs |= got_hex ^ want_hex;
    }
    bad |= static_cast<unsigned>(differs != 0);
    body += e.size;
    at = k + 1;
  }
  same(at, kBlock - at);
  if (bad != 0) return false;
  i = static_cast<std::size_t>(body - b);
  j += kBlock;
  return true;
}
#endif

enum class Step { Equal, Differs, NeedMore, Quote };

// Compares body[i..] with text[j..], advancing both. Stops at the end of the body (Equal: all of
// it matched so far), at an unescaped quote (Quote: the string ends there), or, when the body may
// go on (`final` false), before an escape it does not hold whole (NeedMore).
Step match_from(std::string_view body, bool final, std::string_view text, std::size_t& i_out,
                std::size_t& j_out) {
  // Worked on in locals: the compiler keeps them in registers, which it cannot do for the
  // callers' variables behind the references.
  std::size_t i = i_out;
  std::size_t j = j_out;
  const auto done = [&](Step step) {
    i_out = i;
    j_out = j;
    return step;
  };
  const auto* b = reinterpret_cast<const u8*>(body.data());
  const auto* t = reinterpret_cast<const u8*>(text.data());
  const std::size_t n = body.size();
  const std::size_t m = text.size();
#if defined(__SSE2__)
  // Text up to here is compared byte by byte: a block there did not match the writers' form.
  std::size_t plain_until = j;
#endif
  for (;;) {
#if defined(__SSE2__)
    if (j >= plain_until) {
      while (n - i >= kBlockBodyRoom && m - j >= kBlockTextRoom && writer_block(b, i, t, j)) {
      }
      plain_until = j + kBlock;
    }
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
    if (i == n) return done(Step::Equal);
    const u8 c = b[i];
    if (c != '\\') {
      if (c == '"') return done(Step::Quote);
      if (c < 0x20 || j == m || t[j] != c) return done(Step::Differs);
      ++i;
      ++j;
      continue;
    }
    if (n - i < 2) return done(final ? Step::Differs : Step::NeedMore);
    const u8 e = b[i + 1];
    if (const u8 stands_for = kShortEscapes[e]) {
      if (j == m || t[j] != stands_for) return done(Step::Differs);
      i += 2;
      ++j;
      continue;
    }
    if (e != 'u') return done(Step::Differs);
    if (n - i < 6) return done(final ? Step::Differs : Step::NeedMore);
    const long hi = hex4(b + i + 2);
    if (hi < 0 || (hi >= 0xDC00 && hi <= 0xDFFF)) return done(Step::Differs);
    std::uint32_t cp = static_cast<std::uint32_t>(hi);
    std::size_t length = 6;
    if (hi >= 0xD800 && hi <= 0xDBFF) {
      if (n - i < kLongestEscape) return done(final ? Step::Differs : Step::NeedMore);
      if (b[i + 6] != '\\' || b[i + 7] != 'u') return done(Step::Differs);
      const long lo = hex4(b + i + 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return done(Step::Differs);
      cp = static_cast<std::uint32_t>(((hi - 0xD800) << 10) + (lo - 0xDC00) + 0x10000);
      length = kLongestEscape;
    }
    std::string utf8;
    detail::append_utf8(utf8, cp);
    if (m - j < utf8.size() || text.substr(j, utf8.size()) != utf8) return done(Step::Differs);
    i += length;
    j += utf8.size();
  }
}

}  // namespace

std::optional<bool> string_body_equals(std::string_view body, std::string_view text) {
  std::size_t i = 0;
  std::size_t j = 0;
  switch (match_from(body, true, text, i, j)) {
    case Step::Equal: return j == text.size();
    case Step::Quote: return std::nullopt;
    default: return false;
  }
}

std::optional<bool> string_body_equals_read(std::size_t size,
                                            FnRef<std::size_t(char* into, std::size_t max)> read,
                                            std::string_view text) {
  // A piece fits in the second-level cache; an escape cut by its end moves to the front.
  constexpr std::size_t kPiece = 64 * 1024;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece + kLongestEscape);
  std::size_t held = 0;  // bytes at the front of the buffer not matched yet: part of an escape
  std::size_t fed = 0;   // bytes of the body read so far
  std::size_t j = 0;
  while (fed < size) {
    const std::size_t got = read(buffer.get() + held, std::min(kPiece, size - fed));
    if (got == 0) return false;
    fed += got;
    const std::string_view piece(buffer.get(), held + got);
    std::size_t i = 0;
    const Step step = match_from(piece, fed == size, text, i, j);
    if (step == Step::Quote) return std::nullopt;
    if (step == Step::Differs) return false;
    held = piece.size() - i;
    std::copy(buffer.get() + i, buffer.get() + i + held, buffer.get());
  }
  return j == text.size();
}

}  // namespace zorv::json
