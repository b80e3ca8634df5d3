// Member texts: the command channel checks a message by them instead of building its value, so
// they must accept exactly what parse_value accepts (1e400 included) and hand back each value's
// exact text.

#include "json/member_text.hpp"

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

}  // namespace
}  // namespace zorv::json
