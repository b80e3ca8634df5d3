// The chat panel layout: its forms, the default layout, and coordinates beyond the f32 range.
#include "chat/chat_layout.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat_test_util.hpp"

namespace zorv::chat {
namespace {

using test::text_error;
using test::value_error;

// Reading takes an object or a positional array, while writing always gives the object form. A
// missing geo comes back as null, the unknown keys x and z are dropped, and whole numbers gain a
// decimal point, so 10 returns as 10.0.
TEST(ChatLayout, DefaultAndRoundTrips) {
  EXPECT_EQ(default_chat_layout(), (ChatLayout{"pinned", std::nullopt}));
  EXPECT_EQ(json::to_pretty(default_chat_layout()),
            "{\n  \"mode\": \"pinned\",\n  \"geo\": null\n}");
  EXPECT_EQ(test::round_trip<ChatLayout>(R"({"mode":"pinned"})"),
            R"({"mode":"pinned","geo":null})");
  EXPECT_EQ(test::round_trip<ChatLayout>(
                R"({"x":0,"mode":"floating","geo":{"x":10,"y":20.5,"w":360,"h":600,"z":1}})"),
            R"({"mode":"floating","geo":{"x":10.0,"y":20.5,"w":360.0,"h":600.0}})");
  // The outer array is mode then geo, the inner one x, y, w, h. No f32 equals 0.1 exactly, so the
  // expected text also rules out printing the widened double, 0.10000000149011612.
  EXPECT_EQ(json::to_pretty(test::from_text<ChatLayout>(R"(["m",[-1,0.1,2,3]])")),
            "{\n  \"mode\": \"m\",\n  \"geo\": {\n    \"x\": -1.0,\n    \"y\": 0.1,\n"
            "    \"w\": 2.0,\n    \"h\": 3.0\n  }\n}");
  EXPECT_EQ(test::from_text<ChatLayout>(R"(["m",null])"), (ChatLayout{"m", std::nullopt}));
}

TEST(ChatLayout, Reading) {
  // With y and h both missing, the error names y, the earlier one in x, y, w, h order.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"geo":null})", "missing field `mode`"},
      {R"({"mode":null})", "invalid type: null, expected a string"},
      {R"({"mode":"m","geo":{"x":1,"y":2,"w":3}})", "missing field `h`"},
      {R"({"mode":"m","geo":{"x":1,"w":3}})", "missing field `y`"},
      {R"({"mode":"m","geo":{"x":"1","y":2,"w":3,"h":4}})",
       "invalid type: string \"1\", expected f32"},
      {R"({"mode":"m","geo":5})", "invalid type: integer `5`, expected struct ChatGeo"},
      {R"(["m"])", "invalid length 1, expected struct ChatLayout with 2 elements"},
      {R"(["m",[1,2,3]])", "invalid length 3, expected struct ChatGeo with 4 elements"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_error<ChatLayout>(c.text), c.error) << c.text;
    EXPECT_EQ(value_error<ChatLayout>(c.text), c.error) << c.text;
  }
  // Checked on text only: an nlohmann object holds one entry per key, so a repeat can't be seen
  // once the text has become a value.
  EXPECT_EQ(text_error<ChatLayout>(R"({"mode":"a","mode":"b"})"), "duplicate field `mode`");
  EXPECT_NE(text_error<ChatLayout>(R"(["m",null,1])"), "");
}

TEST(ChatLayout, CoordinatesBeyondTheFloatRangeStayFinite) {
  constexpr float kMax = std::numeric_limits<float>::max();
  // The largest f32 is about 3.4e38, so 1e39 and -1e300 both overflow it; each must land on the
  // nearest finite limit with its sign kept.
  ChatLayout big = test::from_text<ChatLayout>(R"({"mode":"m","geo":[1e39,-1e300,1,2]})");
  ASSERT_TRUE(big.geo.has_value());
  EXPECT_EQ(big.geo->x, kMax);
  EXPECT_EQ(big.geo->y, -kMax);
  // What is written reads back, also for values set in code.
  EXPECT_EQ(test::from_text<ChatLayout>(json::to_compact(big)), big);
  // JSON has no number for infinity or NaN, yet the written text must still read back. NaN also
  // never equals itself, so the result is compared with spelled-out values, kMax and 0, instead of
  // with odd.
  ChatLayout odd{"m", ChatGeo{std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 1, 2}};
  ChatLayout back = test::from_text<ChatLayout>(json::to_compact(odd));
  EXPECT_EQ(back.geo, (ChatGeo{kMax, 0, 1, 2}));
}

}  // namespace
}  // namespace zorv::chat
