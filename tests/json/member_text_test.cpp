// Member texts: the command channel checks a message by them instead of building its value, so
// they must accept exactly what parse_value accepts (1e400 included) and hand back each value's
// exact text.

#include "json/member_text.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "support/deep_json.hpp"

namespace zorv::json {
namespace {

TEST(MemberTexts, AcceptAndRefuseAsParseValue) {
  const std::string deep = zorv::test::nested_arrays(130);
  const std::string texts[] = {
      R"({"a":1,"b":[1,2,{"c":"d"}],"e":{"f":null},"g":"h\"i","j":true,"k":-0.5e3})",
      R"(  { "a" : "x" , "b" : { } }  )",
      R"({})",
      // What the reader refuses, each somewhere inside a value.
      R"({"a":1e400})",
      R"({"a":[-1e400]})",
      R"({"a":{"b":123456789012345678901234567890e300}})",
      R"({"a":1e-400})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":[1e]})",
      R"({"a":{"b":1e+}})",
      R"({"a":-01})",
      R"({"a":[0.5e-3,-0,1E+2,18446744073709551616,-9223372036854775809]})",
      "{\"a\":" + std::string(310, '9') + "}",
      "{\"a\":" + std::string(310, '9') + "e-300}",
      "{\"a\":0." + std::string(400, '1') + "}",
      R"({"a":[1,2,]})",
      R"({"a":"\x01"})",
      "{\"a\":\"\xFF\"}",
      R"({"a":"\u{12}"})",
      R"({"a":01})",
      R"({"a":tru})",
      R"({"a":1} x)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({1:1})",
      R"({"a":)",
      "{\"a\":" + deep + "}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto value = parse_value(text);
    const auto members = member_texts(text, Repeated::LastKept);
    ASSERT_EQ(members.has_value(), value.has_value());
    if (!value) continue;
    nlohmann::json rebuilt = nlohmann::json::object();
    for (const MemberText& m : *members) rebuilt[m.key] = parse_value(m.text).value();
    EXPECT_EQ(rebuilt, *value);
    // Already checked: the same members, found by skipping.
    const auto skipped = member_texts(text, Repeated::LastKept, /*checked=*/true);
    ASSERT_TRUE(skipped.has_value());
    ASSERT_EQ(skipped->size(), members->size());
    for (std::size_t i = 0; i < members->size(); ++i) {
      EXPECT_EQ((*skipped)[i].key, (*members)[i].key);
      EXPECT_EQ((*skipped)[i].text, (*members)[i].text);
    }
  }
  const auto spaced = member_texts(R"(  { "a" : [ 1 , 2 ] , "b":"x" }  )", Repeated::Refused);
  ASSERT_TRUE(spaced.has_value());
  ASSERT_EQ(spaced->size(), 2u);
  EXPECT_EQ((*spaced)[0].key, "a");
  EXPECT_EQ((*spaced)[0].text, "[ 1 , 2 ]");
  EXPECT_EQ((*spaced)[1].text, "\"x\"");
}

TEST(MemberTexts, RepeatedKeysAndOtherValues) {
  const std::string twice = R"({"a":1,"b":2,"a":[3]})";
  const auto last = member_texts(twice, Repeated::LastKept);
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ((*last)[0].key, "a");
  EXPECT_EQ((*last)[0].text, "[3]");
  const auto refused = member_texts(twice, Repeated::Refused);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "duplicate field `a`");
  EXPECT_EQ(from_text<nlohmann::json>(twice).value()["a"], nlohmann::json::array({3}));
  for (const char* other : {"[1]", "\"a\"", "null", "1", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(member_texts(other, Repeated::LastKept).has_value());
  }
}

