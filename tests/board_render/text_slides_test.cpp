// Word wrapping to a character budget, the text slide's layout numbers and the overlay's clamps.

#include "board_render/text_slides.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorv::board_render {
namespace {

using Lines = std::vector<std::string>;

TEST(TextSlidesTest, WrapTextBudgetsCharactersAndMarksWhatItDrops) {
  struct Case {
    std::string text;
    // The budget for one line, and the most lines kept.
    std::size_t chars, lines;
    Lines want;
  };
  // "aa bb" is exactly 5 characters with its space, so it fills a line of 5 and "cc" moves to the
  // next; with one line allowed, the dropped "cc" is marked by an ellipsis that the budget does
  // not count. A word of 30 in a budget of 10 stays whole. "ééé éé" is 6 characters but 11 bytes
  // and fits 6, so characters are counted. U+3000 and U+00A0 separate words as a plain space does.
  const std::vector<Case> cases = {
      {"aa bb cc", 5, 4, {"aa bb", "cc"}},
      {"aa bb cc", 5, 1, {"aa bb\u2026"}},
      {" \n\tone \n\t two\t\n ", 100, 4, {"one two"}},
      {std::string(30, 'w'), 10, 3, {std::string(30, 'w')}},
      {std::string(30, 'w') + " x", 10, 1, {std::string(30, 'w') + "\u2026"}},
      {" \t\n\u3000", 10, 3, {}},
      {"\u00e9\u00e9\u00e9 \u00e9\u00e9", 6, 2, {"\u00e9\u00e9\u00e9 \u00e9\u00e9"}},
      {"\u00e9\u00e9\u00e9 \u00e9\u00e9 x", 5, 1, {"\u00e9\u00e9\u00e9\u2026"}},
      {"a\u00a0b", 10, 1, {"a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.chars, c.lines), c.want) << c.text;
}

TEST(TextSlidesTest, SlideOf1920By1080) {
  const std::string title = "Spring campaign", body = "Three looks for the launch";
  const std::string svg = text_slide_svg(title, body, 1920, 1080, "#0a0a0a");
  EXPECT_EQ(svg,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1920 1080\" width=\"1920\" height=\"1080\">"
            "<rect width=\"1920\" height=\"1080\" fill=\"#0a0a0a\"/>"
            "<text x=\"172.8\" y=\"481.45\" font-size=\"157\" font-weight=\"700\" fill=\"#fafafa\">Spring campaign</text>"
            "<text x=\"172.8\" y=\"630.83\" font-size=\"77\" fill=\"#a1a1aa\">Three looks for the launch</text></svg>");
  // Titles wrap at 19 characters, bodies at 39.
  const std::string wrapped = text_slide_svg(std::string(19, 't') + " t", std::string(39, 'b') + " b", 1920, 1080, "x");
  // 19 letters and " t" make 21 characters; with a budget of 21 or more the element would not
  // close right after the letters.
  EXPECT_NE(wrapped.find(">" + std::string(19, 't') + "</text>"), std::string::npos);
  EXPECT_NE(wrapped.find(">" + std::string(39, 'b') + "</text>"), std::string::npos);

  struct Scheme {
    std::string background, fill, title, body;
  };
  // The padded grey is trimmed and still takes light text, while a colour name is not accepted
  // here and falls back to the dark fill.
  for (const auto& s : std::vector<Scheme>{{"#ffffff", "#ffffff", "#0a0a0a", "#3f3f46"},
                                           {" #808080 ", "#808080", "#fafafa", "#a1a1aa"},
                                           {"white", "#0a0a0a", "#fafafa", "#a1a1aa"}}) {
    const std::string one = text_slide_svg("T", "B", 800, 600, s.background);
    EXPECT_NE(one.find("fill=\"" + s.fill + "\"/>"), std::string::npos) << s.background;
    EXPECT_NE(one.find("fill=\"" + s.title + "\">T<"), std::string::npos) << s.background;
    EXPECT_NE(one.find("fill=\"" + s.body + "\">B<"), std::string::npos) << s.background;
  }
  // Blank texts give no text element at all, only the background.
  EXPECT_EQ(text_slide_svg(" ", "", 10, 10, "#ffffff"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\" width=\"10\" height=\"10\">"
            "<rect width=\"10\" height=\"10\" fill=\"#ffffff\"/></svg>");
}

TEST(TextSlidesTest, OverlayClampsSizeAndPositionAndPicksTheFill) {
  auto title_tag = [](const std::string& svg) { return svg.substr(svg.find("<text"), svg.find('>', svg.find("<text")) - svg.find("<text") + 1); };
  struct Case {
    float size, x, y;
    std::string colour, style, want;
  };
  // The baseline sits 0.245 of the font size under the wanted point: size 10 is raised to 24 and
  // gives 500 + 5.88, size 200 is lowered to 96 and gives 500 + 23.52. At y 0 the result is 24,
  // half of 48, where the offset alone would give 11.76. " black " is trimmed, but "Black" and
  // "Editorial" match nothing and take the defaults.
  const std::vector<Case> cases = {
      {10, 0.5f, 0.5f, "white", "inter",
       "<text x=\"500\" y=\"505.88\" font-size=\"24\" font-weight=\"700\" text-anchor=\"middle\" fill=\"#f5f5f5\">"},
      {200, 2, 0.5f, " black ", "editorial",
       "<text x=\"1000\" y=\"523.52\" font-size=\"96\" font-weight=\"700\" text-anchor=\"middle\" font-family=\"Playfair "
       "Display\" fill=\"#0a0a0a\">"},
      {48, 0.5f, 0, "Black", "Editorial",
       "<text x=\"500\" y=\"24\" font-size=\"48\" font-weight=\"700\" text-anchor=\"middle\" fill=\"#f5f5f5\">"},
  };
  for (const auto& c : cases) {
    // The call takes the style before the colour, the reverse of the table's order; both are
    // strings, so a swap would still compile.
    EXPECT_EQ(title_tag(overlay_text_svg("Hi", "", 1000, 1000, c.size, c.x, c.y, c.style, c.colour)), c.want)
        << c.size;
  }
  const std::string both = overlay_text_svg("Hi", "there", 1000, 1000, 48, 0.5f, 0.78f, "inter", "white");
  // 23.04 is 0.48 of the title's 48.
  EXPECT_NE(both.find("font-size=\"23.04\" font-weight=\"400\""), std::string::npos) << both;
  EXPECT_TRUE(both.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 1000 1000\" width=\"1000\" "
                               "height=\"1000\"><text"));
}

}  // namespace
}  // namespace zorv::board_render
