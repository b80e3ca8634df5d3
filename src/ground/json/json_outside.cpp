// Outside JSON text: nlohmann's syntax behind a flat nesting check.

#include "json/json.hpp"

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

// Counts brackets outside strings only; whether the text is JSON at all is the parser's
// business afterwards. A stray closing bracket never lowers the count below zero, so no prefix
// can buy room for a deeper tail.
std::optional<JsonError> nesting_error(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      else if (c == '\n') ++line, line_start = i + 1;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '\n': ++line, line_start = i + 1; break;
      case '[':
      case '{':
        if (++depth >= detail::kDepthLimit) {
          return JsonError{nesting_limit_text(), line, i + 1 - line_start};
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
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
