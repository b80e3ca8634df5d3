#pragma once
// Table-driven checks of zorv::json records: read a text, write it back compact.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::testing {

// One case: the input text and the compact text written back, or "error: <reader's text>".
struct RecordCase {
  const char* input;
  const char* output;
};

// Reads `text` as T and returns the compact text written back, or "error: <text>". Reading the
// parsed value must give the same record or the same error (except for a repeated key, which a
// parsed value cannot hold, and array lengths, whose value-reader texts differ).
template <class T> std::string round_trip(std::string_view text) {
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
    return "error: " + e;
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

template <class T, std::size_t N> void expect_round_trips(const RecordCase (&cases)[N]) {
  for (const auto& c : cases) EXPECT_EQ(round_trip<T>(c.input), c.output) << c.input;
}

}  // namespace zorv::testing