// The sorted compact text of an object's text is the text its value writes: the same bytes as
// dump_compact(parse_value(text)) wherever it is given, and nothing where it cannot promise that.
TEST(SortedCompact, WritesTheValuesTextOrNothing) {
  struct Case {
    std::string text;
    bool given;
  };
  const std::string many_keys = [] {
    std::string t = "{";
    for (int i = 40; i > 0; --i) t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    t.back() = '}';
    return t;
  }();
  const Case cases[] = {
      {"{}", true},
      {"  { \"b\" : [ 1 , 2 ] ,\n  \"a\" : \"first\" }  ", true},
      {"{\n  \"a\": \"second\",\n  \"z\": {\"y\": null, \"x\": 1.5}\n}", true},
      {R"({"version":3,"items":[{"z":1,"id":"é","tags":["b","a"],"x":-44000.0,"w":200.5}],"Version":true})",
       true},
      {R"({"f":[0.1,1e5,1E+2,-0.5e3,2.5e-8,123456789.125,-0.0,1e300],"i":[0,-1,9223372036854775807,18446744073709551615,-9223372036854775808]})",
       true},
      {R"({"s":"tab\t quote\" back\\ slash\/ \u00e9 \ud83c\udfac \u0001","t":"plain"})", true},
      {"{\"u\":\"caf\xC3\xA9 \xF0\x9F\x8E\xAC\",\"\xE2\x82\xAC\":\"\xC3\xA9\"}", true},
      {R"({"b":{"d":{"f":[],"e":{}},"c":[[{"y":1,"x":2}]]},"a":null,"c":false})", true},
      {R"({"":1," ":2,"A":3,"a":4,"é":5,"~":6})", true},
      {"{\"\xC3\xA9\":1,\"z\":2,\"\xE2\x82\xAC\":3}", true},
      {many_keys, true},
      // Not given: what the reader refuses, or keeps otherwise than as written.
      {R"({"k\"ey":1})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a":-0})", false},
      {R"({"a":18446744073709551616})", false},
      {R"({"a":-9223372036854775809})", false},
      {R"({"a":1e400})", false},
      {"{\"bad\":\"a\xFF" "b\"}", false},
      {R"([1,2])", false},
      {R"({"a":1,})", false},
      {R"({"a":[1 2]})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "prefix";
    const bool given = append_sorted_compact(out, c.text);
    EXPECT_EQ(given, c.given);
    if (!given) {
      EXPECT_EQ(out, "prefix");
      continue;
    }
    auto value = parse_value(c.text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(out, "prefix" + dump_compact(*value));
  }
}

// Numbers are where the sorted compact text can copy a value's text or must write it again:
// every number, as the writers of floats and doubles write them and as people write them, comes
// out as dump_compact(parse_value(text)) writes it.
TEST(SortedCompact, WritesEveryNumberAsTheValueWritesIt) {
  std::vector<std::string> numbers = {
      "0", "-1", "7", "123456789012345678", "-123456789012345678", "1234567890123456789",
      "-9223372036854775808", "18446744073709551615", "0.0", "-0.0", "1.0", "-1.0", "0.5",
      "-0.5", "1.50", "1.5", "100.0", "100.00", "1e2", "1E+2", "1.0e2", "-44000.0", "200.5",
      "0.1", "0.2", "0.30000000000000004", "0.00001", "0.000012", "0.000001", "0.0000012",
      "1000000000000000.0", "1234567890123456.0", "9999999999999999.0", "10000000000000000.0",
      "12345678901234.5", "123456789012345.6", "1234567890123.45", "0.123456789012345",
      "0.1234567890123456", "0.00001234567890123", "0.000012345678901234", "3.4028234663852886e38",
      "1.17549435e-38", "1e-7", "2.5e-8", "123456789.125", "5e-324", "1.7976931348623157e308",
      "00.5",  // refused by the reader: not given
  };
  // The shortest texts of floats, as a board's positions are written, and of doubles.
  std::uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed;
  };
  for (int i = 0; i < 3000; ++i) {
    const float f = static_cast<float>(static_cast<std::int32_t>(next() % 200000) - 100000) /
                    static_cast<float>(1u << (next() % 24));
    numbers.push_back(to_compact(f));
    const double d = static_cast<double>(next()) / static_cast<double>(next() | 1u) *
                     (i % 3 == 0 ? 1e-3 : i % 3 == 1 ? 1.0 : 1e9);
    numbers.push_back(to_compact(d));
    numbers.push_back(to_compact(std::nearbyint(d)));
  }
  for (const std::string& n : numbers) {
    SCOPED_TRACE(n);
    const std::string text = "{\"n\": " + n + ", \"a\": [" + n + "]}";
    std::string out;
    const bool given = append_sorted_compact(out, text);
    auto value = parse_value(text);
    if (!value) {
      EXPECT_FALSE(given);
      continue;
    }
    EXPECT_TRUE(given);
    EXPECT_EQ(out, dump_compact(*value));
  }
}

}  // namespace
}  // namespace zorv::json
