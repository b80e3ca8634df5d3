/*
 * Compares exact output strings for the conversion of HTML to plain text, for the decoding of
 * character references and for the picking of a page title. Most cases are table rows run through
 * one loop, with the row's name or input as the failure message. There is no fixture and no shared
 * state, so the order of the tests does not matter.
 */
#include "web/html_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorv::web {
namespace {

struct TextCase {
  const char* name;
  std::string html;
  std::string text;
};

TEST(HtmlToText, Cases) {
  const TextCase cases[] = {
      {"skipped elements in any case", "a<SCRIPT type=x>alert(1)</script>b<Style>p{}</STYLE>c<noscript>n</noscript>d", "abcd"},
      {"unclosed script drops the rest", "keep<script>var x; </script >lost", "keep"},
      {"br in any form breaks", "a<br>b<BR/>c<br class=x />d", "a\nb\nc\nd"},
      {"closing tags that break", "<p>one</p><p>two</p><h4>h</h4><h5>five</h5><td>x</td>", "one\ntwo\nh\nfivex"},
      {"white space folded, empty lines dropped", "  <div>\n\t a   b \r\n\n  c\u00a0\u00a0d </div>  ", "a b\nc d"},
      {"stray less-than eats to the next greater-than", "1 < 2 and 3 > 2 ok", "1 2 ok"},
      {"stray less-than without greater-than eats the rest", "x < y", "x"},
      {"entities decoded once", "&amp;lt; &LT; &Amp; &bogus;", "&lt; < & &bogus;"},
      {"numeric references", "&#233;&#xE9;&#XE9;&#x1F600;&#x10FFFF0;&#xD800;", "\u00e9\u00e9\u00e9\U0001F600&#x10FFFF0;&#xd800;"},
      {"ampersand without a near semicolon stays", "Tom & Jerry, R&D", "Tom & Jerry, R&D"},
      {"unknown name lower-cased with its ampersand", "Tom &Jerry; x", "Tom &jerry; x"},
      {"nbsp folds into its neighbours", "a&nbsp;&nbsp;b", "a b"},
      {"case kept outside entities", "\u00c9cole <B>Grand</B>", "\u00c9cole Grand"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

TEST(HtmlToText, LongTextIsCutAtCharacters) {
  // The limit counts characters, and the marker comes on top of it: 70,000 letters keep 65,536 and
  // lose 4,464.
  std::string long_text(70'000, 'x');
  std::string out = html_to_text(long_text);
  EXPECT_EQ(out, std::string(65'536, 'x') + "\n[truncated]");
  // Multi-byte characters count as one each and are never split.
  std::string accents;
  // One character over the limit. Each takes two bytes in UTF-8, so 131,072 bytes remain plus the
  // 12 of the marker.
  for (int i = 0; i < 65'537; ++i) accents += "\u00e9";
  out = html_to_text(accents);
  EXPECT_EQ(out.size(), 65'536 * 2 + std::string("\n[truncated]").size());
}

TEST(DecodeEntities, NamedOnlyInLowerCase) {
  // Unlike html_to_text, which decodes "&LT;", this call leaves it as typed. One pass turns
  // "&amp;amp;" into "&amp;" and stops there.
  EXPECT_EQ(decode_entities("&LT;&lt;&amp;amp;&#39;&hellip;"), "&LT;<&amp;'\u2026");
  EXPECT_EQ(decode_entities("a & b &"), "a & b &");
  EXPECT_EQ(decode_entity("&#+65;"), "A");
  EXPECT_EQ(decode_entity("&#;"), "&#;");
  // A number beyond the last code point leaves the reference unchanged, as missing digits do.
  EXPECT_EQ(decode_entity("&#99999999999;"), "&#99999999999;");
}

TEST(ExtractTitle, Cases) {
  const struct {
    const char* html;
    std::optional<std::string> title;
  } cases[] = {
      {"<TITLE>Fish &amp; Chips</TITLE>", "Fish & Chips"},
      {"<title lang=en>\n  Two   words </title>", "Two words"},
      {"<title>   </title>", std::nullopt},
      {"<title>never closed", std::nullopt},
      {"<p>no title</p>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_title(c.html), c.title) << c.html;
  auto long_title = extract_title("<title>" + std::string(300, 'z') + "</title>");
  ASSERT_TRUE(long_title);
  // A long title is cut to 200 characters, with no marker added.
  EXPECT_EQ(long_title->size(), 200u);
}

}  // namespace
}  // namespace zorv::web
