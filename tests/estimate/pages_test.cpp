// Estimate pages: paper sizes, the A4 layout's positions, rows per first and continuation page,
// the totals moved to a page of their own, a description cut at three lines, escaping, and the
// exact element texts of the drawing functions.

#include "estimate/pages.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text.hpp"
#include "estimate/estimate.hpp"

namespace zorv::estimate {
namespace {

using Json = nlohmann::json;

// Rows are identical and the issue date is fixed, so the drawn pages do not change from day to
// day.
Estimate with_rows(std::size_t rows, Json extra = Json::object(), std::string description = "Studio day") {
  Json items = Json::array();
  for (std::size_t k = 0; k < rows; ++k) {
    items.push_back({{"description", description}, {"quantity", 1}, {"unit_price", "10"}});
  }
  Json args = {{"currency", "EUR"}, {"lineItems", items}, {"issue_date", "2026-12-28"}};
  // Merged last, so a key in extra replaces the default; a test can even swap in its own
  // "lineItems", and then rows and description have no effect.
  args.update(extra);
  return Estimate::build(args, "Acme", {});
}

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Color and width together single out the line under a row: the footer line has the same color but
// width 0.6, and the line under the column heads is 0.9 wide and darker.
const std::string kRowRule = "stroke=\"#d4d4d8\" stroke-width=\"0.5\"";

// Names match in any case, and no name at all means A4. A size that is not offered is refused
// instead of falling back to A4.
TEST(EstimatePagesTest, PageSizes) {
  struct Case {
    std::optional<std::string_view> text;
    // Without a size the row expects a refusal.
    std::optional<PageSize> size;
  };
  const std::vector<Case> cases = {
      {std::nullopt, PageSize::A4}, {"A4", PageSize::A4},           {"a4", PageSize::A4},
      {"Letter", PageSize::Letter}, {"US_LETTER", PageSize::Letter}, {"us-letter", PageSize::Letter},
      {"legal", std::nullopt},      {"A5", std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.size) {
      EXPECT_EQ(page_size(c.text), *c.size);
      continue;
    }
    try {
      (void)page_size(c.text);
      // Reached only when page_size returned, which is the failure in this branch.
      ADD_FAILURE() << *c.text;
    } catch (const AppError& e) {
      const auto* client = e.get<app_error::Client>();
      // Has to be an ASSERT, because the next lines dereference the pointer.
      ASSERT_TRUE(client);
      EXPECT_EQ(client->status, 400);
      // The message quotes the name in lowercase, so "A5" is reported as "a5".
      EXPECT_EQ(client->text, "\"" + text::to_ascii_lowercase(*c.text) + "\" is not a page size - pass \"a4\" (default) or \"letter\".");
    }
  }
  // Letter is 8.5 x 11 inches, which at 72 units per inch is 612 x 792.
  const auto letter = render_pages(with_rows(1), PageSize::Letter);
  ASSERT_EQ(letter.size(), 1u);
  EXPECT_EQ(letter[0].width, 612);
  EXPECT_EQ(letter[0].height, 792);
  EXPECT_TRUE(letter[0].svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 612 792\" width=\"612\" "
                                        "height=\"792\"><rect width=\"612\" height=\"792\" fill=\"#ffffff\"/>"));
  EXPECT_TRUE(letter[0].svg.ends_with("</svg>"));
}

// The right edge is 547, the A4 width of 595 less the 48 margin. A row of one line is 20 high: it
// starts at 184 and its rule lies 4 above its end, at 200. The texts are matched exactly, so a
// change to a position, a color or the attribute order fails here.
TEST(EstimatePagesTest, TheA4HeaderAndTheFirstRow) {
  const auto pages = render_pages(with_rows(1), PageSize::A4);
  ASSERT_EQ(pages.size(), 1u);
  const std::string& svg = pages[0].svg;
  for (const std::string element : {
           "<text x=\"48.00\" y=\"68.00\" font-size=\"22\" fill=\"#0a0a0a\" font-weight=\"700\">ESTIMATE</text>",
           "<text x=\"48.00\" y=\"86.00\" font-size=\"11\" fill=\"#52525b\" font-weight=\"500\">Estimate</text>",
           "<text x=\"447.00\" y=\"60.00\" font-size=\"8\" fill=\"#52525b\" text-anchor=\"end\">Prepared</text>",
           "<text x=\"547.00\" y=\"60.00\" font-size=\"8\" fill=\"#0a0a0a\" font-weight=\"500\" "
           "text-anchor=\"end\">2026-12-28</text>",
           "<text x=\"48.00\" y=\"122.00\" font-size=\"7\" fill=\"#52525b\" font-weight=\"600\">FOR</text>",
           "<text x=\"48.00\" y=\"135.00\" font-size=\"11\" fill=\"#0a0a0a\" font-weight=\"700\">Acme</text>",
           "<text x=\"48.00\" y=\"170.00\" font-size=\"7\" fill=\"#52525b\" font-weight=\"600\">DESCRIPTION</text>",
           "<text x=\"362.00\" y=\"170.00\" font-size=\"7\" fill=\"#52525b\" font-weight=\"600\" "
           "text-anchor=\"end\">QTY</text>",
           "<line x1=\"48.00\" y1=\"176.00\" x2=\"547.00\" y2=\"176.00\" stroke=\"#0a0a0a\" stroke-width=\"0.9\"/>",
           "<text x=\"48.00\" y=\"196.00\" font-size=\"9.5\" fill=\"#0a0a0a\">Studio day</text>",
           "<text x=\"547.00\" y=\"196.00\" font-size=\"9.5\" fill=\"#0a0a0a\" font-weight=\"500\" "
           "text-anchor=\"end\">10.00</text>",
           "<line x1=\"48.00\" y1=\"200.00\" x2=\"547.00\" y2=\"200.00\" stroke=\"#d4d4d8\" stroke-width=\"0.5\"/>",
           "<line x1=\"48.00\" y1=\"747.50\" x2=\"547.00\" y2=\"747.50\" stroke=\"#d4d4d8\" stroke-width=\"0.6\"/>",
           "<text x=\"547.00\" y=\"757.50\" font-size=\"7\" fill=\"#52525b\" text-anchor=\"end\">Page 1 of 1</text>",
           "<text x=\"547.00\" y=\"218.00\" font-size=\"9.5\" fill=\"#0a0a0a\" text-anchor=\"end\">EUR 10.00</text>",
       }) {
    // Each element is searched for by itself, so the order in which the page draws them is not
    // checked.
    EXPECT_NE(svg.find(element), std::string::npos) << element;
  }
  EXPECT_EQ(footer_lines(120).size(), 3u);
  EXPECT_EQ(footer_lines(125).size(), 3u);
}

// The first page holds 27 rows and a continuation page 31. The totals fit below 24 rows but not
// below 25, and then they move whole to a new page. So 58 rows fill 27 + 31 and need a third page,
// while with 59 the last row shares that page with the totals.
TEST(EstimatePagesTest, RowsPerPageAndTheTotalsThatNeverSplit) {
  struct Case {
    std::size_t rows;
    // A 0 stands for a page that carries the totals and no rows.
    std::vector<std::size_t> rows_per_page;
    bool totals_alone;
  };
  const std::vector<Case> cases = {
      {24, {24}, false}, {25, {25, 0}, true},     {27, {27, 0}, true},
      {28, {27, 1}, false}, {58, {27, 31, 0}, true}, {59, {27, 31, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const auto pages = render_pages(with_rows(c.rows), PageSize::A4);
    // The page count must match before the loop, which uses the page index to read rows_per_page.
    ASSERT_EQ(pages.size(), c.rows_per_page.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const std::string& svg = pages[i].svg;
      // One rule is drawn per row, so counting the rules counts the rows.
      EXPECT_EQ(count(svg, kRowRule), c.rows_per_page[i]) << "page " << i + 1;
      EXPECT_NE(svg.find("Page " + std::to_string(i + 1) + " of " + std::to_string(pages.size()) + "</text>"),
                std::string::npos);
      EXPECT_EQ(count(svg, ">Subtotal</text>"), i + 1 == pages.size() ? 1u : 0u);
      EXPECT_EQ(count(svg, ">ESTIMATE CONTINUED</text>"), i == 0 ? 0u : 1u);
      // The column heads appear only above rows; a page with just the totals leaves them out.
      EXPECT_EQ(count(svg, ">DESCRIPTION</text>"), c.rows_per_page[i] > 0 ? 1u : 0u);
    }
    if (c.totals_alone) {
      // With no rows above them, the totals start near the top of the page, at y 102.
      EXPECT_NE(pages.back().svg.find("<text x=\"455.00\" y=\"102.00\" font-size=\"9.5\" fill=\"#52525b\" "
                                      "text-anchor=\"end\">Subtotal</text>"),
                std::string::npos);
    }
  }
}

TEST(EstimatePagesTest, LongDescriptionsEscapingAndTheTaxAndNotesRows) {
  // Mixes characters that need escaping, a 60-letter word without a break and enough short words
  // to run past three lines.
  const std::string words = "Shoot & edit <b>\"hero\"</b> " + std::string(60, 'x') + " two three four five six seven "
                            "eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen";
  // The "lineItems" given here replace the default row, so the long text is the one item on the
  // page.
  const Estimate e = with_rows(1, {{"tax_rate", 20}, {"tax_label", "VAT"}, {"notes", "Net 30 & <no> \"deposit\""},
                                   {"lineItems", {{{"description", words}, {"quantity", 1}, {"unit_price", "10"}}}}});
  const auto pages = render_pages(e, PageSize::A4);
  ASSERT_EQ(pages.size(), 1u);
  const std::string& svg = pages[0].svg;
  // The escaped text must be found in one piece, so wrapping may not split it or cut through an
  // entity.
  EXPECT_NE(svg.find("Shoot &amp; edit &lt;b&gt;&quot;hero&quot;&lt;/b&gt;"), std::string::npos) << svg;
  EXPECT_NE(svg.find("Net 30 &amp; &lt;no&gt; &quot;deposit&quot;"), std::string::npos);
  // Three description lines (the last cut with an ellipsis), the row 44 high: its rule at 184 + 44 - 4.
  EXPECT_EQ(count(svg, "font-size=\"9.5\" fill=\"#0a0a0a\">"), 3u);
  // These bytes are the UTF-8 ellipsis, and the closing tag right after them shows that it ends
  // its line.
  EXPECT_NE(svg.find("\xE2\x80\xA6</text>"), std::string::npos);
  EXPECT_NE(svg.find("<line x1=\"48.00\" y1=\"224.00\" x2=\"547.00\" y2=\"224.00\" " + kRowRule + "/>"),
            std::string::npos);
  EXPECT_NE(svg.find(">VAT 20%</text>"), std::string::npos);
  EXPECT_NE(svg.find(">NOTES</text>"), std::string::npos);
  // 10.00 plus 20 % tax is 12.00.
  EXPECT_NE(svg.find(">EUR 12.00</text>"), std::string::npos);
  // Finding the escaped form above does not rule out a raw copy elsewhere on the page; this does.
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
}

// The functions append to the string they are given, so three calls leave three elements in call
// order with nothing between them. Coordinates get two decimals, while font sizes and line widths
// are written without trailing zeros, as 9.5, 7 and 0.6.
TEST(EstimatePagesTest, DrawingFunctionsWriteTheirElements) {
  std::string page;
  // Weight 400 writes no font-weight attribute, whereas the 600 in the next call does.
  text(page, "#0a0a0a", 400, "a & b", 48, 60.25f, 9.5f);
  text_end(page, "#52525b", 600, "Q", 1.5f, 2, 7);
  rule(page, "#d4d4d8", 48, 547, 747.5f, 0.6f);
  EXPECT_EQ(page,
            "<text x=\"48.00\" y=\"60.25\" font-size=\"9.5\" fill=\"#0a0a0a\">a &amp; b</text>"
            "<text x=\"1.50\" y=\"2.00\" font-size=\"7\" fill=\"#52525b\" font-weight=\"600\" text-anchor=\"end\">Q</text>"
            "<line x1=\"48.00\" y1=\"747.50\" x2=\"547.00\" y2=\"747.50\" stroke=\"#d4d4d8\" stroke-width=\"0.6\"/>");
}

}  // namespace
}  // namespace zorv::estimate
