#include "types/finite_f32.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace zorv::json {

namespace {

// The text of a found float in the reader's messages: the shortest digits that read back, in
// plain notation, ".0" when whole (1e39 is "1000000000000000000000000000000000000000.0").
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "-1.25e+39"
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  int point = exp + 1;  // digits before the decimal point
  auto n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

void Describe<types::FiniteF32>::read_json(Reader& r, types::FiniteF32& out) {
  Number n = r.read_number("f32");
  switch (n.kind) {
    case Number::Kind::Unsigned: out.value = static_cast<float>(n.u); return;
    case Number::Kind::Negative: out.value = static_cast<float>(n.i); return;
    case Number::Kind::Float: break;
  }
  // From FLT_MAX plus half an f32 step on, the nearest f32 is infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (!std::isfinite(n.f) || std::fabs(n.f) >= kOverflow) {
    r.fail_here(msg::invalid_value("floating point `" + float_text(n.f) + "`", "a finite f32"));
  }
  out.value = static_cast<float>(n.f);
}

}  // namespace zorv::json
