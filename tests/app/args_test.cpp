/*
 * Checks how JSON arguments turn into typed C++ values and pins the exact refusal texts. A reader
 * gives either the value or an error string, which separates a number outside the target's range
 * from a value of the wrong type. List readers apply the element's rule to each entry in turn.
 */
#include "app/internal/args.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv::app::internal {
namespace {

using Json = nlohmann::json;

TEST(ArgReaders, NumbersInAndOutOfRange) {
  EXPECT_EQ(read_as<std::uint64_t>(Json(0)).value(), 0u);
  EXPECT_EQ(read_as<std::uint64_t>(Json::parse("18446744073709551615")).value(),
            UINT64_MAX);
  EXPECT_EQ(read_as<std::uint16_t>(Json(65535)).value(), 65535u);
  EXPECT_EQ(read_as<std::uint16_t>(Json(65536)).error(),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_as<std::uint64_t>(Json(-1)).error(),
            "invalid value: integer `-1`, expected u64");
  // Beyond 64 bits the number is read as a float.
  EXPECT_EQ(read_as<std::uint64_t>(Json::parse("18446744073709551616")).error(),
            "invalid type: floating point `18446744073709552000.0`, expected u64");
  // This is 2^63, one above the largest i64. The JSON library still holds it as an unsigned
  // integer, so the refusal concerns the value and not the type.
  EXPECT_EQ(read_as<std::int64_t>(Json::parse("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_as<std::int64_t>(Json(-7)).value(), -7);
  // An integer widens to a double, but a numeric string is not converted.
  EXPECT_EQ(read_as<double>(Json(3)).value(), 3.0);
  EXPECT_EQ(read_as<double>("3").error(), "invalid type: string \"3\", expected f64");
}

TEST(ArgReaders, ListsStopAtTheFirstBadElement) {
  EXPECT_EQ(read_as<std::vector<std::uint8_t>>(Json::array({0, 255})).value(), (std::vector<std::uint8_t>{0, 255}));
  // Both 256 and "x" are bad; the error names 256 because it comes first.
  EXPECT_EQ(read_as<std::vector<std::uint8_t>>(Json::array({1, 256, "x"})).error(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_as<std::vector<std::uint8_t>>(Json::array({1.5})).error(),
            "invalid type: floating point `1.5`, expected u8");
  EXPECT_EQ(read_as<std::vector<std::uint8_t>>("AAEC").error(), "invalid type: string \"AAEC\", expected a sequence");
  EXPECT_EQ(read_as<std::vector<std::string>>(Json::array({"a", 1})).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_as<std::vector<std::string>>(Json::object()).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_sequence("x").error(), "invalid type: string \"x\", expected a sequence");
  // Only the outer shape is checked here, so mixed element types pass.
  EXPECT_TRUE(read_sequence(Json::array({1, "a"})).has_value());
  EXPECT_EQ(refuse_null(nullptr, "struct Fact").error(), "invalid type: null, expected struct Fact");
}

}  // namespace
}  // namespace zorv::app::internal
