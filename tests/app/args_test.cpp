#include "app/internal/args.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zorv::app::internal {
namespace {

using nlohmann::json;

TEST(ArgReaders, FloatTextIsShortestInTheReadersLayout) {
  const std::pair<double, const char*> cases[] = {
      {2.5, "2.5"},
      {2.0, "2.0"},
      {-0.5, "-0.5"},
      {0.0, "0.0"},
      {123.456, "123.456"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {1.25e20, "1.25e20"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_float(v), text) << v;
}

TEST(ArgReaders, DescribesEveryKindOfValue) {
  const std::pair<json, const char*> cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {json(-1), "integer `-1`"},
      {json(18446744073709551615ull), "integer `18446744073709551615`"},
      {json(2.5), "floating point `2.5`"},
      {json::parse("3.0"), "floating point `3.0`"},
      {"x", "string \"x\""},
      {"q\"b\\s\nt\tr\r\x01\x7f", "string \"q\\\"b\\\\s\\nt\\tr\\r\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9", "string \"caf\xc3\xa9\""},
      {json::array({1}), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(describe_unexpected(v), text) << v.dump();
}

TEST(ArgReaders, NumbersInAndOutOfRange) {
  EXPECT_EQ(read_unsigned(json(0), UINT64_MAX, "u64").value(), 0u);
  EXPECT_EQ(read_unsigned(json::parse("18446744073709551615"), UINT64_MAX, "u64").value(),
            UINT64_MAX);
  EXPECT_EQ(read_unsigned(json(65535), 65535, "u16").value(), 65535u);
  EXPECT_EQ(read_unsigned(json(65536), 65535, "u16").error(),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_unsigned(json(-1), UINT64_MAX, "u64").error(),
            "invalid value: integer `-1`, expected u64");
  // Beyond 64 bits the number is read as a float.
  EXPECT_EQ(read_unsigned(json::parse("18446744073709551616"), UINT64_MAX, "u64").error(),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(read_i64(json::parse("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_i64(json(-7)).value(), -7);
  EXPECT_EQ(read_f64(json(3)).value(), 3.0);
  EXPECT_EQ(read_f64("3").error(), "invalid type: string \"3\", expected f64");
}

TEST(ArgReaders, ListsStopAtTheFirstBadElement) {
  EXPECT_EQ(read_bytes(json::array({0, 255})).value(), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_EQ(read_bytes(json::array({1, 256, "x"})).error(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_bytes(json::array({1.5})).error(),
            "invalid type: floating point `1.5`, expected u8");
  EXPECT_EQ(read_bytes("AAEC").error(), "invalid type: string \"AAEC\", expected a sequence");
  EXPECT_EQ(read_texts(json::array({"a", 1})).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_texts(json::object()).error(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace zorv::app::internal
