// Outside JSON text: nlohmann's syntax behind a flat nesting check.

#include "json/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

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
// Where the quotes, backslashes and opening and closing brackets of a block are: bit k for the
// block's byte k.
struct Marks {
  std::uint64_t quotes = 0;
  std::uint64_t escapes = 0;
  std::uint64_t opens = 0;
  std::uint64_t closes = 0;
};

Marks marks_of_16(const unsigned char* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));  // '[' and ']' become '{' and '}'
  const auto mask = [](__m128i m) {
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
  };
  return {mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
          mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
          mask(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{'))),
          mask(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}')))};
}

Marks marks_of_64(const unsigned char* at) {
  Marks out;
  for (int part = 0; part < 4; ++part) {
    const Marks m = marks_of_16(at + 16 * part);
    out.quotes |= m.quotes << (16 * part);
    out.escapes |= m.escapes << (16 * part);
    out.opens |= m.opens << (16 * part);
    out.closes |= m.closes << (16 * part);
  }
  return out;
}

// Bit k set: an odd number of the bits 0..k of `bits` is set.
std::uint64_t prefix_xor(std::uint64_t bits) {
  for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
  return bits;
}

// Counts a block of `width` bytes at once where that is sure to give what the steps give: no
// backslash in it (its quotes then pair up in order), and its brackets outside strings can
// neither reach the limit nor close more than is open. False, with `count` as it was, otherwise.
bool counted_at_once(NestingCount& count, const Marks& m, int width) {
  if (m.escapes != 0 || count.escaped) return false;
  std::uint64_t inside = prefix_xor(m.quotes);  // an opening quote and what follows it
  if (count.in_string) inside = ~inside;
  const int opened = std::popcount(m.opens & ~inside);
  const int closed = std::popcount(m.closes & ~inside);
  if (closed > count.depth || count.depth + opened >= detail::kDepthLimit) return false;
  count.depth += opened - closed;
  count.in_string = ((inside >> (width - 1)) & 1) != 0;
  return true;
}

#endif

// True when the text holds fewer opening brackets, in strings or not, than it takes to reach the
// limit: most outside texts (an event, a line, a small answer), which then need no closer look.
// Counting stops as soon as it reaches the limit.
bool fewer_opens_than_the_limit(const unsigned char* bytes, std::size_t size) {
  std::size_t opens = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i open = _mm_set1_epi8('{');
  const __m128i bit5 = _mm_set1_epi8(0x20);
  for (; i + 16 <= size; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    opens += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, bit5), open)))));
    if (opens >= static_cast<std::size_t>(detail::kDepthLimit)) return false;
  }
#endif
  for (; i < size; ++i) opens += (bytes[i] | 0x20) == '{' ? 1 : 0;
  return opens < static_cast<std::size_t>(detail::kDepthLimit);
}

}  // namespace

// Counts brackets outside strings only; whether the text is JSON at all is the parser's
// business afterwards. A stray closing bracket never lowers the count below zero, so no prefix
// can buy room for a deeper tail. The scan runs before every parse of outside text, so it takes
// 64 bytes at a time (16 where 64 do not count at once, and the last bytes as one short block)
// and counts a block at once where it can (counted_at_once); other blocks are stepped through
// byte by byte.
std::optional<JsonError> nesting_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  if (fewer_opens_than_the_limit(bytes, size)) return std::nullopt;
  NestingCount count;
  std::size_t i = 0;
  const auto step_through = [&](std::size_t from, std::size_t to) -> std::optional<JsonError> {
    for (std::size_t k = from; k < to; ++k) {
      if (!count.step(bytes[k])) return nesting_error_at(text, k);
    }
    return std::nullopt;
  };
#if defined(__SSE2__)
  const auto sixteen = [&](std::size_t at) -> std::optional<JsonError> {
    if (counted_at_once(count, marks_of_16(bytes + at), 16)) return std::nullopt;
    return step_through(at, at + 16);
  };
  for (; i + 64 <= size; i += 64) {
    if (counted_at_once(count, marks_of_64(bytes + i), 64)) continue;
    for (std::size_t part = i; part < i + 64; part += 16) {
      if (auto error = sixteen(part)) return error;
    }
  }
  for (; i + 16 <= size; i += 16) {
    if (auto error = sixteen(i)) return error;
  }
  // The last bytes as a block of their own, copied beside zero bytes (which mark nothing).
  if (i < size) {
    unsigned char last[16] = {};
    std::memcpy(last, bytes + i, size - i);
    if (counted_at_once(count, marks_of_16(last), static_cast<int>(size - i))) return std::nullopt;
  }
#endif
  return step_through(i, size);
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
