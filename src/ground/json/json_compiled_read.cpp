// The tokens of the compiled reader. Each takes exactly what the strict reader takes without an
// error, or less: what it refuses goes to the strict reader, which then gives its own error or
// its own result.

#include "json/json_compiled_read.hpp"
#include "json/internal/scan.hpp"

#include "json/internal/json_internal.hpp"

namespace zorv::json::compiled {

namespace {

using u8 = unsigned char;

bool is_digit(u8 c) { return c >= '0' && c <= '9'; }

using ::zorv::json::detail::hex4;

}  // namespace

// A string that is not plain ASCII up to its closing quote (p_ at its opening quote): UTF-8 is
// checked, escapes are decoded.
bool Cursor::other_string(const u8* start, std::string_view& out) {
  p_ = start;
  for (;;) {
    p_ = detail::scan_plain(p_, e_);
    if (p_ == e_) return false;
    const u8 c = *p_;
    if (c == '"') {
      out = std::string_view(reinterpret_cast<const char*>(start),
                             static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\') return escaped_string(start, out);
    if (c < 0x20) return false;
    std::size_t bad = 1;
    const std::size_t len = detail::utf8_sequence(p_, e_, bad);
    if (len == 0) return false;
    p_ += len;
  }
}

// The rest of a string from its first escape on (p_ at the backslash), built in scratch_.
bool Cursor::escaped_string(const u8* start, std::string_view& out) {
  scratch_.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
  for (;;) {
    const u8* run = p_;
    p_ = detail::scan_plain(p_, e_);
    if (p_ == e_) return false;
    scratch_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    const u8 c = *p_;
    if (c == '"') {
      ++p_;
      out = scratch_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      std::size_t bad = 1;
      const std::size_t len = detail::utf8_sequence(p_, e_, bad);
      if (len == 0) return false;
      scratch_.append(reinterpret_cast<const char*>(p_), len);
      p_ += len;
      continue;
    }
    // A backslash.
    if (e_ - p_ < 2) return false;
    const u8 kind = p_[1];
    p_ += 2;
    switch (kind) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        if (e_ - p_ < 4) return false;
        const long n = hex4(p_);
        p_ += 4;
        if (n < 0 || (n >= 0xDC00 && n <= 0xDFFF)) return false;
        if (n < 0xD800 || n > 0xDBFF) {
          detail::append_utf8(scratch_, static_cast<std::uint32_t>(n));
          break;
        }
        // A leading surrogate takes the trailing one of the next escape.
        if (e_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
        const long n2 = hex4(p_ + 2);
        p_ += 6;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return false;
        detail::append_utf8(scratch_, static_cast<std::uint32_t>(
                                          (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000));
        break;
      }
      default: return false;
    }
  }
}

bool Cursor::null() {
  if (peek() != 'n' || e_ - p_ < 4 || p_[1] != 'u' || p_[2] != 'l' || p_[3] != 'l') return false;
  p_ += 4;
  return true;
}

bool Cursor::boolean(bool& out) {
  const int c = peek();
  if (c == 't' && e_ - p_ >= 4 && p_[1] == 'r' && p_[2] == 'u' && p_[3] == 'e') {
    p_ += 4;
    out = true;
    return true;
  }
  if (c == 'f' && e_ - p_ >= 5 && p_[1] == 'a' && p_[2] == 'l' && p_[3] == 's' && p_[4] == 'e') {
    p_ += 5;
    out = false;
    return true;
  }
  return false;
}

bool Cursor::unsigned_integer(std::uint64_t max, std::uint64_t& out) {
  const int first = peek();
  if (first < '0' || first > '9') return false;
  std::uint64_t v = static_cast<std::uint64_t>(*p_++ - '0');
  if (v == 0) {
    // "0" alone: a digit after it is refused, and so are a fraction and an exponent below.
    if (p_ < e_ && is_digit(*p_)) return false;
  } else {
    while (p_ < e_ && is_digit(*p_)) {
      const std::uint64_t d = static_cast<std::uint64_t>(*p_ - '0');
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++p_;
    }
  }
  // A fraction or an exponent makes it a float, which no integer field takes.
  if (p_ < e_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  if (v > max) return false;
  out = v;
  return true;
}

bool Cursor::signed_integer(std::int64_t min, std::int64_t max, std::int64_t& out) {
  if (peek() != '-') {
    std::uint64_t v = 0;
    if (!unsigned_integer(static_cast<std::uint64_t>(max), v)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  ++p_;
  if (p_ == e_ || !is_digit(*p_)) return false;
  std::uint64_t magnitude = 0;
  // The magnitude of a negative integer; "-0" reads as a float, which no integer field takes.
  if (!unsigned_integer(UINT64_MAX, magnitude) || magnitude == 0) return false;
  if (magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1) return false;
  out = static_cast<std::int64_t>(0 - magnitude);
  return true;
}

}  // namespace zorv::json::compiled
