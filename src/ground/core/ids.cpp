/*
 * Makes random identifiers from the bytes random() supplies and checks the written shape of UUIDs.
 * short_id cuts down the text of uuid_v4, while random_alnum draws bytes of its own.
 * parses_as_uuid strips a wrapper and leaves the hyphenated form to is_uuid; both look at
 * characters alone, not at version or variant bits.
 */
#include "core/ids.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "core/clock.hpp"

namespace zorv::ids {

std::string uuid_v4() {
  std::array<std::byte, 16> b;
  random().fill(b);
  // Byte 6 gets the version nibble 4 and byte 8 the variant bits 10: 0xab becomes 0x4b in byte 6
  // and stays 0xab in byte 8. The other 122 bits remain random.
  b[6] = (b[6] & std::byte{0x0f}) | std::byte{0x40};
  b[8] = (b[8] & std::byte{0x3f}) | std::byte{0x80};
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    auto v = std::to_integer<unsigned>(b[i]);
    s += hex[v >> 4];
    s += hex[v & 15];
  }
  return s;
}

// Only 32 random bits, so two ids can collide.
std::string short_id() { return uuid_v4().substr(0, 8); }

std::string random_alnum(std::size_t n) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kLetters = sizeof(alphabet) - 1;
  // Bytes below the largest multiple of the alphabet's size map evenly; the rest are drawn again.
  constexpr unsigned kEven = 256 / kLetters * kLetters;
  std::string s;
  s.reserve(n);
  std::array<std::byte, 32> bytes;
  while (s.size() < n) {
    // One draw for the whole name (and a spare for the few bytes that are drawn again).
    const std::size_t want = std::min(bytes.size(), n - s.size() + 2);
    random().fill(std::span(bytes.data(), want));
    for (std::size_t i = 0; i < want && s.size() < n; ++i) {
      const auto v = std::to_integer<unsigned>(bytes[i]);
      // kEven is 256 / 62 * 62 = 248; taking 248 to 255 modulo 62 as well would favour the first
      // eight letters.
      if (v < kEven) s += alphabet[v % kLetters];
    }
  }
  return s;
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool parses_as_uuid(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == 32)
    return std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_uuid(s.substr(1, 36));
  // The prefix must be lower case, unlike the digits.
  if (s.starts_with(kUrn)) return is_uuid(s.substr(kUrn.size()));
  return is_uuid(s);
}

}  // namespace zorv::ids
