// The markup text of every page: esc (entities, and the characters XML forbids), f (two decimals,
// integers without a point, saturation) against its formula over random floats, and hex_rgb.

#include "board_render/markup.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "usage/activity_log.hpp"

namespace zorv::board_render {
namespace {

// Tables of inputs and expected text pin esc and hex_rgb, while f is checked twice: against fixed
// values, and against f_by_formula, which restates its rule with standard library calls. The fixed
// table has to carry infinity and 1e19, because the restatement casts to long long, which is
// undefined for them; the random ranges stay well inside that type.
TEST(MarkupTest, EscapeTurnsMarkupAndForbiddenCharactersIntoSafeText) {
  struct Case {
    std::string in, want;
  };
  // The row with a zero byte passes its length, 7, since a string built from a bare literal would
  // end at that byte. Its literal is split because a hex escape would swallow a following b or c
  // as another digit.
  const std::vector<Case> cases = {
      {"a < b & \"c\" \"d\"", "a &lt; b &amp; &quot;c&quot; &quot;d&quot;"},
      {"it's > ]]>", "it's &gt; ]]&gt;"},
      {"&amp;", "&amp;amp;"},
      {std::string("a\x01" "b\x1f" "c\x00" "d", 7), "a\uFFFDb\uFFFDc\uFFFDd"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"\uFFFE\uFFFF\uFFFD\uFEFF", "\uFFFD\uFFFD\uFFFD\uFEFF"},
      {"caf\u00e9 \u2605 \x7f", "caf\u00e9 \u2605 \x7f"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(esc(c.in), c.want) << c.in;
    // The activity page escapes through the same function.
    EXPECT_EQ(usage::events::html_escape(c.in), c.want);
  }
}

TEST(MarkupTest, NumbersHaveTwoDecimalsAtMostAndIntegersNoPoint) {
  struct Case {
    float in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {3.14159f, "3.14"}, {-7.0f, "-7"},       {0.004f, "0"},      {12.345f, "12.35"},
      {-0.0f, "0"},       {-0.004f, "0"},      {12.3f, "12.3"},    {-0.5f, "-0.5"},
      {10.0f, "10"},      {0.05f, "0.05"},     {-12.07f, "-12.07"}, {65535.99f, "65535.99"},
      {1e19f, "9223372036854775807"},          {-1e19f, "-9223372036854775808"},
      {std::numeric_limits<float>::infinity(), "9223372036854775807"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(f(c.in), c.want) << c.in;
}

// The formula in 32-bit floats, printed the slow way.
std::string f_by_formula(float x) {
  // 12.345f times 100 is 1234.5 as a float; std::round takes halves away from zero, to 1235, so
  // the text is 12.35.
  const float r = std::round(x * 100.0f) / 100.0f;
  // -0.004f rounds to negative zero, and the integer cast drops its sign.
  if (r == std::trunc(r)) return std::to_string(static_cast<long long>(r));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(r));
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

TEST(MarkupTest, NumbersFollowTheFormulaOverRandomFloats) {
  std::mt19937 rng(84);
  std::uniform_real_distribution<float> small(-5000.0f, 5000.0f);
  std::uniform_real_distribution<float> large(-8.0e6f, 8.0e6f);
  std::uniform_int_distribution<int> cents(-1000000, 1000000);
  for (int i = 0; i < 200000; ++i) {
    // The third kind lies about halfway between two cents, where the rounding direction decides
    // the last digit.
    float x = i % 3 == 0 ? small(rng) : i % 3 == 1 ? large(rng) : static_cast<float>(cents(rng)) / 100.0f + 0.005f;
    ASSERT_EQ(f(x), f_by_formula(x)) << x;
  }
}

TEST(MarkupTest, HexColoursOfThreeOrSixDigits) {
  using Rgb = std::array<std::uint8_t, 3>;
  EXPECT_EQ(hex_rgb("#abc"), (Rgb{170, 187, 204}));
  EXPECT_EQ(hex_rgb("  #A1B2C3 "), (Rgb{161, 178, 195}));
  // The last two have the right length, but a number parser that accepts signs would read them as
  // 1, 2, 3.
  for (const char* bad : {"#a1b2c3ff", "a1b2c3", "#12345", "#ggg", "", "#+1+2+3", "#-1-2-3"}) {
    EXPECT_EQ(hex_rgb(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zorv::board_render
