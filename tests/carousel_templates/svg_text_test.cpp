// What reaches template SVG: escaped text, quoted family names and plain numbers.
#include "carousel_templates/svg_text.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace zorv::carousel_templates {
namespace {

TEST(SvgText, EscapeAndCssFamily) {
  struct Case {
    std::string in, escaped, family;
  };
  const Case cases[] = {
      {R"(a<b>&"c"'d')", "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos;", R"("a<b>&\"c\"'d'")"},
      // An entity already in the text is escaped again: the text is literal, not markup.
      {"&amp;", "&amp;amp;", R"("&amp;")"},
      {R"(Back\slash "Quoted")", "Back\\slash &quot;Quoted&quot;", R"("Back\\slash \"Quoted\"")"},
      {R"(\")", "\\&quot;", R"("\\\"")"},
      {"", "", R"("")"},
      {"Plain \xC3\xA9", "Plain \xC3\xA9", "\"Plain \xC3\xA9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape(c.in), c.escaped) << c.in;
    EXPECT_EQ(css_family(c.in), c.family) << c.in;
  }
  // For an attribute the family goes through both, quotes ending up as entities.
  EXPECT_EQ(escape(css_family(R"(A "B")")), R"(&quot;A \&quot;B\&quot;&quot;)");
}

TEST(SvgText, NumbersNeverUseAnExponent) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {24.0F, "24"},
      {-0.0F, "-0"},
      {0.0F, "0"},
      {0.1F, "0.1"},
      {1349.3334F, "1349.3334"},
      {-2.75F, "-2.75"},
      {1e-6F, "0.000001"},
      {1.5e-7F, "0.00000015"},
      {1e7F, "10000000"},
      // From 2^24 on a float is whole and its text is its exact integer.
      {3.4e10F, "33999998976"},
      {1e20F, "100000002004087734272"},
      {std::numeric_limits<float>::denorm_min(),
       "0.000000000000000000000000000000000000000000001"},
  };
  for (const Case& c : cases) {
    const std::string text = svg_num(c.value);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.value) << text;
  }
  EXPECT_TRUE(std::signbit(std::strtof(svg_num(-0.0F).c_str(), nullptr)));
  EXPECT_EQ(svg_num(std::numeric_limits<float>::max()).size(), 39u);
}

}  // namespace
}  // namespace zorv::carousel_templates
