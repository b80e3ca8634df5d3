// Re-layout of a uniform block: words wrapped by their measured width, blank runs and empty
// paragraphs, whole paragraphs with runs or a curve, alignment from the edit and the block, line
// spacing in the pass's units, the elements of other lines removed, and the refusals in order.
#include "carousel_templates/relayout.hpp"

#include "carousel_templates/block_edits.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pack_helpers.hpp"
#include "relayout_fixtures.hpp"

namespace zorv::carousel_templates {
namespace {
namespace relayout_test {

using testing::LayerFonts;
using testing::refused;
using testing::relayout_block;
using testing::relayout_markup;
using testing::relayout_page;
using testing::relayout_units;

// Passes one block and one edit to relayout and folds the outcome into a string, "ok" or the
// error's message, so a table can hold successes and refusals in the same column. The units go in
// by reference because relayout rewrites them in place; callers read the new markup from them
// afterwards. The block is always addressed as "b", so fixtures must keep that id.
std::string run(const nlohmann::json& block, const BlockEdit& edit, std::vector<PaintUnit>& units,
                const std::string& defs = "") {
  // The fixture page is built anew on each call, so nothing a case does can reach the next one
  // through it.
  auto r = relayout(block, "b", edit, units, defs, relayout_page(), LayerFonts::get().list(), LayerFonts::get().db());
  return r ? "ok" : r.error().message();
}

// The flat lines of a unit as "x anchor y text".
std::vector<std::string> flat_lines(const std::string& markup) {
  // Matches a line's tspan only when its attributes are exactly x, text-anchor and y in that
  // order. Source tspans start with an id and are passed over, and so is a restyled line that
  // carries a font-size after y. The lazy last group stops at the first closing tag, so the text
  // of a line with nested spans comes back cut short, though the line still counts once.
  static const std::regex span(R"re(<tspan x="([^"]*)" text-anchor="([^"]*)" y="([^"]*)">(.*?)</tspan>)re");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(markup.begin(), markup.end(), span); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
  }
  return out;
}

// Box width 60 at size 10: "aaaa bbbb" measures 48.5, "aaaa bbbb cccc" 75.
nlohmann::json box_width(float w) {
  // Index 2 is the box width. These blocks have no local size, so the page box alone sets the room
  // for wrapping.
  return relayout_block([&](nlohmann::json& b) { b["bounds_page"][2] = w; });
}

// Widths here are ink extents, not sums of advances: at size 10 a letter advances 6 and a space
// 2.5, with 0.5 blank before the ink and 1.5 after it. "aaaa bbbb" is 8 x 6 + 2.5 - 2 = 48.5,
// which fits in 60, while the third word brings it to 75, which fits in 80 but not in 60.
TEST(Relayout, WordsWrapByMeasuredWidth) {
  struct Case {
    const char* name;
    nlohmann::json block;
    std::string text;
    std::vector<std::string> want;  // the line texts
  };
  const Case cases[] = {
      {"three words break after two", box_width(60), "aaaa bbbb cccc", {"aaaa bbbb", "cccc"}},
      {"three words fit", box_width(80), "aaaa bbbb cccc", {"aaaa bbbb cccc"}},
      {"a word wider than the box stands alone", box_width(60), "aa wwwwwwwwwwwwwww bb",
       {"aa", "wwwwwwwwwwwwwww", "bb"}},
      {"blanks and tabs collapse to one space", box_width(200), " aaaa  \t bbbb\t", {"aaaa bbbb"}},
      {"two line breaks give an empty line", box_width(200), "aaaa\n\nbbbb", {"aaaa", "", "bbbb"}},
      {"an empty text", box_width(200), "", {""}},
      // 0.5 x (140 - 10 - 10): the local width less its insets, at the box's scale.
      {"the wrap width from the local size, insets and scale",
       relayout_block([](nlohmann::json& b) {
         // The page box stays 300 wide, where all 75 would fit, and the unscaled local width of
         // 120 would hold it too. The break after two words therefore shows that the box's scale
         // was applied.
         b["size_local_pt"] = {140, 50};
         b["margins_pt"] = {{"lIns", 10}, {"rIns", 10}};
         b["source_transform"] = {0.5, 0, 0, 0.5, 100, 200};
       }),
       "aaaa bbbb cccc", {"aaaa bbbb", "cccc"}},
      {"a box scale read from non-numbers as unscaled",
       relayout_block([](nlohmann::json& b) {
         // A single entry is enough, since wrapping needs the width alone. At scale 1 the 80 units
         // hold the 75 of the full text, hence one line.
         b["size_local_pt"] = {80};
         b["source_transform"] = {"a", nullptr, 0, 1, 0, 0};
       }),
       "aaaa bbbb cccc", {"aaaa bbbb cccc"}},
  };
  for (const Case& c : cases) {
    // Fresh units for each case, because relayout replaces the source tspans that the next case
    // needs to find.
    std::vector<PaintUnit> units = relayout_units();
    ASSERT_EQ(run(c.block, {.text = c.text}, units), "ok") << c.name;
    std::vector<std::string> want;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      // Without an alignment the lines start at the pass anchor, 110. The first keeps the source
      // baseline of 220 and each later one drops by 1.2 x 10 = 12. An empty line takes its step
      // too, so "bbbb" after a blank paragraph lands on 244.
      want.push_back("110 start " + std::to_string(220 + 12 * i) + " " + c.want[i]);
    }
    EXPECT_EQ(flat_lines(units[1].markup), want) << c.name;
    // The layer keeps the text as the edit gave it, with its tabs, double blanks and line breaks;
    // collapsing and wrapping affect just the drawn lines.
    EXPECT_EQ(units[1].layer.text, c.text) << c.name;
    // The first unit belongs to no text block and has to come through unchanged.
    EXPECT_EQ(units[0].markup, R"~(<rect width="5" height="5"/>)~") << c.name;
  }
}

// The box of 60 would split "aaaa bbbb cccc" (75 wide) if wrapping applied. With styled runs or a
// curve, lines come from the line breaks in the text alone, so two paragraphs give two lines.
TEST(Relayout, RunsAndCurvesKeepParagraphsWhole) {
  const std::string text = "aaaa bbbb cccc\ndd";
  std::vector<PaintUnit> runs = relayout_units();
  // The run covers offsets 0 to 4, end excluded, which is "aaaa". The rest of the paragraph
  // follows as one piece that still has its leading space.
  ASSERT_EQ(run(box_width(60), {.text = text, .text_runs = {TextRun{.start = 0, .end = 4, .font_weight = 700}}}, runs),
            "ok");
  EXPECT_EQ(flat_lines(runs[1].markup).size(), 2u) << runs[1].markup;
  EXPECT_NE(runs[1].markup.find("> bbbb cccc</tspan>"), std::string::npos) << runs[1].markup;

  std::vector<PaintUnit> curved = relayout_units();
  ASSERT_EQ(run(box_width(60), {.text = text, .curve = 10.0F}, curved), "ok");
  const std::string& m = curved[1].markup;
  EXPECT_NE(m.find(">aaaa bbbb cccc</textPath>"), std::string::npos) << m;
  EXPECT_NE(m.find(">dd</textPath>"), std::string::npos) << m;
  // Path ids end in a line index counted from 0, so two paragraphs use 0 and 1. An index of 2
  // would mean the first paragraph had been broken.
  EXPECT_EQ(m.find("editor-curve-b-s1-0-2"), std::string::npos) << m;
}

// The edit's alignment wins over the block's, and an unknown or missing one falls back to start.
// Centre and right are found on the page box and then taken through the inverse of the first
// line's matrix into the pass's space: 250 becomes 200 under an offset of 50, and 125 under a
// scale of 2. Start needs no inverse, so it still works with a singular matrix.
TEST(Relayout, AlignmentFromTheEditAndTheBlock) {
  struct Case {
    const char* name;
    std::optional<std::string> edit;
    nlohmann::json block;
    std::string want;  // "x anchor", or the refusal
    // The x written on the source element. When it differs from the pass anchor of 110, the
    // difference is carried over: with 120, centre moves from 250 to 260.
    std::string first_x = "110";
  };
  const auto with = [](const char* alignment, const std::function<void(nlohmann::json&)>& more = {}) {
    // Capturing by reference holds because relayout_block calls the lambda before it returns.
    return relayout_block([&](nlohmann::json& b) {
      if (alignment != nullptr) b["alignment"] = alignment;
      if (more) more(b);
    });
  };
  // The returned lambda outlives this call's parameter, so it has to capture the matrix by value.
  // Only the first line's matrix is replaced, as that is the one the new text is placed by.
  const auto matrix = [](nlohmann::json m) { return [m](nlohmann::json& b) { b["lines"][0]["matrix"] = m; }; };
  // Box (100, 200) 300 x 100: centre x 250, right edge 400.
  const Case cases[] = {
      {"none", std::nullopt, with(nullptr), "110 start"},
      {"right in the edit", "right", with(nullptr), "400 end"},
      {"r in the block", std::nullopt, with("r"), "400 end"},
      {"right in the block", std::nullopt, with("right"), "400 end"},
      {"ctr in the block", std::nullopt, with("ctr"), "250 middle"},
      {"center in the block", std::nullopt, with("center"), "250 middle"},
      {"other block text", std::nullopt, with("justify"), "110 start"},
      {"the edit over the block", "left", with("right"), "110 start"},
      {"the right edge from the local width", "right",
       with(nullptr, [](nlohmann::json& b) {
         // The right edge is the local width taken through the box transform, 1 x 500 + 0 = 500.
         // In the next case the transform is absent, and the edge falls back to the page box's
         // 400.
         b["size_local_pt"] = {500};
         b["source_transform"] = {1, 0, 0, 1, 0, 0};
       }),
       "500 end"},
      {"the local width without a box transform", "right",
       with(nullptr, [](nlohmann::json& b) { b["size_local_pt"] = {500}; }), "400 end"},
      {"a line matrix with an offset", "center", with(nullptr, matrix({1, 0, 0, 1, 50, 0})), "200 middle"},
      {"a scaled line matrix", "center", with(nullptr, matrix({2, 0, 0, 2, 0, 0})), "125 middle"},
      {"an anchor element away from the pass anchor", "center", with(nullptr), "260 middle", "120"},
      {"right without a matrix", std::nullopt,
       with("right", [](nlohmann::json& b) { b["lines"][0].erase("matrix"); }), "110 start"},
      {"right with five numbers", std::nullopt, with("right", matrix({1, 0, 0, 1, 0})), "110 start"},
      {"right with a text in the matrix", std::nullopt, with("right", matrix({1, 0, 0, 1, 0, "0"})), "110 start"},
      {"center with a singular matrix", "center", with(nullptr, matrix({1, 2, 2, 4, 0, 0})),
       refused("Invalid source text transform.")},
      {"start with a singular matrix", "left", with(nullptr, matrix({1, 2, 2, 4, 0, 0})), "110 start"},
      {"a singular matrix also fails a curve", "center",
       with(nullptr, matrix({1, 2, 2, 4, 0, 0})), refused("Invalid source text transform.")},
  };
  for (const Case& c : cases) {
    std::vector<PaintUnit> units = relayout_units(relayout_markup(c.first_x));
    BlockEdit edit{.text = "aa", .alignment = c.edit};
    // The case name switches this on: a name containing "curve" gets a curve of 5. Renaming a case
    // can therefore change what it tests.
    if (std::string(c.name).find("curve") != std::string::npos) edit.curve = 5.0F;
    const std::string r = run(c.block, edit, units);
    // A refusal is compared as a whole message and leaves no markup to read. A success in a case
    // that expects a refusal still fails below, since the refusal text can't match a drawn line.
    if (r != "ok") {
      EXPECT_EQ(r, c.want) << c.name;
      continue;
    }
    const auto lines = flat_lines(units[1].markup);
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << units[1].markup;
    EXPECT_EQ(lines[0], c.want + " 220 aa") << c.name;
  }
}

// Spacing is worked out in points and then divided by the points per pass unit. The edit's line
// height comes first, as a multiple of the font size, then a positive numeric paragraph spacing,
// then 1.2 times the size. With 20 points on a pass of 10, a height of 1.5 gives 30 points, or 15
// units: 220, 235, 250. An edit to 30 points keeps the ratio of 2, so 1.5 x 30 / 2 = 22.5.
TEST(Relayout, LineSpacingInThePassUnits) {
  struct Case {
    const char* name;
    BlockEdit edit;
    std::function<void(nlohmann::json&)> adjust;
    std::vector<std::string> want_y;
  };
  // The source is set at 20 points by a pass of size 10: two points per pass unit.
  const auto source_20 = [](const std::function<void(nlohmann::json&)>& more) {
    return [more](nlohmann::json& b) {
      // Only the first line's style is changed; the ratio between points and pass units is taken
      // from that line.
      b["lines"][0]["resolved_style"]["font_size_pt"] = 20;
      if (more) more(b);
    };
  };
  const auto paragraphs = [](nlohmann::json spacing) {
    return [spacing](nlohmann::json& b) { b["paragraphs"] = {{{"line_spacing_pt", spacing}}}; };
  };
  const Case cases[] = {
      {"line height 1.5 at size 20", {.text = "a\nb\nc", .line_height = 1.5F}, source_20({}), {"220", "235", "250"}},
      {"line height over the paragraph spacing", {.text = "a\nb", .line_height = 1.5F}, source_20(paragraphs(40)),
       {"220", "235"}},
      {"the paragraph's spacing", {.text = "a\nb\nc"}, source_20(paragraphs(30)), {"220", "235", "250"}},
      {"a zero paragraph spacing", {.text = "a\nb"}, source_20(paragraphs(0)), {"220", "232"}},
      {"a text paragraph spacing", {.text = "a\nb"}, source_20(paragraphs("30")), {"220", "232"}},
      {"1.2 times the size", {.text = "a\nb\nc"}, source_20({}), {"220", "232", "244"}},
      {"1.2 times the edit's size", {.text = "a\nb", .font_size = 30.0F}, source_20({}), {"220", "238"}},
      {"line height with the edit's size", {.text = "a\nb", .font_size = 30.0F, .line_height = 1.5F}, source_20({}),
       {"220", "242.5"}},
  };
  for (const Case& c : cases) {
    std::vector<PaintUnit> units = relayout_units();
    ASSERT_EQ(run(relayout_block(c.adjust), c.edit, units), "ok") << c.name;
    std::vector<std::string> ys;
    for (const std::string& line : flat_lines(units[1].markup)) {
      // Cuts out what lies between "start " and the last blank: "110 start 235 b" yields "235".
      // This relies on start alignment and on line texts without spaces, so keep the texts in this
      // table to single words.
      ys.push_back(line.substr(line.find("start ") + 6, line.rfind(' ') - line.find("start ") - 6));
    }
    EXPECT_EQ(ys, c.want_y) << c.name << ": " << units[1].markup;
  }
}

TEST(Relayout, OnlyTheFirstLinesElementDrawsTheText) {
  // The first text element has its own fill to show that its attributes survive. The second line's
  // element and the loose text, which no slot maps, must both go, while the rect between them
  // stays.
  std::vector<PaintUnit> units = relayout_units(
      R"~(<g fill="#000"><text font-size="10" fill="#123456"><tspan id="s1-0" x="110" y="220">one</tspan></text>)~"
      R"~(<text><tspan id="s2-0" x="110" y="240">two</tspan></text><rect/><text>loose</text></g>)~");
  ASSERT_EQ(run(relayout_block(), {.text = "new words"}, units), "ok");
  EXPECT_EQ(units[1].markup,
            R"~(<g fill="#000"><text font-size="10" fill="#123456"><tspan x="110" text-anchor="start" y="220">new words)~"
            R"~(</tspan></text><rect/></g>)~");
}

// Fixes the order of the checks: page box, usable width, first slot, presence of a font size,
// exact font, range of the size, then glyphs. Moving a check in relayout changes which message
// comes up first and fails a step here.
TEST(Relayout, RefusalsInTheirOrder) {
  // Every fault present at first; each step mends the one reported, so the next shows.
  nlohmann::json block = relayout_block([](nlohmann::json& b) {
    b["bounds_page"] = {0, 0, 100};
    // The first slot id alone decides. "s3" has no passes, so the block is refused even though the
    // usable "s1" follows; the later steps put a number and an unknown id in the same place.
    b["lines"][0]["slot_ids"] = {"s3", "s1"};
    b["lines"][0]["resolved_style"]["font_size_pt"] = nullptr;
  });
  BlockEdit edit{.text = "caf\xC3\xA9"};
  struct Step {
    std::string want;
    std::function<void()> mend;
  };
  // The steps build on each other through the captured block and edit, so their order matters.
  // Some mends bring in the next fault: insets of 10 + 10 on a local width of 20 leave no room,
  // and a size of 0 passes as present yet is refused by the range check once the font is found.
  const Step steps[] = {
      {refused("Missing source text box."), [&] { block["bounds_page"] = {0, 0, "w", 100}; }},
      {refused("Invalid source text box."), [&] { block["bounds_page"] = {0, 0, 300, 100}; block["size_local_pt"] = {20};
                                                  block["margins_pt"] = {{"lIns", 10}, {"rIns", 10}}; }},
      {refused("Invalid source text box."), [&] { block.erase("margins_pt"); }},
      {refused("Text block has no mapped source typography."), [&] { block["lines"][0]["slot_ids"] = {7, "s1"}; }},
      {refused("Text block has no mapped source typography."), [&] { block["lines"][0]["slot_ids"] = {"s9"}; }},
      {refused("Text block has no mapped source typography."), [&] { block["lines"][0]["slot_ids"] = {"s1"}; }},
      {refused("Text block lacks original font size."),
       [&] { block["lines"][0]["resolved_style"]["font_size_pt"] = 0; edit.font_weight = 500; }},
      {refused("Text block refers to an unavailable exact font."), [&] { edit.font_weight.reset(); }},
      {refused("Invalid source block font size."), [&] { block["lines"][0]["resolved_style"]["font_size_pt"] = 1001; }},
      {refused("Invalid source block font size."), [&] { block["lines"][0]["resolved_style"]["font_size_pt"] = 10; }},
      {refused("Font Layer Sans lacks a requested glyph in slot s1-0."), [&] { edit.text = "cafe"; }},
      {"ok", [] {}},
  };
  for (const Step& s : steps) {
    // New units on each step keep the final successful run from depending on the ones before it.
    std::vector<PaintUnit> units = relayout_units();
    EXPECT_EQ(run(block, edit, units), s.want) << block.dump();
    // Runs after the check, so each step's message describes the state left by the previous mend.
    s.mend();
  }
}

TEST(Relayout, RefusalsOfTheUnits) {
  // The clip's outline matches the page's view box, but the last entry of its transform is not a
  // number. That matters only when the block is marked as clipped; the same markup is accepted
  // otherwise.
  const std::string defs = R"~(<defs><clipPath id="p"><path d="M0 0H1080V1350H0Z" transform="matrix(1 0 0 1 0 z)"/>)~"
                           R"~(</clipPath></defs>)~";
  const nlohmann::json clipped = relayout_block([](nlohmann::json& b) { b["source_clipped"] = true; });
  struct Case {
    const char* name;
    nlohmann::json block;
    std::vector<PaintUnit> units;
    BlockEdit edit;
    std::string want;
  };
  const Case cases[] = {
      {"a clip transform that is no number", clipped, relayout_units(R"u(<g clip-path="url(#p)"><text/></g>)u"),
       {.text = "a"}, refused("Invalid viewport clip transform.")},
      {"the same clip on a block that is not clipped", relayout_block(),
       relayout_units(R"u(<g clip-path="url(#p)"><text/></g>)u"), {.text = "a"}, "ok"},
      {"a unit that does not parse", relayout_block(), relayout_units("<g>"), {.text = "a"}, "parse"},
      {"no unit draws the block", relayout_block(), {}, {.text = "a"},
       refused("Source text block has no independently mapped paint units.")},
      // The glyphs are checked and the text measured before the units are looked at.
      {"no unit and a missing glyph", relayout_block(), {}, {.text = "\xC3\xA9"},
       refused("Font Layer Sans lacks a requested glyph in slot s1-0.")},
  };
  for (const Case& c : cases) {
    // Copied because the case table is const and relayout writes into the units.
    std::vector<PaintUnit> units = c.units;
    const std::string r = run(c.block, c.edit, units, defs);
    // "parse" is a marker, not a message: the test looks for the position part of the parser's
    // error and leaves the rest of the wording open.
    if (c.want == "parse") {
      EXPECT_NE(r.find("at line 1, column"), std::string::npos) << c.name << ": " << r;
    } else {
      EXPECT_EQ(r, c.want) << c.name;
    }
  }
}

// Goes through apply_block_edits rather than run, to show that it hands both kinds of block on to
// relayout and updates the layer's text and style as well as the markup.
TEST(Relayout, BlockEditsTakeItForUniformBlocksAndCurves) {
  // A source of 20 points set by a pass of size 10; the edit asks for 30 points.
  Page page = relayout_page();
  page.text_blocks = {relayout_block([](nlohmann::json& b) {
                        // Chosen so that the unit of measure shows. At 30 points the full text is
                        // 3 x 75 = 225 wide and must break, while "aaaa bbbb" at 145.5 fits.
                        // Measured at the pass's size of 15 it would be 112.5 and stay on one
                        // line.
                        b["bounds_page"][2] = 200;
                        b["lines"][0]["resolved_style"]["font_size_pt"] = 20;
                      }),
                      relayout_block([](nlohmann::json& b) {
                        b["id"] = "g";
                        // Not editable in the usual sense, yet its edit mode lets the edit
                        // through.
                        b["editable"] = false;
                        b["edit_mode"] = "glyph-positions";
                      })};
  std::vector<PaintUnit> units = relayout_units();
  // The copy has the same source elements as "b"; its layer ids are changed below so that it draws
  // block "g" instead.
  units.push_back(units[1]);
  units[2].layer.id = "g";
  units[2].layer.text_block_id = "g";
  const std::map<std::string, BlockEdit> edits = {{"b", {.text = "aaaa bbbb cccc", .font_size = 30.0F}},
                                                  {"g", {.text = "one\ntwo\nthree", .curve = 0.0F}}};
  auto ok = apply_block_edits(units, "", page, edits, LayerFonts::get().list(), LayerFonts::get().db());
  ASSERT_TRUE(ok) << ok.error().message();
  // Wrapped at 30 points, spaced 1.2 x 30 points apart, and restyled in the pass's units.
  EXPECT_EQ(units[1].markup,
            R"~(<g fill="#000"><text font-size="15"><tspan x="110" text-anchor="start" y="220" font-size="15">)~"
            R"~(aaaa bbbb</tspan><tspan x="110" text-anchor="start" y="238" font-size="15">cccc</tspan></text></g>)~");
  EXPECT_EQ(units[1].layer.text, "aaaa bbbb cccc");
  ASSERT_TRUE(units[1].layer.text_style);
  // The layer's style stays in points, 30, whereas the markup above holds the pass's units, 15.
  EXPECT_EQ(units[1].layer.text_style->font_size, 30.0F);
  // A glyph-positions block that gains lines is set anew on paths when curved.
  EXPECT_NE(units[2].markup.find(">three</textPath>"), std::string::npos) << units[2].markup;
  // Index 2 is the third line's path, so each of the three lines has a path of its own.
  EXPECT_NE(units[2].markup.find("editor-curve-g-s1-0-2"), std::string::npos) << units[2].markup;
}

}  // namespace relayout_test
}  // namespace
}  // namespace zorv::carousel_templates
