/*
 * Builds the small strings that markup is made of: escaped text, shortened numbers, parsed colours
 * and file-name stems. The forms ending in _into append to a string the caller already holds, and
 * the plain forms wrap them with a fresh one. Escaping is driven by a byte table built at compile
 * time, the only data the functions share.
 */
#include "board_render/markup.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace zorv::board_render {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// True for the bytes that start something esc replaces.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n' && c != '\r';
  t['&'] = t['<'] = t['>'] = t['"'] = true;
  t[0xEF] = true;  // U+FFFE and U+FFFF are EF BF BE / EF BF BF
  return t;
}();

void append_int(std::string& out, long long v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void esc_into(std::string& out, std::string_view text) {
  // Start of the bytes not yet copied. Ordinary text is appended in one block when a replaced
  // byte, or the end, is reached.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!kSpecial[b]) continue;
    std::string_view with;
    std::size_t skip = 1;
    switch (b) {
      case '&': with = "&amp;"; break;
      case '<': with = "&lt;"; break;
      case '>': with = "&gt;"; break;
      case '"': with = "&quot;"; break;
      case 0xEF:
        // 0xEF also starts ordinary characters, so the next two bytes decide. U+FFFD itself (EF BF
        // BD) does not match and stays in the pending block.
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
          with = kReplacement;
          skip = 3;
          break;
        }
        continue;
      default: with = kReplacement; break;
    }
    out.append(text.data() + run, i - run);
    out.append(with);
    // The loop adds the last step itself: a three-byte match at 10 sets i to 12 and run to 13.
    i += skip - 1;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  esc_into(out, text);
  return out;
}

void f_into(std::string& out, float x) {
  const float t = x * 100.0f;
  // Below 2^16 the hundredths fit a 64-bit integer exactly, and a float there lies within 0.004
  // of the hundredth it was rounded to, so the two printed decimals are those of the integer.
  // Rounding by hand (half away from zero) keeps libm out of the common case.
  if (std::fabs(t) < 6553600.0f) {
    long long k = static_cast<long long>(t);
    // Below 2^23 a float holds both t and k exactly, so this fraction carries no rounding error of
    // its own. NaN and infinity fail the test above and take the slower path.
    const float rest = t - static_cast<float>(k);
    if (rest >= 0.5f) ++k;
    if (rest <= -0.5f) --k;
    const unsigned long long a = static_cast<unsigned long long>(k < 0 ? -k : k);
    char buf[32];
    char* p = buf;
    // -0.004 gives k = 0 and so prints "0", without a sign.
    if (k < 0 && a != 0) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, a / 100).ptr;
    // 1205 hundredths print as "12.05" and 1250 as "12.5": the tens digit is kept even when 0, the
    // last one only when it is not.
    if (const unsigned cents = static_cast<unsigned>(a % 100); cents != 0) {
      *p++ = '.';
      *p++ = static_cast<char>('0' + cents / 10);
      if (cents % 10 != 0) *p++ = static_cast<char>('0' + cents % 10);
    }
    out.append(buf, p);
    return;
  }
  const float r = std::round(t) / 100.0f;
  if (std::isnan(r)) {
    out += "NaN";
    return;
  }
  if (r == std::trunc(r)) {
    // 2^63 is the first float past the 64-bit range.
    constexpr float kEdge = 9223372036854775808.0f;
    // Casting a float outside the 64-bit range is undefined, so both ends are caught first;
    // infinities end here too.
    if (r >= kEdge) return append_int(out, std::numeric_limits<long long>::max());
    if (r <= -kEdge) return append_int(out, std::numeric_limits<long long>::min());
    return append_int(out, static_cast<long long>(r));
  }
  char buf[48];
  const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<double>(r), std::chars_format::fixed, 2);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  while (s.ends_with('0')) s.remove_suffix(1);
  if (s.ends_with('.')) s.remove_suffix(1);
  out.append(s);
}

std::string f(float x) {
  std::string out;
  f_into(out, x);
  return out;
}

std::optional<std::array<std::uint8_t, 3>> hex_rgb(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (!t.starts_with('#')) return std::nullopt;
  std::string digits(t.substr(1));
  // "1af" becomes "11aaff".
  if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
  if (digits.size() != 6) return std::nullopt;
  std::array<std::uint8_t, 3> rgb{};
  for (std::size_t i = 0; i < 3; ++i) {
    unsigned v = 0;
    const char* b = digits.data() + 2 * i;
    const auto r = std::from_chars(b, b + 2, v, 16);
    // from_chars stops quietly at the first bad character, so "1g" would read as 1 without the
    // check on the end pointer.
    if (r.ec != std::errc() || r.ptr != b + 2) return std::nullopt;
    rgb[i] = static_cast<std::uint8_t>(v);
  }
  return rgb;
}

std::string board_render_safe_name(std::string_view title) {
  const std::string text = zorv::text::from_utf8_lossy(title);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-') {
      out.push_back(c);
    } else if ((b & 0xC0) != 0x80) {
      // UTF-8 continuation bytes add nothing, so "é/2" becomes "__2".
      out.push_back('_');
    }
  }
  return out.empty() ? "node" : out;
}

}  // namespace zorv::board_render
