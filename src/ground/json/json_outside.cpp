// Outside JSON text: nlohmann's syntax behind a flat nesting check.

#include "json/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/internal/json_internal.hpp"

namespace zorv::json {

namespace {

template <class J> std::expected<J, JsonError> parse_checked(std::string_view text) {
  if (auto deep = nesting_error(text)) return std::unexpected(std::move(*deep));
  try {
    return J::parse(text);
  } catch (const typename J::exception& e) {
    // The parser's message quotes the token it last read: bytes of the text as they are (a
    // lone lead byte of a valid character too), and as long as that token ran.
    return std::unexpected(
        JsonError{text::outside_error_text(e.what(), {.max = kParseErrorChars}), 0, 0});
  }
}

}  // namespace

std::string nesting_limit_text() {
  return "recursion limit exceeded: more than " + std::to_string(detail::kDepthLimit - 1) +
         " nested arrays and objects";
}

namespace {

// The position of byte `at` as the readers give it: its line, and the bytes consumed on that
// line with it.
JsonError nesting_error_at(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last = before.rfind('\n');
  const std::size_t line_start = last == std::string_view::npos ? 0 : last + 1;
  return JsonError{nesting_limit_text(), line, at + 1 - line_start};
}

// The count of open brackets over the bytes, one at a time.
struct NestingCount {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;

  // False at the bracket past the limit.
  bool step(unsigned char c) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      return true;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{': return ++depth < detail::kDepthLimit;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
    return true;
  }
};

#if defined(__SSE2__)
// Bit k set: an odd number of the bits 0..k of `bits` is set.
unsigned prefix_xor(unsigned bits) {
  bits ^= bits << 1;
  bits ^= bits << 2;
  bits ^= bits << 4;
  bits ^= bits << 8;
  return bits & 0xFFFFu;
}
#endif

}  // namespace

// Counts brackets outside strings only; whether the text is JSON at all is the parser's
// business afterwards. A stray closing bracket never lowers the count below zero, so no prefix
// can buy room for a deeper tail. The scan runs before every parse of outside text, so it takes
// 16 bytes at a time: which of them are quotes and brackets, which brackets stand outside
// strings (quotes without a backslash in the block pair up in order), and, when the block can
// neither reach the limit nor close more than is open, only the counts. Other blocks, and those
// with a backslash (an escape inside a string), are stepped through byte by byte.
std::optional<JsonError> nesting_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  NestingCount count;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i bit5 = _mm_set1_epi8(0x20);
  const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i folded = _mm_or_si128(v, bit5);  // '[' and ']' become '{' and '}'
    const unsigned quotes = mask(_mm_cmpeq_epi8(v, quote));
    const unsigned escapes = mask(_mm_cmpeq_epi8(v, backslash));
    const unsigned opens = mask(_mm_cmpeq_epi8(folded, open));
    const unsigned closes = mask(_mm_cmpeq_epi8(folded, close));
    if (escapes == 0 && !count.escaped) {
      unsigned inside = prefix_xor(quotes);  // an opening quote and what follows it
      if (count.in_string) inside ^= 0xFFFFu;
      const int opened = std::popcount(opens & ~inside);
      const int closed = std::popcount(closes & ~inside);
      if (closed <= count.depth && count.depth + opened < detail::kDepthLimit) {
        count.depth += opened - closed;
        count.in_string = (inside >> 15) != 0;
        continue;
      }
    }
    for (std::size_t k = i; k < i + 16; ++k) {
      if (!count.step(bytes[k])) return nesting_error_at(text, k);
    }
  }
#endif
  for (; i < size; ++i) {
    if (!count.step(bytes[i])) return nesting_error_at(text, i);
  }
  return std::nullopt;
}

std::expected<nlohmann::json, JsonError> parse_outside(std::string_view text) {
  return parse_checked<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, JsonError> parse_outside_ordered(std::string_view text) {
  return parse_checked<nlohmann::ordered_json>(text);
}

nlohmann::json parse_outside_or_discarded(std::string_view text) {
  if (nesting_error(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::ordered_json parse_outside_ordered_or_discarded(std::string_view text) {
  if (nesting_error(text)) {
    return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  }
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

}  // namespace zorv::json
