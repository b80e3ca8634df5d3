#pragma once
// Reading helpers shared by the chat record tests.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::chat::test {

// Reads T from JSON text; a failure is reported and gives a default T.
template <class T> T from_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) {
    ADD_FAILURE() << "reading " << text << ": " << r.error().message();
    return T{};
  }
  return std::move(*r);
}

// The error text (without position) of reading T from JSON text; "" when it reads.
template <class T> std::string text_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string() : r.error().text;
}

// The same for the parsed value of the text.
template <class T> std::string value_error(std::string_view text) {
  auto r = json::from_value<T>(nlohmann::json::parse(text));
  return r ? std::string() : r.error().text;
}

// Text → record → compact text.
template <class T> std::string round_trip(std::string_view text) {
  return json::to_compact(from_text<T>(text));
}

}  // namespace zorv::chat::test
