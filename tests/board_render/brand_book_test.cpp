// Brand-book pages: block layout numbers, the page flow (a heading keeps its next block, footers
// and page numbers) and the cover.

#include "board_render/brand_book.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_render/pdf_writer.hpp"
#include "board_render/rasterize.hpp"
#include "fonts/fontdb.hpp"
#include "platform/process.hpp"
#include "support/image_fixtures.hpp"
#include "support/temp_root.hpp"

namespace zorv::board_render {
namespace {

using Text = Draw::Text;
using Rect = Draw::Rect;

// Checks brand-book output from single blocks up to a finished PDF. The first tests compare the
// draws and the height that doc_lay_out gives for one block. Those heights are then the arithmetic
// behind the page tests, which predict where document_pages_svg breaks. SVG is matched as exact
// text, so attribute order and number formatting count as part of the result. The last test passes
// a cover and its pages through the rasteriser into PdfWriter and reads the PDF back with pdfinfo.
std::size_t count(const std::string& s, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

TEST(BrandBookTest, BlocksLayOutToTheirNumbers) {
  struct Case {
    std::string name;
    DocBlock block;
    float height;
    std::vector<Draw> draws;
  };
  const auto label = DocTextStyle::label();
  const auto caption = DocTextStyle::caption();
  std::vector<std::pair<std::string, std::string>> five;
  for (const char* c : {"#111111", "#222222", "#333333", "#444444", "#555555"}) five.emplace_back(c, c);
  std::vector<Draw> swatches = {Draw{Text{"BRAND COLOURS", std::nullopt, label, 0, 9.02f}}};
  // Four swatches fit in a row: 4 * 88 plus three gaps of 12 is 388, while a fifth would need 488
  // of the 467 points. It wraps to x 0 and 77.2 lower: 65.2 for a swatch with its caption and 12
  // between rows.
  const float xs[] = {0, 100, 200, 300, 0}, ys[] = {20.2f, 20.2f, 20.2f, 20.2f, 97.4f};
  for (int j = 0; j < 5; ++j) {
    swatches.push_back(Draw{Rect{five[j].second, xs[j], ys[j], 88, 46}});
    swatches.push_back(Draw{Text{five[j].first, std::nullopt, caption, xs[j], ys[j] + 61.02f}});
  }
  const auto lines = specimen_lines("Sphinx of black quartz");
  const std::string family = "Aurel Sans";
  // Heights add up from the parts. Five swatches: 20.2 for the label + 65.2 + 12 + 65.2 for two
  // rows + 16 below the block = 178.6. The specimen: 20.2 + 31.9 + 2 * 18.85 + 16 = 105.8. A blank
  // heading draws nothing but keeps its spacing of 44.
  const std::vector<Case> cases = {
      {"one-line heading", {DocBlock::Heading{"Colour"}}, 70.4f,
       {Draw{Text{"Colour", std::nullopt, DocTextStyle::heading(), 0, 48.04f}}}},
      {"empty heading", {DocBlock::Heading{" "}}, 44, {}},
      {"swatches", {DocBlock::Section{"brand colours", {}, five}}, 178.6f, swatches},
      {"empty section", {DocBlock::Section{" \t", {}, {}}}, 16, {}},
      {"paragraphs then swatches",
       {DocBlock::Section{"", {"One", "Two"}, {{"#fff", "#fff"}}}},
       18.85f * 2 + 6 + 6 + 65.2f + 16,
       {Draw{Text{"One", std::nullopt, DocTextStyle::paragraph(), 0, 10.66f}},
        Draw{Text{"Two", std::nullopt, DocTextStyle::paragraph(), 0, 18.85f + 6 + 10.66f}},
        Draw{Rect{"#fff", 0, 18.85f * 2 + 6 + 6, 88, 46}},
        Draw{Text{"#fff", std::nullopt, caption, 0, 18.85f * 2 + 12 + 61.02f}}}},
      {"specimen", {DocBlock::Specimen{family, lines}}, 105.8f,
       {Draw{Text{"AUREL SANS", std::nullopt, label, 0, 9.02f}},
        Draw{Text{lines[0].second, family, lines[0].first, 0, 20.2f + 18.04f}},
        Draw{Text{lines[1].second, family, lines[1].first, 0, 20.2f + 31.9f + 10.66f}},
        Draw{Text{lines[2].second, family, lines[2].first, 0, 20.2f + 31.9f + 18.85f + 10.66f}}}},
      {"specimen without lines", {DocBlock::Specimen{"", {}}}, 36.2f,
       {Draw{Text{"", std::nullopt, label, 0, 9.02f}}}},
  };
  for (const auto& c : cases) {
    const DocLayout out = doc_lay_out(c.block, 467);
    EXPECT_NEAR(out.height, c.height, 1e-3) << c.name;
    ASSERT_EQ(out.draws.size(), c.draws.size()) << c.name;
    for (std::size_t i = 0; i < c.draws.size(); ++i) {
      const auto* got = std::get_if<Text>(&out.draws[i].value);
      const auto* want = std::get_if<Text>(&c.draws[i].value);
      // Both draws must be of the same kind before they are read: got and want are null for a
      // rectangle, and std::get<Rect> would throw on a text.
      ASSERT_EQ(got == nullptr, want == nullptr) << c.name << " draw " << i;
      if (got) {
        EXPECT_EQ(got->text, want->text) << c.name << " draw " << i;
        EXPECT_EQ(got->family, want->family) << c.name << " draw " << i;
        EXPECT_EQ(got->style, want->style) << c.name << " draw " << i;
        EXPECT_NEAR(got->x, want->x, 1e-3) << c.name << " draw " << i;
        EXPECT_NEAR(got->y, want->y, 1e-3) << c.name << " draw " << i;
      } else {
        const auto& g = std::get<Rect>(out.draws[i].value);
        const auto& w = std::get<Rect>(c.draws[i].value);
        EXPECT_EQ(g.fill, w.fill) << c.name;
        EXPECT_NEAR(g.x, w.x, 1e-3) << c.name << " rect " << i;
        EXPECT_NEAR(g.y, w.y, 1e-3) << c.name << " rect " << i;
        EXPECT_EQ(g.w, 88) << c.name;
        EXPECT_EQ(g.h, 46) << c.name;
      }
    }
  }
}

// Each wrapped line is one draw, so the number of draws is the number of lines. The paragraph is
// 71 characters long; a budget of 71 or more would leave it as one draw.
TEST(BrandBookTest, ContentWidthSetsTheCharacterBudgets) {
  // 467 points: headings wrap at 40 characters, paragraphs at 69; a width of almost nothing still
  // takes one character a line.
  const std::string forty(40, 'h'), sixty_nine(69, 'p');
  EXPECT_EQ(doc_lay_out({DocBlock::Heading{forty + " " + forty}}, 467).draws.size(), 2u);
  EXPECT_EQ(doc_lay_out({DocBlock::Section{"", {sixty_nine + " x"}, {}}}, 467).draws.size(), 2u);
  EXPECT_EQ(doc_lay_out({DocBlock::Section{"", {"a b c"}, {}}}, 0.5f).draws.size(), 3u);
}

TEST(BrandBookTest, TextElementsAndThePageOpening) {
  std::string page;
  doc_open_svg(page);
  EXPECT_EQ(page,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
            "viewBox=\"0 0 595 842\" width=\"595\" height=\"842\"><rect width=\"595\" height=\"842\" fill=\"#ffffff\"/>");
  // doc_text_in appends to the string, so the opening has to be cleared before the exact
  // comparison, and the two texts land one after the other.
  page.clear();
  doc_text_in(page, DocTextStyle::heading(), std::string("A&B \"Sans\""), "1 < 2", 64, 48.04f);
  doc_text_in(page, DocTextStyle::paragraph(), std::nullopt, "plain", 64.5f, 10);
  EXPECT_EQ(page,
            "<text x=\"64\" y=\"48.04\" font-size=\"22\" font-weight=\"600\" fill=\"#0A0A0A\" letter-spacing=\"-0.44\" "
            "font-family=\"A&amp;B &quot;Sans&quot;\">1 &lt; 2</text>"
            "<text x=\"64.5\" y=\"10\" font-size=\"13\" font-weight=\"400\" fill=\"#0A0A0A\">plain</text>");
}

// A page holds 676 points (76 to 752). Sections of known height fill it.
// A section of n one-line paragraphs without label: n*18.85 + (n-1)*6 + 16 high.
DocBlock filler(std::size_t n) {
  // One-character paragraphs cannot wrap, so each is exactly one line and one text element, which
  // lets the tests count them. The height formula needs n of at least 1.
  std::vector<std::string> p(n, "x");
  return {DocBlock::Section{"", p, {}}};
}

TEST(BrandBookTest, HeadingMovesWithTheBlockThatFollowsIt) {
  // Heading (70.4) + 20 lines (20*18.85 + 19*6 + 16 = 507) = 577.4; then another heading with a
  // block of 10 lines (10*18.85 + 9*6 + 16 = 258.5) needs 328.9, more than the 98.6 left.
  const std::vector<DocBlock> blocks = {{DocBlock::Heading{"Colour"}}, filler(20), {DocBlock::Heading{"Type"}},
                                        filler(10)};
  // The second heading alone would still fit: 577.4 + 70.4 = 647.8 of 676. Only the rule that it
  // stays with its next block moves it over. On the new page its baseline is the page top of 76
  // plus its own 48.04, the 124.04 looked for below.
  const auto pages = document_pages_svg(blocks, "Acme", 2);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(count(pages[0], ">Type</text>"), 0u);
  EXPECT_EQ(count(pages[1], ">Type</text>"), 1u);
  // The first page's footer names the section that was running on it, the second the new one.
  EXPECT_NE(pages[0].find(">Acme  \u00b7  Colour</text><text x=\"511\" y=\"778\""), std::string::npos);
  EXPECT_NE(pages[0].find(">2</text></svg>"), std::string::npos);
  EXPECT_NE(pages[1].find(">Acme  \u00b7  Type</text>"), std::string::npos);
  EXPECT_NE(pages[1].find(">3</text></svg>"), std::string::npos);
  // The moved heading starts at the top of the free space.
  EXPECT_NE(pages[1].find("<text x=\"64\" y=\"124.04\""), std::string::npos) << pages[1];
  // rfind with position 0 matches only at the start. Together with the count of one it shows that
  // each page is a document of its own.
  for (const auto& page : pages) {
    EXPECT_EQ(page.rfind("<svg ", 0), 0u);
    EXPECT_EQ(count(page, "<svg "), 1u);
  }
}

TEST(BrandBookTest, PagesNumberFromTheFirstAndNeverSplitABlock) {
  EXPECT_TRUE(document_pages_svg({}, "Acme", 2).empty());
  // Three blocks of 40 lines (40*18.85 + 39*6 + 16 = 1004) each run past the page on their own.
  const std::vector<DocBlock> tall = {filler(40), filler(40), filler(40)};
  // A block of 1004 is taller than a whole page, so no break could make it fit. Each one gets a
  // page to itself with all 40 lines on it, and no blank page comes before the first.
  const auto pages = document_pages_svg(tall, "Acme", 7);
  ASSERT_EQ(pages.size(), 3u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(count(pages[i], ">x</text>"), 40u);
    EXPECT_NE(pages[i].find(">Acme</text><text x=\"511\" y=\"778\" font-size=\"11\" font-weight=\"400\" "
                            "fill=\"#787880\">" + std::to_string(7 + i) + "</text></svg>"),
              std::string::npos);
  }
  // Exactly full is not past the page: fifteen empty headings (44 each) and an empty section (16)
  // fill its 676 points; one more section moves to a second page.
  std::vector<DocBlock> full(15, DocBlock{DocBlock::Heading{""}});
  full.push_back({DocBlock::Section{}});
  EXPECT_EQ(document_pages_svg(full, "Acme", 1).size(), 1u);
  // The sum was 15 * 44 + 16 = 676, so the limit has to let equality through. This section makes
  // it 692, which is 16 too many.
  full.push_back({DocBlock::Section{}});
  EXPECT_EQ(document_pages_svg(full, "Acme", 1).size(), 2u);
  // Numbers past the largest first number keep counting.
  const auto last = document_pages_svg(std::vector<DocBlock>{filler(40), filler(40)}, "Acme", 4294967295u);
  ASSERT_EQ(last.size(), 2u);
  // The first number is the largest 32-bit unsigned value, so adding the page index in 32 bits
  // would wrap the second page round to 0.
  EXPECT_NE(last[1].find(">4294967296</text></svg>"), std::string::npos);
}

TEST(BrandBookTest, CoverPlacesTitleEyebrowFooterAndLogo) {
  // The name breaks over two title lines with baselines 44.8 apart, 465.24 and 510.04. A null logo
  // pointer leaves out the image element.
  const std::string two = document_cover_svg("Northwind Coffee Roasters", "Brand guidelines", "March 2026", nullptr);
  EXPECT_NE(two.find("<text x=\"64\" y=\"410.44\" font-size=\"11\" font-weight=\"600\" fill=\"#787880\" "
                     "letter-spacing=\"0.66\">BRAND GUIDELINES</text>"),
            std::string::npos)
      << two;
  EXPECT_NE(two.find("y=\"465.24\" font-size=\"40\""), std::string::npos);
  EXPECT_NE(two.find("y=\"510.04\" font-size=\"40\""), std::string::npos);
  EXPECT_NE(two.find("<text x=\"64\" y=\"778\" font-size=\"11\" font-weight=\"400\" fill=\"#787880\">March 2026</text></svg>"),
            std::string::npos);
  EXPECT_EQ(two.find("<image"), std::string::npos);

  // Two of these words with a space between them make 41 characters, too many for one title line,
  // so six words give six lines. The longer title also starts higher, with its first baseline at
  // 288.8 instead of 465.24.
  const std::string word(20, 'w');
  const std::string six = document_cover_svg(word + " " + word + " " + word + " " + word + " " + word + " " + word,
                                             " ", "", nullptr);
  EXPECT_NE(six.find("<text x=\"64\" y=\"288.8\" font-size=\"40\""), std::string::npos) << six;
  EXPECT_EQ(count(six, "<text "), 6u);  // no eyebrow, no footer

  test::TempRoot root;
  const auto png = testing::make_image(testing::FixtureFormat::Png, {});
  ASSERT_TRUE(png);
  testing::write_file(root.path() / "logo.png", *png);
  const std::filesystem::path logo = root.path() / "logo.png";
  const std::string with_logo = document_cover_svg("T", "E", "F", &logo);
  // The logo comes straight after the white background, and its bytes sit inside the page as
  // base64, so drawing the SVG later needs no access to the file.
  const std::string opening = "fill=\"#ffffff\"/><image href=\"data:image/png;base64,";
  ASSERT_NE(with_logo.find(opening), std::string::npos) << with_logo.substr(0, 400);
  EXPECT_NE(with_logo.find("\" x=\"64\" y=\"76\" width=\"128\" height=\"128\" preserveAspectRatio=\"xMinYMin meet\"/><text"),
            std::string::npos);

  // Paths without a folder or a file name, and a file that is not there, draw no image.
  const std::filesystem::path bare = "logo.png", folder_only = root.path() / "", missing = root.path() / "none.png";
  // These pointers are not null, so the cover has to judge the path itself, and an exception from
  // any of them would fail the test.
  for (const auto* p : {&bare, &folder_only, &missing}) {
    EXPECT_EQ(document_cover_svg("T", "", "", p).find("<image"), std::string::npos) << *p;
  }
}

// The export's path: a cover and two content pages set in an added face, drawn at scale 2 on white
// and written as an A4 PDF.
TEST(BrandBookTest, CoverAndPagesInAnAddedFaceBecomeAnA4Pdf) {
  test::TempRoot root;
  const std::string face = testing::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
  const std::vector<std::vector<std::uint8_t>> files = {std::vector<std::uint8_t>(face.begin(), face.end())};
  const fontdb::WithFaces fonts = fontdb::fontdb_with_faces(files);
  ASSERT_EQ(fonts.families, std::vector<std::string>{"DejaVu Sans Mono"});

  std::vector<DocBlock> blocks = {{DocBlock::Heading{"Typography"}},
                                  {DocBlock::Specimen{fonts.families[0], specimen_lines("Sphinx of black quartz")}}};
  // By the layout numbers above, one such section takes 20.2 + 18.85 + 6 + 65.2 + 16 = 126.25.
  // Heading and specimen need 176.2, so three sections fit on the first page (554.95). A fourth
  // would reach 681.2, so the other four go to the second page.
  for (int i = 0; i < 7; ++i) blocks.push_back({DocBlock::Section{"Colour", {"Warm tones."}, {{"#c2410c", "#c2410c"}}}});
  std::vector<std::string> svgs = {document_cover_svg("Acme", "Brand guidelines", "2026", nullptr)};
  for (std::string& page : document_pages_svg(blocks, "Acme", 2)) svgs.push_back(std::move(page));
  ASSERT_EQ(svgs.size(), 3u);
  EXPECT_NE(svgs[1].find("font-family=\"DejaVu Sans Mono\""), std::string::npos);

  PdfWriter writer;
  for (const std::string& svg : svgs) {
    // Scale 2 turns 595 x 842 into 1190 x 1684 pixels. The PDF page below stays at 595 x 842
    // points, so only the resolution doubles.
    const Raster page = rasterize_svg_with_fontdb(svg, Rgb{255, 255, 255}, fonts.db, 2);
    ASSERT_EQ(page.width, 1190u);
    ASSERT_EQ(page.height, 1684u);
    writer.add_page(page, 595, 842, 92);
  }
  const std::string path = (root.path() / "book.pdf").string();
  testing::write_file(path, writer.finish());
  process::Options opts;
  // Given a page range, pdfinfo prints a size line for each page in it; without one there would be
  // no line for page 3 to look for.
  opts.args = {"-f", "1", "-l", "3", path};
  const auto info = process::run("pdfinfo", opts);
  ASSERT_TRUE(info && info->ok());
  EXPECT_NE(info->out.find("Pages:           3"), std::string::npos) << info->out;
  EXPECT_NE(info->out.find("Page    3 size:  595 x 842 pts (A4)"), std::string::npos) << info->out;
}

}  // namespace
}  // namespace zorv::board_render
