#pragma once
// Table-driven checks of the board records: read a text, write it back compact, or the reader's
// error with its position in the text.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::test {

// One case: the input text and the compact text written back, or "error: <message>" (the
// reader's text and, from text, " at line L column C").
struct BoardCase {
  const char* input;
  const char* output;
};

// Reads `text` as T and returns the compact text written back, or the error. The parsed value
// must read to the same record, or fail with the same text (a repeated key, which a parsed value
// cannot hold, and over-long arrays, which text reports as trailing characters, aside).
template <class T> std::string board_case_outcome(std::string_view text) {
  auto r = zorv::json::from_text<T>(text);
  auto v = zorv::json::parse_value(text);
  if (!r) {
    const std::string& e = r.error().text;
    if (v && !e.starts_with("duplicate field")) {
      auto from_value = zorv::json::from_value<T>(*v);
      EXPECT_FALSE(from_value.has_value()) << text;
      if (!from_value && e != "trailing characters") {
        EXPECT_EQ(from_value.error().text, e) << text;
      }
    }
    return "error: " + r.error().message();
  }
  if (v) {
    auto from_value = zorv::json::from_value<T>(*v);
    EXPECT_TRUE(from_value.has_value()) << text;
    if (from_value) {
      EXPECT_TRUE(*from_value == *r) << text;
    }
  }
  return zorv::json::to_compact(*r);
}

template <class T, std::size_t N> void expect_board_cases(const BoardCase (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(board_case_outcome<T>(c.input), c.output) << c.input;
}

// The error text of reading the parsed value of `text` as T ("" when it reads).
template <class T> std::string value_error(std::string_view text) {
  auto v = zorv::json::parse_value(text);
  if (!v) return "unparsed";
  auto r = zorv::json::from_value<T>(*v);
  return r ? "" : r.error().text;
}

}  // namespace zorv::test
