/*
 * Checks how two kinds of search answer become readable text. A JSON instant answer is summarised
 * straight from its body, with a fixed sentence when it holds nothing usable. An HTML result page
 * is scanned for class tokens, its links, titles and snippets are cleaned into hits, and the hits
 * are rendered in a separate step. The query encoder is checked by itself.
 */
#include "agent/ddg_results.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/deep_json.hpp"

namespace zorv::agent {
namespace {

// Escaping works on bytes, so the single character é gives two escapes, %C3%A9. A blank becomes +
// and not %20.
TEST(DdgQuery, Encoding) {
  EXPECT_EQ(urlencoding_lite("a-Z.0_~ b&c/\u00e9"), "a-Z.0_~+b%26c%2F%C3%A9");
}

// The limit of five counts topics looked at, not topics used. The entry without Text and the one
// with an empty Text take up places three and four, so "five" is the last one shown and "six" is
// left out.
TEST(DdgInstant, PartsAndSummary) {
  const struct {
    const char* name;
    std::string body;
    std::string summary;
  } cases[] = {
      {"not JSON", "<html>", "No structured results for \"q \\\"x\\\"\"."},
      {"empty body", "", "No structured results for \"q \\\"x\\\"\"."},
      {"empty object", "{}", "No instant results for \"q \\\"x\\\"\"."},
      {"abstract with source and URL",
       R"({"AbstractText":"Abs","AbstractURL":"https://e.org","AbstractSource":"Wiki","Answer":"42"})",
       "Abs\nSource: [Wiki](https://e.org)\n42"},
      {"abstract with URL only", R"({"AbstractText":"Abs","AbstractURL":"https://e.org"})",
       "Abs\nSource: https://e.org"},
      {"abstract alone", R"({"AbstractText":"Abs","AbstractSource":"Wiki"})", "Abs"},
      {"first five topics looked at",
       R"({"RelatedTopics":[{"Text":"one","FirstURL":"https://1"},{"Name":"group","Topics":[{"Text":"nested"}]},
          {"Result":"no text"},{"Text":""},{"Text":"five"},{"Text":"six"},{"Text":"seven"}]})",
       "[one](https://1)\nnested\nfive"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_ddg(c.body, "q \"x\""), c.summary) << c.name;
}

// An instant answer nested past the JSON limit reads as no structured answer, never a crash.
TEST(DdgInstant, DeepAnswers) {
  for (auto make : {zorv::test::nested_arrays, zorv::test::nested_objects}) {
    for (std::size_t levels : zorv::test::kDeepLevels) {
      const std::string body = R"({"AbstractText":"Abs","RelatedTopics":)" + make(levels) + "}";
      EXPECT_EQ(summarize_ddg(body, "q"), "No structured results for \"q\".") << levels;
    }
    // The body wraps one more object around what make builds, so 126 levels still parse; the
    // nested value itself adds no topic to the summary.
    const std::string fits = R"({"AbstractText":"Abs","RelatedTopics":)" + make(126) + "}";
    EXPECT_EQ(summarize_ddg(fits, "q"), "Abs") << make(1);
  }
}

TEST(DdgHtml, ClassTokens) {
  EXPECT_EQ(find_first("xxbxa", 0, "a", "b"), 2u);
  EXPECT_EQ(find_first("ab", 5, "a", "b"), std::nullopt);
  // The first four names go on after result__a with a letter, a hyphen, an underscore or a digit,
  // so none is the whole token; the last one is, and rfind finds that same place.
  const std::string text = R"(class="result__about result__a-x result__a_y result__a2 result__a")";
  EXPECT_EQ(find_class_token(text, 0, "result__a", "result-link"), text.rfind("result__a"));
  EXPECT_EQ(find_class_token("result__a", 0, "result__a", "result-link"), 0u);
  EXPECT_EQ(find_class_token("result__ab", 0, "result__a", "result-link"), std::nullopt);
}

std::string result_link(const std::string& href, const std::string& title,
                        const std::string& snippet = "", char quote = '"') {
  std::string out = "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" href=" +
                    std::string(1, quote) + href + std::string(1, quote) + ">" + title + "</a></h2>";
  if (!snippet.empty()) out += "<a class=\"result__snippet\" href=\"x\">" + snippet + "</a>";
  return out + "</div>\n";
}

// Three entries survive. The redirect link yields the target held in uddg, where %2B becomes a
// plus and + a blank. Dropped are a target that is not a web address, a relative path, a repeated
// URL, a title left empty without its tags, a longer class name and an element that is no anchor.
TEST(DdgHtml, Hits) {
  std::string page =
      result_link("//duckduckgo.com/l/?uddg=https%3A%2F%2Fex.com%2Fa%2Bb%3Fq%3D1+2&amp;rut=abc",
                  "First <b>hit</b>", "Some <b>bold</b>\n snippet") +
      result_link("https://plain.org/", "Single quoted", "", '\'') +
      result_link("/l/?uddg=ftp%3A%2F%2Fx", "Not web") +
      result_link("/relative/path", "Relative") +
      result_link("https://plain.org/", "Duplicate") +
      result_link("https://empty-title.org/", "<img src=x>") +
      "<a class=\"result__a-wide\" href=\"https://wide.org/\">Wide class</a>" +
      "<span class=\"result__a\">not an anchor</span>" +
      result_link("https://long.org/", "Long", std::string(150, 'w') + " " + std::string(99, 'v') + "   tail");
  auto hits = parse_ddg_html(page);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (web::SearchResult{"First hit", "https://ex.com/a+b?q=1 2", "Some bold snippet"}));
  EXPECT_EQ(hits[1], (web::SearchResult{"Single quoted", "https://plain.org/", ""}));
  EXPECT_EQ(hits[2].url, "https://long.org/");
  // 150 letters, a blank and 49 more letters make 200 characters, where the snippet is cut and an
  // ellipsis added.
  EXPECT_EQ(hits[2].snippet, std::string(150, 'w') + " " + std::string(49, 'v') + "\u2026");

  EXPECT_EQ(render_ddg_hits(std::span(hits).first(2)),
            "[First hit](https://ex.com/a+b?q=1 2)\nSome bold snippet\nSource: https://ex.com/a+b?q=1 2\n"
            "[Single quoted](https://plain.org/)\nSource: https://plain.org/");

  std::string many;
  // Each URL is different, so it is the limit of eight that drops two hits and not the check for
  // duplicates.
  for (int i = 0; i < 10; ++i) many += result_link("https://site" + std::to_string(i) + ".org/", "t");
  EXPECT_EQ(parse_ddg_html(many).size(), 8u);
}

}  // namespace
}  // namespace zorv::agent
