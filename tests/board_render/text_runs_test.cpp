// Long text runs handed to librsvg in pieces: where a run is cut and where it never is, markup
// that leaves the document alone, and a raster that is the same as drawing the visible part of
// the run whole.

#include "board_render/internal/text_runs.hpp"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_render/rasterize.hpp"
#include "core/text.hpp"
#include "support/font_root.hpp"

namespace zorv::board_render::internal {
namespace {

// Letters in a changing order.
std::string word(std::size_t n, char first = 'a') {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(first + (i * 7) % 26);
  return out;
}

std::string svg(std::string_view body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"40\">" + std::string(body) + "</svg>";
}

// The text of a document without its tags.
std::string text_of(std::string_view doc) {
  std::string out;
  bool in_tag = false;
  for (const char c : doc) {
    if (c == '<') in_tag = true;
    if (!in_tag) out += c;
    if (c == '>') in_tag = false;
  }
  return out;
}

// The pieces of the first <text> element: its leading run and each <tspan>'s text.
std::vector<std::string> pieces_of(std::string_view doc) {
  std::vector<std::string> out;
  const std::size_t open = doc.find("<text");
  std::size_t at = doc.find('>', open) + 1;
  out.emplace_back(doc.substr(at, doc.find('<', at) - at));
  for (std::size_t t = doc.find("<tspan>", at); t != std::string_view::npos; t = doc.find("<tspan>", t + 1)) {
    const std::size_t b = t + 7;
    out.emplace_back(doc.substr(b, doc.find("</tspan>", b) - b));
  }
  return out;
}

TEST(TextRuns, ALongRunKeepsItsStartWholeAndGoesOnInPieces) {
  const std::string long_word = word(kWholeRunChars + 3 * kPieceChars + 5);
  const std::string doc = svg("<text x=\"10\" y=\"20\" font-size=\"11\">" + long_word + "</text>");
  const auto cut = split_long_text_runs(doc);
  ASSERT_TRUE(cut);
  EXPECT_EQ(text_of(*cut), text_of(doc));
  const std::vector<std::string> pieces = pieces_of(*cut);
  ASSERT_EQ(pieces.size(), 5u) << *cut;
  EXPECT_EQ(pieces[0].size(), kWholeRunChars);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(pieces[i].size(), kPieceChars);
  EXPECT_EQ(pieces[4].size(), 5u);

  // Under a <tspan> of a <text>, and with the run beside other markup, as well.
  const auto nested =
      split_long_text_runs(svg("<text x=\"1\" y=\"2\"><tspan fill=\"red\">" + long_word + "</tspan>x</text>"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(text_of(*nested), long_word + "x");

  // Runs at the threshold, and short documents, are left alone.
  EXPECT_FALSE(split_long_text_runs(svg("<text>" + word(kWholeRunChars) + "</text>")));
  EXPECT_FALSE(split_long_text_runs(svg("<text>a</text>")));
  EXPECT_FALSE(split_long_text_runs(""));
}

TEST(TextRuns, CutsFallOnlyBetweenTwoPlainLetters) {
  // Around every place a cut is wanted: marks, an entity, white space, a letter outside the
  // plain scripts; the cut moves on to the next place between two plain letters.
  const std::string tail = "e\u0301e\u0301&amp;x y\u00d7z\u0410\u0411";
  std::string text = word(kWholeRunChars - 1);
  for (int i = 0; i < 20; ++i) text += tail;
  const auto cut = split_long_text_runs(svg("<text>" + text + "</text>"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(text_of(*cut), text);
  const std::vector<std::string> pieces = pieces_of(*cut);
  ASSERT_GT(pieces.size(), 2u);
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string& before = pieces[i - 1];
    const std::string& after = pieces[i];
    // The last code point before the cut and the first after it: letters of the plain set.
    std::size_t at = before.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(before[at]) & 0xC0) == 0x80) --at;
    std::size_t pos = at;
    const char32_t last = text::next_code_point(before, pos);
    pos = 0;
    const char32_t first = text::next_code_point(after, pos);
    const bool last_ok = (last < 0x80 && std::isalnum(static_cast<int>(last))) || (last >= 0x410 && last <= 0x411);
    const bool first_ok =
        (first < 0x80 && std::isalnum(static_cast<int>(first))) || (first >= 0x410 && first <= 0x411);
    EXPECT_TRUE(last_ok && first_ok) << i << ": " << before << " | " << after;
  }
}

TEST(TextRuns, MarkupItCannotCutSafelyIsLeftAlone) {
  const std::string w = word(kWholeRunChars * 2);
  const struct {
    const char* what;
    std::string doc;
  } cases[] = {
      {"a title", svg("<title>" + w + "</title>")},
      {"an attribute", svg("<text data-x=\"" + w + "\">a</text>")},
      {"a comment", svg("<text><!--" + w + "--></text>")},
      {"character data", svg("<text><![CDATA[" + w + "]]></text>")},
      {"a link inside the text", svg("<text><a href=\"#x\">" + w + "</a></text>")},
      {"a tspan outside any text", svg("<g><tspan>" + w + "</tspan></g>")},
      {"per-character positions", svg("<text x=\"1 2 3\">" + w + "</text>")},
      {"positions with commas", svg("<text><tspan dy=\"1,2\">" + w + "</tspan></text>")},
      {"rotation", svg("<text rotate=\"10\">" + w + "</text>")},
      {"a stretched length", svg("<text textLength=\"100\">" + w + "</text>")},
      {"direction", svg("<text direction=\"rtl\">" + w + "</text>")},
      {"letter spacing", svg("<text letter-spacing=\"2\">" + w + "</text>")},
      {"inline style", svg("<text style=\"direction:rtl\">" + w + "</text>")},
      {"a style sheet", svg("<style>text{direction:rtl}</style><text>" + w + "</text>")},
      {"an internal subset", "<!DOCTYPE svg [<!ENTITY e \"x\">]>" + svg("<text>" + w + "</text>")},
      {"right-to-left letters", svg("<text>" + w + "\u05d0</text>")},
      {"a right-to-left character reference", svg("<text>" + w + "&#x5D0;</text>")},
      {"a bidi control", svg("<text>" + w + "\u202e</text>")},
      {"invalid UTF-8", svg("<text>" + w + "\xff</text>")},
      {"an unterminated reference", svg("<text>" + w + "&amp</text>")},
      {"tags that do not pair", svg("<text>" + w + "</tspan>")},
      {"an unterminated tag", "<svg><text>" + w + "</text"},
      {"an unquoted attribute", svg("<text x=1>" + w + "</text>")},
  };
  for (const auto& c : cases) EXPECT_FALSE(split_long_text_runs(c.doc)) << c.what;
  // A one-value position and a prolog are fine.
  EXPECT_TRUE(split_long_text_runs("<?xml version=\"1.0\"?><!DOCTYPE svg>" +
                                   svg("<text x=\" 10 \" y='20'>" + w + "</text>")));
}

// The note of one long word as a screenshot draws it: the pieces lie beyond the picture's edge,
// so the picture is the one the visible start of the run gives when drawn whole.
TEST(TextRuns, TheRasterIsTheWholeRunsWhereItCanBeSeen) {
  test::keep_font_root();
  const std::string long_word = word(2000);
  const auto doc = [](std::string_view text) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"336\" height=\"216\" viewBox=\"0 0 336 216\">"
           "<rect width=\"336\" height=\"216\" fill=\"#f4f4f5\"/><text x=\"58\" y=\"67\" font-size=\"11\" "
           "fill=\"#0a0a0a\">" +
           std::string(text) + "</text></svg>";
  };
  ASSERT_TRUE(split_long_text_runs(doc(long_word)));
  const Raster cut = rasterize_svg(doc(long_word), Rgb{244, 244, 245}, 1.0f);
  const Raster whole = rasterize_svg(doc(long_word.substr(0, kWholeRunChars)), Rgb{244, 244, 245}, 1.0f);
  EXPECT_EQ(cut.width, whole.width);
  EXPECT_EQ(cut.height, whole.height);
  EXPECT_TRUE(cut.pixels == whole.pixels);
}

}  // namespace
}  // namespace zorv::board_render::internal
