// The SVG and HTML documents of a board: a golden board holding items of every kind, status and
// role compared byte for byte with the reviewed documents, the writers' edge cases, hostile ids
// and texts, and the documents read by real peers (xmllint, rsvg-convert, headless chromium).

#include "board_render/board_html.hpp"
#include "board_render/board_svg.hpp"
#include "board_render/text_slides.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_render/golden_texts.hpp"
#include "core/hash.hpp"
#include "json/json.hpp"
#include "support/rich_board.hpp"
#include "support/temp_root.hpp"

namespace zorv::board_render {
namespace {

namespace fs = std::filesystem;
using types::Board;
using types::BoardItem;
using types::BoardPresentation;
using Role = types::BoardPresentationRole;

// Only identity, place and stacking order are set; text, status, node data and presentation keep
// their defaults until the caller fills them in.
BoardItem doc_item(std::string id, std::string kind, float x, float y, float w, float h, std::int32_t z = 0) {
  return BoardItem{.id = std::move(id), .kind = std::move(kind), .x = x, .y = y, .w = w, .h = h, .z = z};
}

// The rich board of the record tests plus an item of every kind, state, status and role.
Board golden_board() {
  Board b = json::from_text<Board>(test::kRichBoard).value();
  // The returned reference points into b.items, and a later add may move the items. Each one is
  // therefore filled in completely before the next add.
  auto add = [&](BoardItem i) -> BoardItem& { return b.items.emplace_back(std::move(i)); };
  const char* statuses[] = {"pick", "maybe", "review", "denied", "approved", "later"};
  // The last colour repeats pink with a capital letter, so the golden documents also pin how an
  // unusual spelling is written.
  const char* colours[] = {"blue", "pink", "green", "yellow", "purple", "Pink"};
  for (int i = 0; i < 6; ++i) {
    BoardItem& n = add(doc_item("note-" + std::to_string(i), "note", 900 + 200 * i, 0, 180, 120, 1));
    n.color = colours[i];
    n.status = statuses[i];
    n.text = "Plain note " + std::to_string(i) + " with words that wrap <over> & \"again\"";
  }
  add(doc_item("note-short", "note", 900, 150, 180, 30)).text = "a note thirty high keeps one line of text";
  const char* states[] = {"queued", "running", "error", "paused"};
  for (int i = 0; i < 4; ++i) {
    // Only the queued node has a prompt, padded with blanks at both ends, and only the paused one
    // is of the custom kind; the others show a node without a prompt.
    BoardItem& n = add(doc_item("node-" + std::string(states[i]), "node", 900 + 220 * i, 200, 200, 140, 2));
    n.node = types::BoardNodeData{.nodeKind = i == 3 ? "custom" : "generation", .state = states[i],
                                  .prompt = i == 0 ? std::optional<std::string>("  a quiet room  ") : std::nullopt};
  }
  add(doc_item("gen-pic", "node", 1800, 200, 200, 140, 2)).src = "chair.png";
  // Nothing has been added since gen-pic, so back() is still that item, and it gets its node data
  // beside the picture.
  b.items.back().node = types::BoardNodeData{.nodeKind = "generation", .state = "done"};
  // This item has the node kind but no node data, so the writers have to cope with the missing
  // optional.
  add(doc_item("bare-node", "node", 2050, 200, 100, 60));
  struct Styled {
    const char* id;
    Role role;
    const char* text;
    std::optional<types::BoardTextAlign> align;
  };
  // There is one entry per text role, with and without an alignment. The body mixes a ticked line,
  // an open one, an empty one and a plain one, so each form of line is drawn under the same right
  // alignment.
  const std::vector<Styled> styled = {
      {"st-title", Role::Title, "Spring\ncampaign", types::BoardTextAlign::Center},
      {"st-subtitle", Role::Subtitle, "Three looks", types::BoardTextAlign::Right},
      {"st-heading", Role::Heading, "Looks", std::nullopt},
      {"st-body", Role::Body, "[x] shoot the chair\n[ ] pick the light for the second set of pictures\n\nplain line",
       types::BoardTextAlign::Right},
      {"st-caption", Role::Caption, "one\ntwo\nthree\nfour", std::nullopt},
      {"st-note", Role::Note, "a styled note", std::nullopt},
      {"st-swatch", Role::Swatch, "#1e3a8a", std::nullopt},
  };
  for (std::size_t i = 0; i < styled.size(); ++i) {
    BoardItem& n = add(doc_item(styled[i].id, "note", 900 + 230 * static_cast<float>(i), 400, 210, 90, 3));
    n.text = styled[i].text;
    n.color = "green";
    n.presentation = BoardPresentation{.role = styled[i].role, .textAlign = styled[i].align};
    if (styled[i].role == Role::Swatch) n.presentation->background = "#1e3a8a";
    // The caption has four lines but its height drops from 90 to 40, which tests the writers on
    // text in a tight box.
    if (styled[i].role == Role::Caption) n.h = 40;
  }
  BoardItem& photo_missing = add(doc_item("ph-missing", "photo", 900, 550, 160, 120, 1));
  // The fixture writes only chair.png, so this source names a file that does not exist. The next
  // photo has no source at all, which is a separate case.
  photo_missing.src = "gone.png";
  add(doc_item("ph-nosrc", "photo", 1100, 550, 160, 120, 1)).status = "pick";
  BoardItem& cover = add(doc_item("ph-cover", "photo", 1300, 550, 160, 120, 1));
  cover.src = "chair.png";
  cover.text = "the chair";
  cover.presentation = BoardPresentation{.padding = 6.0f, .fit = types::BoardImageFit::Cover};
  BoardItem& place = add(doc_item("ph-place", "photo", 1500, 550, 160, 120, 1));
  // The text is blanks only, unlike the next placeholder, which carries real words; the pair pins
  // both forms of a placeholder.
  place.text = "   ";
  place.presentation = BoardPresentation{.role = Role::Placeholder};
  BoardItem& place_text = add(doc_item("ph-place-text", "photo", 1700, 550, 160, 120, 1));
  place_text.text = "Drop the hero here";
  place_text.presentation = BoardPresentation{.role = Role::Placeholder, .fontWeight = 600};
  BoardItem& frame = add(doc_item("fr-styled", "frame", 880, 720, 400, 200, -1));
  frame.presentation = BoardPresentation{.role = Role::Frame, .background = "transparent"};
  add(doc_item("fr-plain", "frame", 1300, 720, 300, 200, -1)).text = "Loose frame";
  add(doc_item("sticker-1", "sticker", 1650, 720, 120, 80, 5)).status = "denied";
  // This connector names both of its ends, and its own box is just 10 by 10 at the origin. The
  // second connector names an unknown start and no end, so it has no items to join.
  BoardItem& link = add(doc_item("conn-1", "note", 0, 0, 10, 10, 6));
  link.status = "pick";
  link.presentation = BoardPresentation{.role = Role::Connector, .color = "#ff0000", .connectorFrom = "p1",
                                        .connectorTo = "note-0"};
  BoardItem& loose = add(doc_item("conn-2", "photo", 1000, 950, 300, 20, 6));
  loose.text = "loose link";
  loose.presentation = BoardPresentation{.role = Role::Connector, .connectorFrom = "nowhere"};
  b.groups["notes"] = "pink";
  b.group_meta["notes"] = types::GroupMeta{.title = "Client notes", .title_size = "l"};
  b.groups["styled"] = "green";
  b.group_meta["styled"] = types::GroupMeta{.title = "Styled", .title_size = "s"};
  // The group gets a colour here, but the loop below puts no item in it.
  b.groups["empty"] = "purple";
  // Membership is set last, once all items exist. The prefix "note-" also takes in note-short,
  // while "st-" matches the styled notes but not sticker-1.
  for (auto& i : b.items) {
    if (i.id.starts_with("note-")) i.group_id = "notes";
    if (i.id.starts_with("st-")) i.group_id = "styled";
  }
  return b;
}

std::string one_pixel_png() {
  auto bytes = hash::base64_decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
  return std::string(bytes->begin(), bytes->end());
}

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end before pclose waits for the child; waiting first could hang,
  // because a child blocked on a full pipe never exits. A command the shell cannot find gives
  // status 127, while a failed start or death by a signal gives -1.
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class BoardDocumentsTest : public test::TempRootTest {
 protected:
  BoardDocumentsTest() {
    images_ = root() / "images";
    fs::create_directories(images_);
    // The temporary stream closes at the end of the statement, so the picture is completely on
    // disk before a test body runs.
    std::ofstream(images_ / "chair.png", std::ios::binary) << one_pixel_png();
  }
  // A second call with the same name replaces the earlier file, so a test that still needs a
  // document must give it a name of its own.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path p = root() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // xmllint reads the document as well-formed XML.
  void expect_well_formed(const std::string& svg, const std::string& what) {
    const fs::path p = write("check.svg", svg);
    // The error stream is joined to the output because xmllint reports its complaints there, and
    // the failure message quotes the first 2000 bytes. The path stands in single quotes, so the
    // root must not contain one.
    const auto [status, out] = run("xmllint --noout '" + p.string() + "' 2>&1");
    EXPECT_EQ(status, 0) << what << ": " << out.substr(0, 2000);
  }
  fs::path images_;
};

TEST_F(BoardDocumentsTest, GoldenBoardAsSvgAndHtml) {
  const Board b = golden_board();
  const auto svg = board_to_svg(b, &images_, {}, true, true);
  const auto html = board_to_html(b, &images_, {}, true, "Spring <launch> & co");
  ASSERT_TRUE(svg && html);
  // The default scope selects the whole board, connectors and frames included.
  EXPECT_EQ(svg->selected, b.items.size());
  // A differing document is left beside the data root for review.
  const fs::path kept = fs::temp_directory_path();
  if (svg->svg != test::board_golden::kBoardSvg) std::ofstream(kept / "board_render_golden.svg") << svg->svg;
  if (*html != test::board_golden::kBoardHtml) std::ofstream(kept / "board_render_golden.html") << *html;
  // Comparing inside EXPECT_TRUE keeps the two whole documents out of the failure message, which
  // names the kept file instead.
  EXPECT_TRUE(svg->svg == test::board_golden::kBoardSvg) << "differs; see " << (kept / "board_render_golden.svg");
  EXPECT_TRUE(*html == test::board_golden::kBoardHtml) << "differs; see " << (kept / "board_render_golden.html");
  // The stylesheet's exact size is pinned, so an edit that changes its length needs this number
  // updated together with the golden page.
  EXPECT_EQ(kBoardStylesheet.size(), 2032u);
  expect_well_formed(svg->svg, "golden svg");

  // Rendered at the canvas size.
  const fs::path svg_file = write("golden.svg", svg->svg);
  const fs::path png = root() / "golden.png";
  const auto [status, out] = run("rsvg-convert -o '" + png.string() + "' '" + svg_file.string() + "' 2>&1");
  ASSERT_EQ(status, 0) << out;
  std::ifstream in(png, std::ios::binary);
  // A PNG holds its width at byte 16 and its height at byte 20, so 24 bytes are enough. The string
  // starts out as zeros, so a short file reads as size 0 and fails the comparisons below.
  std::string header(24, '\0');
  in.read(header.data(), 24);
  auto be32 = [&](int at) {
    // Each byte goes through unsigned char first. Where char is signed, a byte such as 0x80 would
    // otherwise widen to 0xFFFFFF80 and spoil the higher bytes.
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(header[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(header[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(header[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(header[at + 3]));
  };
  // A canvas with a fractional size is rendered on the next whole number of pixels, hence the
  // rounding up.
  EXPECT_EQ(be32(16), static_cast<std::uint32_t>(std::ceil(svg->width)));
  EXPECT_EQ(be32(20), static_cast<std::uint32_t>(std::ceil(svg->height)));

  // A browser keeps one element per drawn item.
  const fs::path page = write("golden.html", *html);
  const fs::path profile = root() / "chromium-profile";
  // The browser prints the document as it stands after parsing, so an element lost or doubled
  // through broken markup shows up here. Its own messages are discarded because only the markup is
  // searched, and the profile directory under the root keeps the run apart from a user's profile.
  const auto [c_status, dom] =
      run("chromium --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir='" + profile.string() +
          "' --dump-dom 'file://" + page.string() + "' 2>/dev/null");
  ASSERT_EQ(c_status, 0);
  // A multiset keeps repeated ids, so an item written twice counts as 2 and fails; a set would
  // hide it.
  std::multiset<std::string> found;
  const std::regex attr("data-node-id=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), attr); it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1]);
  }
  for (const auto& i : b.items) {
    // Connectors are expected to appear without a node id, so their count must be 0 and not 1.
    const bool connector = i.id.starts_with("conn-");
    EXPECT_EQ(found.count(i.id), connector ? 0u : 1u) << i.id;
  }
}

TEST_F(BoardDocumentsTest, SvgEdgeCases) {
  Board b;
  b.items = {doc_item("a", "note", 0, 0, 100, 30, 2), doc_item("b", "note", 200, 0, 100, 30, 1),
             doc_item("c", "note", 400, 0, 100, 30, 1)};
  b.items[0].text = "first words of a longer note";
  b.groups["g"] = "blue";
  b.items[1].group_id = "g";
  auto svg = board_to_svg(b, nullptr, {}, false, false);
  ASSERT_TRUE(svg);
  const std::string& s = svg->svg;
  // The items span 500 by 30, and a margin of 48 on each side gives 596 by 126. The group's only
  // member starts at x 200 + 48 = 248, and its rectangle reaches 16 further on each side: x 232, y
  // 32, width 132, height 62.
  EXPECT_TRUE(s.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 596 126\" width=\"596\" "
                            "height=\"126\"><g data-group-id=\"g\"><rect x=\"232\" y=\"32\" width=\"132\" "
                            "height=\"62\" rx=\"12\" fill=\"rgb(37 99 235)\""))
      << s;
  EXPECT_NE(s.find("font-size=\"11\" fill=\"#0a0a0a\">first words\xE2\x80\xA6</text>"), std::string::npos)
      << "a note 30 high still writes one line: " << s;
  // Equal z keeps board order; higher z comes last.
  EXPECT_LT(s.find("x=\"248\""), s.find("x=\"448\""));
  EXPECT_LT(s.find("x=\"448\""), s.find("x=\"48\""));
  // A scope that names an unknown item gives no document at all, not an empty one.
  EXPECT_FALSE(board_to_svg(b, nullptr, RenderScope::node("zz"), false, false));
}

TEST_F(BoardDocumentsTest, HtmlEdgeCases) {
  Board b;
  b.items = {doc_item("n", "note", 0, 0, 100, 100), doc_item("f", "frame", 200, 0, 100, 100),
             doc_item("g", "frame", 400, 0, 100, 100)};
  b.items[0].color = "pink";
  b.items[0].text = "one\n\n[x] done";
  b.items[2].presentation = BoardPresentation{.role = Role::Frame};
  const auto page = board_to_html(b, nullptr, {}, false, "a < b");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>a &lt; b</title>"), std::string::npos);
  // The canvas is 500 + 96 wide and 100 + 96 high. The match runs from the main tag straight into
  // the first article, so anything written between them would break it.
  EXPECT_NE(page->find("<main class=\"board\" style=\"width:596px;height:196px;\">\n  <article class=\"item note "
                       "pink\" data-node-id=\"n\""),
            std::string::npos)
      << "no edge layer, no groups: " << *page;
  // The empty line becomes a block with a non-breaking space, since a block without content would
  // collapse and lose the line. The ticked line becomes a disabled checkbox that carries the text
  // as its label.
  EXPECT_NE(page->find("<p><span style=\"display:block;\">one</span><span style=\"display:block;\">&#160;</span><span "
                       "style=\"display:flex;gap:8px;align-items:baseline;text-align:left;\"><input type=\"checkbox\" "
                       "disabled checked aria-label=\"done\""),
            std::string::npos);
  EXPECT_NE(page->find("<p class=\"body\">frame</p>"), std::string::npos) << "a frame without presentation";
  // Only the presentation's role separates this frame from the one before it, yet it is written as
  // a section with a default label instead of an article.
  EXPECT_NE(page->find("<section class=\"item\" data-node-id=\"g\" aria-label=\"Artboard\""), std::string::npos);
  EXPECT_EQ(html_note_text("[ ] a\nb"),
            "<span style=\"display:flex;gap:8px;align-items:baseline;text-align:left;\"><input type=\"checkbox\" "
            "disabled aria-label=\"a\" style=\"margin:0;width:1em;height:1em;\"/><span>a</span></span><span "
            "style=\"display:block;\">b</span>");
}

TEST_F(BoardDocumentsTest, HostileIdsAndTextsKeepBothDocumentsWellFormed) {
  // The visible and escaped characters make 14 bytes, so a length of 15 also takes in the
  // literal's closing zero byte. The string thus mixes markup characters, the "]]>" that XML
  // forbids in plain text, control characters and the noncharacter U+FFFE, which no XML 1.0
  // document may contain.
  const std::string hostile = std::string("x<&\"'>]]>\x01\x02\xEF\xBF\xBE", 15);
  // Each of these 102400 characters has to be escaped, and as &lt; the text grows to four times
  // its size.
  const std::string huge(100 * 1024, '<');
  Board b;
  b.items = {doc_item(hostile, "note", 0, 0, 300, 200), doc_item(hostile + "2", "photo", 400, 0, 100, 100),
             doc_item(hostile + "3", hostile, 0, 300, 100, 100), doc_item("n" + hostile, "node", 400, 300, 200, 150)};
  b.items[0].text = huge + hostile;
  b.items[0].status = hostile;
  b.items[1].src = hostile;
  b.items[1].text = hostile;
  b.items[1].presentation = BoardPresentation{.role = Role::Placeholder};
  b.items[3].node = types::BoardNodeData{.nodeKind = hostile, .label = huge, .prompt = hostile};
  BoardItem styled = doc_item(hostile + "4", "note", 0, 500, 300, 300);
  styled.text = hostile + "\n[x] " + hostile;
  styled.presentation = BoardPresentation{.role = Role::Body};
  b.items.push_back(styled);
  BoardItem link = doc_item(hostile + "5", "note", 0, 0, 1, 1);
  link.text = hostile;
  // Both ends name items that exist, so the connector is resolved through hostile ids instead of
  // being left without ends.
  link.presentation = BoardPresentation{.role = Role::Connector, .connectorFrom = hostile, .connectorTo = hostile + "2"};
  b.items.push_back(link);
  b.groups[hostile] = hostile;
  b.group_meta[hostile] = types::GroupMeta{.title = huge + hostile};
  // This runs after the last push_back, so the styled note and the connector join the group as
  // well, and the group's key, colour and title are hostile too.
  for (auto& i : b.items) i.group_id = hostile;
  b.edges = {types::BoardEdge{.from = "n" + hostile, .from_port = hostile, .to = hostile, .to_port = hostile}};

  const auto svg = board_to_svg(b, &images_, {}, true, true);
  ASSERT_TRUE(svg);
  expect_well_formed(svg->svg, "hostile svg");
  expect_well_formed(text_slide_svg(hostile + huge, hostile, 1920, 1080, hostile), "hostile slide");
  expect_well_formed(overlay_text_svg(hostile, huge + hostile, 1080, 1350, 48, 0.5f, 0.78f, hostile, hostile),
                     "hostile overlay");
  const auto page = board_to_html(b, &images_, {}, false, hostile);
  ASSERT_TRUE(page);
  // The page's markup, less its doctype, read as XML: every attribute and text stays closed.
  std::string xml = page->substr(page->find("<html"));
  // HTML leaves meta tags open, which XML rejects. The pattern asks for a last character other
  // than a slash, so tags that are already closed stay as they are.
  xml = std::regex_replace(xml, std::regex("<meta ([^>]*[^/])>"), "<meta $1/>");
  // XML allows no attribute without a value, so disabled gets an empty one and checked is dropped.
  // Only these known differences are rewritten; a tag or quote left open by a hostile text would
  // still fail.
  xml = std::regex_replace(xml, std::regex("<input type=\"checkbox\" disabled( checked)?"),
                           "<input type=\"checkbox\" disabled=\"\"");
  const fs::path p = write("page.xhtml", xml);
  const auto [status, out] = run("xmllint --noout '" + p.string() + "' 2>&1");
  EXPECT_EQ(status, 0) << out.substr(0, 2000);
  // The control character must be gone from the page itself, which is checked on the original text
  // and not on the rewritten copy.
  EXPECT_EQ(page->find('\x01'), std::string::npos);
}

}  // namespace
}  // namespace zorv::board_render
