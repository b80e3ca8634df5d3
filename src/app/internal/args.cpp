/*
 * Turns single JSON values into C++ values, or into a text saying what was found and what was
 * expected. Each reader tests the JSON kind first and converts only within range, so nothing is
 * coerced from strings or booleans. A wrong kind goes through invalid_type and a number out of
 * range through invalid_value; both name the value with describe_unexpected. The list readers
 * reuse the scalar ones and stop at the first bad element.
 */
#include "app/internal/args.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zorv::app::internal {

namespace {

using nlohmann::json;

// A string quoted and escaped as the reader's messages show it: quotes, backslashes and the
// common control characters as two-character escapes, other control characters as \u{hex}.
std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the second block of control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      // Other bytes, including those of longer UTF-8 sequences, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

}  // namespace

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Negative zero compares equal to 0, so only signbit can keep its sign.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // k is the power of ten of the last digit and kk the position of the decimal point counted from
  // the first digit. For 1234.5 the digits are 12345 and exp10 is 3, which gives k = -1 and kk =
  // 4.
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk

  // Whole numbers of up to 16 digits are padded with zeros: 1e15 has kk = 16 and is written out in
  // full, while 1e16 has kk = 17 and takes the exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // Here k is negative, so the point falls inside the digits: 12345 with kk = 4 becomes 1234.5.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions get -kk zeros after the point. 0.001 has kk = -2 and gives 0.001; 1e-5 has
    // kk = -4 and is the smallest power of ten written this way.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Exponent form, with the point after the first digit and none for a single digit: 1.5e-7 has
    // kk = -6, so the exponent is kk - 1 = -7.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Signed and unsigned integers are read through their own types, so values above the int64 maximum
// print correctly.
std::string describe_unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
  }
  return "null";
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(v), expected);
}

// The returned view points into v's own string, so v must outlive it and stay unmodified.
std::expected<std::string_view, std::string> read_text(const json& v) {
  if (v.is_string()) return std::string_view(v.get_ref<const std::string&>());
  return std::unexpected(invalid_type(v, "a string"));
}

std::expected<bool, std::string> read_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

std::expected<std::uint64_t, std::string> read_unsigned(const json& v, std::uint64_t max,
                                                        std::string_view type) {
  // is_number_integer() is also true for unsigned values, so this test has to come first;
  // otherwise a value above the int64 maximum would be read as signed.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected(invalid_value(describe_unexpected(v), type));
    return n;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, because -1 cast to uint64 would become a huge positive
    // number.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected(invalid_value(describe_unexpected(v), type));
    return static_cast<std::uint64_t>(n);
  }
  // Floating-point values end up here even when whole: 2.0 is an invalid type, not an invalid
  // value.
  return std::unexpected(invalid_type(v, type));
}

std::expected<std::int64_t, std::string> read_i64(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(invalid_value(describe_unexpected(v), "i64"));
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(invalid_type(v, "i64"));
}

// Integers beyond 2^53 may be rounded by the conversion: 9007199254740993 becomes
// 9007199254740992.
std::expected<double, std::string> read_f64(const json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The error describes the element, not the array or its index: [1, 300] gives "invalid value:
    // integer `300`, expected u8".
    auto b = read_unsigned(e, 255, "u8");
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(static_cast<std::uint8_t>(*b));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> read_texts(const json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_text(e);
    if (!s) return std::unexpected(std::move(s.error()));
    // Copies the text, so the result doesn't depend on v's lifetime.
    out.emplace_back(*s);
  }
  return out;
}

std::expected<void, std::string> read_sequence(const json& v) {
  if (v.is_array()) return {};
  return std::unexpected(invalid_type(v, "a sequence"));
}

}  // namespace zorv::app::internal
