/*
 * Rebuilds a value code point by code point, keeping other text byte for byte; a carriage return
 * plus line feed becomes two spaces, not one.
 */
#include "app/prompt_values.hpp"

#include "core/text.hpp"

namespace zorv::app {

std::string one_line_value(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_code_point(value, pos);
    if (text::is_control(c) || c == U'\u2028' || c == U'\u2029')
      clean += ' ';
    else
      clean.append(value.substr(start, pos - start));
  }
  return clean;
}

}  // namespace zorv::app
