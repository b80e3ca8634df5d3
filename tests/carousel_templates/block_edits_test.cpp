// Block edits carried into a page's units: the checks in their order, editability and the text
// caps, the choice between the rich rewrite and the re-layout, restyled openings scaled to the
// source size, the layers' text style, styled runs, and the implicit edit of a moved clipped block.
#include "carousel_templates/block_edits.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block_fixtures.hpp"
#include "carousel_templates/internal/splice.hpp"
#include "carousel_templates/internal/wrapped.hpp"
#include "carousel_templates/internal/xml_doc.hpp"
#include "carousel_templates/rich_rewrite.hpp"
#include "carousel_templates/text_blocks.hpp"
#include "carousel_templates/text_slots.hpp"
#include "json/json.hpp"
#include "pack_helpers.hpp"

namespace zorv::carousel_templates {
namespace {
namespace block_edits_test {

using testing::inter_fonts;
using testing::inter_pack_fonts;
using testing::inter_pass;
using testing::outcome;
using testing::refused;

// One message for several refusals: a block that is not editable, a text over 20000 bytes and a
// text with too many lines. A row expecting it cannot tell these apart, so each such row has a
// neighbour that just passes or differs in one key.
constexpr const char* kUnsafe = "This source text block cannot be edited safely.";
// The answer for a glyph-positions block whose new text has more lines than its source, as long as
// no curve is asked for.
constexpr const char* kLineBreaks =
    "Curved source text keeps its original baseline; added line breaks require a separate text layer.";

nlohmann::json parsed(const std::string& text) { return zorv::json::parse_value(text).value(); }

// A two-line block "AB" / "CD" drawn by slots <p>1 and <p>2; `extra` adds keys.
nlohmann::json two_line_block(const std::string& id, const std::string& p, const std::string& extra,
                              const std::string& second_size = "40") {
  // In "AB\nCD" the ranges [0,2] and [3,5] leave out offset 2, the line break. `second_size` goes
  // in as raw JSON, which lets a test give the two lines different sizes.
  return parsed(R"({"id":")" + id + R"(","source_text":"AB\nCD",)" + extra + R"("lines":[
      {"source_range":[0,2],"slot_ids":[")" + p + R"(1"],"resolved_style":{"color":"#000000",
       "font_family":"Inter 18pt","font_weight":400,"font_style":"normal","font_size_pt":40}},
      {"source_range":[3,5],"slot_ids":[")" + p + R"(2"],"resolved_style":{"color":"#000000",
       "font_family":"Inter 18pt","font_weight":400,"font_style":"normal","font_size_pt":)" + second_size + "}}]}");
}

// The pass takes the slot's id with "-0" added, the same id that the tspans of two_spans carry;
// this is how a line of the block finds its span.
Slot slot(const std::string& id) {
  Slot s;
  s.id = id;
  s.passes = {inter_pass(id + "-0", 20)};
  return s;
}

// One page holding a block for each combination of mapping, edit mode and editable flag that the
// tests tell apart. None of the blocks has a text box.
Page fixture_page() {
  Page page;
  page.view_box = {0, 0, 810, 1012.5F};
  for (const char* id : {"r1", "r2", "g1", "g2", "u1", "u2"}) page.text_slots.push_back(slot(id));
  // Tests reach into this list by position, "rich" at 0 and "glyph" at 1, so new blocks belong at
  // the end. Several blocks share the slots of one prefix, which does no harm because units are
  // matched by block id.
  page.text_blocks = {
      two_line_block("rich", "r", R"("mapping_status":"exact","edit_mode":"rich",)"),
      two_line_block("glyph", "g", R"("mapping_status":"exact","edit_mode":"glyph-positions",)"),
      two_line_block("uniform", "u", R"("mapping_status":"exact",)"),
      two_line_block("uniform-editable", "u", R"("mapping_status":"exact","editable":true,)"),
      two_line_block("loose", "r", R"("mapping_status":"approximate","edit_mode":"rich",)"),
      two_line_block("loose-editable", "r", R"("mapping_status":"approximate","edit_mode":"rich","editable":true,)"),
      two_line_block("glyph-loose", "g", R"("edit_mode":"glyph-positions",)"),
      two_line_block("clipped", "u", R"("source_clipped":true,"edit_mode":"rich",)"),
  };
  return page;
}

// The first span has a position for each glyph, a dx and a rotate. A rewrite reduces them to the
// first x, while a mere restyle keeps them, so the markup shows which of the two took place.
std::string two_spans(const std::string& p) {
  return R"(<text font-size="20" fill="#000000"><tspan id=")" + p + R"(1-0" x="10 20 30" y="50" dx="1 2" rotate="4">AB</tspan><tspan id=")" +
         p + R"(2-0" x="10" y="80">CD</tspan></text>)";
}

// A unit without a block id stands for a shape that no block edit may touch.
PaintUnit unit(const std::string& id, const std::optional<std::string>& block, const std::string& markup) {
  PaintUnit u;
  u.layer.id = id;
  u.layer.kind = "text";
  u.layer.text_block_id = block;
  u.markup = markup;
  return u;
}

// Tests use these by index: 1 is the rich block and 2 the glyph block. The other blocks of the
// page have no unit here, so an edit of theirs that is accepted changes no markup.
std::vector<PaintUnit> fixture_units() {
  return {unit("rect", std::nullopt, R"(<rect width="5" height="5"/>)"), unit("rich-l", "rich", two_spans("r")),
          unit("glyph-l", "glyph", two_spans("g"))};
}

// Edits the caller's units in place and returns "ok" or the refusal, so a test can look at the
// markup afterwards.
std::string apply(std::vector<PaintUnit>& units, const Page& page, const std::map<std::string, BlockEdit>& edits) {
  auto r = apply_block_edits(units, "", page, edits, inter_pack_fonts(), inter_fonts());
  return r ? "ok" : r.error().message();
}

// For tests that need only the answer; the units are built anew and thrown away.
std::string apply(const std::map<std::string, BlockEdit>& edits) {
  std::vector<PaintUnit> units = fixture_units();
  return apply(units, fixture_page(), edits);
}

// Most rows give one edit several faults at once, and the message that comes back shows which
// check runs first.
TEST(BlockEdits, ChecksInTheirOrder) {
  // The fixture's blocks have no text box, so the re-layout answers with its first refusal.
  const std::string relayout = refused("Missing source text box.");
  const std::string runs_order = refused("Text ranges must be sorted, nonoverlapping Unicode character intervals.");
  // These runs are wrong twice: there are 501 of them and each starts after it ends. The answer
  // about the count therefore proves that the count is checked before the ranges.
  std::vector<TextRun> many(501, TextRun{.start = 3, .end = 1});
  std::string hundred_lines;
  // Gives 100 lines with 99 breaks. Adding one more "\n" makes 100 breaks, the first number that
  // is refused.
  for (int i = 0; i < 100; ++i) hundred_lines += i == 0 ? "L" : "\nL";
  struct Case {
    const char* name;
    std::map<std::string, BlockEdit> edits;
    std::string want;
  };
  // In the row on runs before editability, the run ends at 2 but the text has one character, so
  // the ranges answer although the block is not editable either. Three lines in a glyph-positions
  // block are refused, yet with a curve the same text goes to the re-layout and gets that stage's
  // answer. An unchanged uniform block takes a new colour without re-layout, but a new font size
  // sends it there.
  const Case cases[] = {
      {"an unknown block", {{"nope", {.text = "x"}}}, refused("Unknown source text block.")},
      // Ids go in ascending order; a valid edit before an unknown one does not save it.
      {"a valid edit, then an unknown one", {{"rich", {.text = "XY\nZW"}}, {"zzz", {.text = "x"}}},
       refused("Unknown source text block.")},
      {"the colour before the curve and the style",
       {{"rich", {.text = "x", .color = "#12345", .font_style = "Italic", .font_size = 0.0F, .curve = 200.0F}}},
       refused("Text color must be #RRGGBB.")},
      {"the curve before the style", {{"rich", {.text = "x", .font_style = "Italic", .curve = 200.0F}}},
       refused("Text curve must be between -180 and 180 degrees.")},
      {"the style before the metrics", {{"rich", {.text = "x", .font_style = "Italic", .font_size = 0.0F}}},
       refused("Choose a normal or italic font face.")},
      {"the metrics before the runs",
       {{"rich", {.text = "x", .text_runs = many, .alignment = "Left"}}},
       refused("Invalid text size, spacing, line height or alignment.")},
      {"the run count before the ranges", {{"rich", {.text = "x", .text_runs = many}}},
       refused("At most 500 styled text ranges.")},
      {"the runs before editability", {{"uniform", {.text = "x", .text_runs = {TextRun{.start = 0, .end = 2}}}}},
       runs_order},
      {"editability before the line count of glyph positions", {{"glyph-loose", {.text = "a\nb\nc"}}},
       refused(kUnsafe)},
      {"exact without an edit mode", {{"uniform", {.text = "x"}}}, refused(kUnsafe)},
      {"exact without an edit mode, marked editable", {{"uniform-editable", {.text = "x"}}}, relayout},
      {"rich without an exact mapping", {{"loose", {.text = "XY\nZW"}}}, refused(kUnsafe)},
      {"rich without an exact mapping, marked editable", {{"loose-editable", {.text = "XY\nZW"}}}, "ok"},
      {"20000 bytes", {{"rich", {.text = std::string(20000, 'x')}}}, "ok"},
      {"20001 bytes", {{"rich", {.text = std::string(20001, 'x')}}}, refused(kUnsafe)},
      {"100 lines", {{"rich", {.text = hundred_lines}}}, "ok"},
      {"100 line breaks", {{"rich", {.text = hundred_lines + "\n"}}}, refused(kUnsafe)},
      {"glyph positions, two lines", {{"glyph", {.text = "XY\nZW"}}}, "ok"},
      {"glyph positions, three lines", {{"glyph", {.text = "XY\nZ\nW"}}}, refused(kLineBreaks)},
      {"glyph positions with a curve", {{"glyph", {.text = "XY\nZ\nW", .curve = 10.0F}}}, relayout},
      {"rich with a curve", {{"rich", {.text = "XY\nZW", .curve = 10.0F}}}, relayout},
      {"an unchanged uniform block is left alone", {{"uniform-editable", {.text = "AB\nCD", .color = "#ffffff"}}},
       "ok"},
      {"an unchanged uniform block with a size is set anew",
       {{"uniform-editable", {.text = "AB\nCD", .font_size = 12.0F}}}, relayout},
      {"the rewrite's glyph check", {{"rich", {.text = "X\xE6\xBC\xA2\nZW"}}},
       refused("Font Inter 18pt lacks a requested glyph in slot r1-0.")},
      {"the edit's face", {{"rich", {.text = "XY\nZW", .font_weight = 500}}},
       refused("Choose an exact font face from this template pack.")},
  };
  // Each row starts from a fresh page and fresh units, so no edit carries over to the next.
  for (const Case& c : cases) EXPECT_EQ(apply(c.edits), c.want) << c.name;

  // With no blocks on the page an edit still has to be refused as unknown, and an empty set of
  // edits has to succeed.
  Page bare = fixture_page();
  bare.text_blocks.clear();
  std::vector<PaintUnit> units = fixture_units();
  EXPECT_EQ(apply(units, bare, {{"rich", {.text = "x"}}}), refused("Unknown source text block."));
  EXPECT_EQ(apply(units, bare, {}), "ok");
}

// The text equals the source text, so the rewrite has nothing to do and the glyph positions must
// survive.
TEST(BlockEdits, ColourOnlyEditChangesOnlyTheOpenings) {
  std::vector<PaintUnit> units = fixture_units();
  // Adds the two things a restyle has to pass over: a span marked as an editor run, which keeps
  // its own red, and a rect whose fill equals the old text colour.
  units[1].markup = R"(<g><text font-size="20" fill="#000000"><tspan id="r1-0" x="10 20 30" y="50">AB</tspan>)"
                    R"(<tspan data-editor-run="true" fill="#ff0000">!</tspan></text><rect fill="#000000"/></g>)";
  ASSERT_EQ(apply(units, fixture_page(), {{"rich", {.text = "AB\nCD", .color = "#1d3557"}}}), "ok");
  // The colour is written on the text element and on the line's tspan as well, although that tspan
  // had no fill before.
  EXPECT_EQ(units[1].markup,
            R"(<g><text font-size="20" fill="#1d3557"><tspan id="r1-0" x="10 20 30" y="50" fill="#1d3557">AB</tspan>)"
            R"(<tspan data-editor-run="true" fill="#ff0000">!</tspan></text><rect fill="#000000"/></g>)");
  EXPECT_FALSE(units[1].layer.text.has_value());  // not rewritten
  // The layer still reports the new style, even though its text was not rewritten.
  ASSERT_TRUE(units[1].layer.text_style);
  EXPECT_EQ(units[1].layer.text_style->color, "#1d3557");
  EXPECT_EQ(units[2].markup, two_spans("g"));  // another block's unit
  EXPECT_FALSE(units[2].layer.text_style.has_value());
}

// The edit is in source points while the markup is in the units of the pass, so both sizes and
// spacing are divided by source size over pass size.
TEST(BlockEdits, RestylingWritesSizesInThePassUnits) {
  struct Case {
    const char* name;
    // Raw JSON, so a row can also give a size that is no number.
    std::string first_size;  // the first line's font_size_pt
    std::string want_text_opening;
  };
  // With 40 over 20 the ratio is 2: 30 becomes 15 and the spacing of 4 becomes 2. A size that is
  // missing as a number or is zero gives no usable ratio, and the values go out unchanged. The old
  // font-size is dropped and the new one follows the attributes that stay.
  const Case cases[] = {
      // 40 source points over a 20-unit pass: sizes and spacing are halved.
      {"ratio 2", "40", R"(<text fill="#000000" font-size="15" letter-spacing="2">)"},
      {"no source size, ratio 1", R"("big")", R"(<text fill="#000000" font-size="30" letter-spacing="4">)"},
      {"a zero size, ratio 1", "0", R"(<text fill="#000000" font-size="30" letter-spacing="4">)"},
  };
  for (const Case& c : cases) {
    Page page = fixture_page();
    // Index 1 is the "glyph" block, the one edited below.
    page.text_blocks[1]["lines"][0]["resolved_style"]["font_size_pt"] = parsed(c.first_size);
    std::vector<PaintUnit> units = fixture_units();
    ASSERT_EQ(apply(units, page, {{"glyph", {.text = "AB\nCD", .font_size = 30.0F, .letter_spacing = 4.0F}}}), "ok")
        << c.name;
    // Only the start is compared, since the text opening is what differs between the rows.
    EXPECT_TRUE(units[2].markup.starts_with(c.want_text_opening)) << c.name << ": " << units[2].markup;
    // Glyph positions keep every positioning attribute.
    EXPECT_NE(units[2].markup.find(R"(<tspan id="g1-0" x="10 20 30" y="50" dx="1 2" rotate="4")"), std::string::npos)
        << c.name << ": " << units[2].markup;
    ASSERT_TRUE(units[2].layer.text_style);
    // The layer keeps the values of the edit, 30 and 4, whatever the ratio; only the markup is
    // scaled.
    EXPECT_EQ(units[2].layer.text_style->font_size, 30.0F) << c.name;
    EXPECT_EQ(units[2].layer.text_style->letter_spacing, 4.0F) << c.name;
  }
}

// The style reported for the layer is the first line's style with the edit's values laid over it,
// and `mixed` is set when one style does not describe the whole block.
TEST(BlockEdits, LayerTextStyleAndMixed) {
  struct Case {
    const char* name;
    const char* second_size;
    BlockEdit edit;
    TextStyle want;
  };
  // A run over the first character only, enough to make the block mixed.
  const TextRun bold{.start = 0, .end = 1, .font_weight = 700};
  // With lines of 40 and 44 points the first one's 40 is reported and `mixed` is set. An edit size
  // of 12 covers both lines and clears it, and a styled run sets it again although the lines now
  // agree.
  const Case cases[] = {
      {"lines agree", "40", {.text = "XY\nZW"},
       {.color = "#000000", .font_family = "Inter 18pt", .font_weight = 400, .font_style = "normal",
        .font_size = 40.0F}},
      {"lines differ in size", "44", {.text = "XY\nZW"},
       {.color = "#000000", .font_family = "Inter 18pt", .font_weight = 400, .font_style = "normal",
        .font_size = 40.0F, .mixed = true}},
      {"the edit's size makes them agree", "44", {.text = "XY\nZW", .font_size = 12.0F},
       {.color = "#000000", .font_family = "Inter 18pt", .font_weight = 400, .font_style = "normal",
        .font_size = 12.0F}},
      {"runs make it mixed again", "44", {.text = "XY\nZW", .text_runs = {bold}, .font_size = 12.0F},
       {.color = "#000000", .font_family = "Inter 18pt", .font_weight = 400, .font_style = "normal",
        .font_size = 12.0F, .mixed = true}},
      {"the edit's values replace the source's", "40",
       {.text = "XY\nZW", .color = "#ffffff", .font_weight = 700, .line_height = 1.5F, .alignment = "center"},
       {.color = "#ffffff", .font_family = "Inter 18pt", .font_weight = 700, .font_style = "normal",
        .font_size = 40.0F, .line_height = 1.5F, .alignment = "center"}},
  };
  for (const Case& c : cases) {
    Page page = fixture_page();
    // The replacement keeps the id "rich" and the place 0, so the units still find their block.
    page.text_blocks[0] = two_line_block("rich", "r", R"("mapping_status":"exact","edit_mode":"rich",)", c.second_size);
    std::vector<PaintUnit> units = fixture_units();
    ASSERT_EQ(apply(units, page, {{"rich", c.edit}}), "ok") << c.name;
    ASSERT_TRUE(units[1].layer.text_style) << c.name;
    // Compared as JSON, so that fields left unset count too and a failure prints both styles in
    // full.
    EXPECT_EQ(zorv::json::to_compact(*units[1].layer.text_style), zorv::json::to_compact(c.want)) << c.name;
    EXPECT_EQ(units[1].layer.text, "XY\nZW") << c.name;
  }
}

// The expected markup of a rewritten span with runs: range_markup of its text at `offset`.
std::string run_markup(const std::string& text, std::uint64_t offset, const std::vector<TextRun>& runs) {
  // The 2 is the fixture's ratio, 40 source points over a pass of 20. The pass of r1 serves for
  // both lines, because the passes of the fixture differ only in their id.
  auto m = range_markup(text, offset, inter_pass("r1-0", 20), runs, 2, 0, inter_pack_fonts(), inter_fonts());
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. A
  // refusal gives an empty string, which then fails the caller's comparison as well.
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? m->markup : "";
}

// Run offsets count over the whole text of the block, so each line needs the right start offset
// before its runs can be placed.
TEST(BlockEdits, StyledRunsMatchEachLineAtOrAfterItsStart) {
  // The second line's "XX" also occurs at 0: it is matched at its own start, 3.
  const std::vector<TextRun> runs = {TextRun{.start = 4, .end = 5, .font_weight = 700, .font_size = 50.0F}};
  // In "XX\nXX" the second line holds offsets 3 and 4, so the run from 4 to 5 covers the last X
  // only. Matching that line at 0 would lose the style.
  std::vector<PaintUnit> units = fixture_units();
  ASSERT_EQ(apply(units, fixture_page(), {{"rich", {.text = "XX\nXX", .text_runs = runs}}}), "ok");
  // The first span is left with x="10": the other positions, dx and rotate belonged to the old
  // glyphs and go with them.
  EXPECT_EQ(units[1].markup, R"(<text font-size="20" fill="#000000"><tspan id="r1-0" x="10" y="50">)" +
                                 run_markup("XX", 0, runs) + R"(</tspan><tspan id="r2-0" x="10" y="80">)" +
                                 run_markup("XX", 3, runs) + "</tspan></text>");
  // The expected markup above comes from range_markup itself, so one value is written out here as
  // well: 50 points over the ratio of 2 are 25.
  EXPECT_NE(units[1].markup.find(R"(font-size="25" font-weight="700")"), std::string::npos) << units[1].markup;

  // A run's face must exist; its glyphs are checked there, not by the rewrite.
  std::vector<PaintUnit> again = fixture_units();
  EXPECT_EQ(apply(again, fixture_page(),
                  {{"rich", {.text = "XX\nXX", .text_runs = {TextRun{.start = 0, .end = 1, .font_weight = 500}}}}}),
            refused("Text range uses an unavailable exact font face."));
}

// In "XX\nXY" the first line is 0 to 2, the break is offset 2 and the second line is 3 to 5. The
// cases lay the runs before, across and after these borders.
TEST(BlockEdits, EachLineIsStyledByTheWholeRunList) {
  // Each line's markup is range_markup of all the runs, wherever they lie around the line.
  const TextRun bold_first{.start = 0, .end = 1, .font_weight = 700};
  // Covers the last character of the first line, the break and the first character of the second
  // line, so both lines must show a part of it.
  const TextRun large_across{.start = 1, .end = 4, .font_size = 30.0F};
  const TextRun bold_last{.start = 4, .end = 5, .font_weight = 700};
  // Exactly the second line, so the first line must show nothing of it.
  const TextRun large_second{.start = 3, .end = 5, .font_size = 50.0F};
  const struct {
    const char* name;
    std::vector<TextRun> runs;
  } cases[] = {
      {"one run over every character", {TextRun{.start = 0, .end = 5, .font_size = 50.0F}}},
      {"a run across the line break between runs of each line", {bold_first, large_across, bold_last}},
      {"runs of the second line only", {TextRun{.start = 3, .end = 4, .font_weight = 700}, bold_last}},
      {"a run of the first line and one of the whole second", {bold_first, large_second}},
      {"the last character only", {bold_last}},
  };
  for (const auto& c : cases) {
    std::vector<PaintUnit> units = fixture_units();
    ASSERT_EQ(apply(units, fixture_page(), {{"rich", {.text = "XX\nXY", .text_runs = c.runs}}}), "ok") << c.name;
    // Each line is given the full run list with its own offset, 0 or 3, and picks out its own
    // part.
    EXPECT_EQ(units[1].markup, R"(<text font-size="20" fill="#000000"><tspan id="r1-0" x="10" y="50">)" +
                                   run_markup("XX", 0, c.runs) + R"(</tspan><tspan id="r2-0" x="10" y="80">)" +
                                   run_markup("XY", 3, c.runs) + "</tspan></text>")
        << c.name;
  }
}

// Fixes which of two failures is reported when different units cause them.
TEST(BlockEdits, EveryUnitIsRestyledBeforeAStyledRunFails) {
  // The rich block's run names a face the pack lacks; a later unit of another edited block does
  // not parse. Restyling reaches that unit first, so its parser error is the answer.
  std::vector<PaintUnit> units = fixture_units();
  // The unclosed tspan makes the parser fail. The unit goes last so that it comes after the unit
  // with the bad run.
  units.push_back(unit("broken", "uniform-editable", "<text><tspan>AB</text>"));
  const std::string got =
      apply(units, fixture_page(),
            {{"rich", {.text = "XX\nXX", .text_runs = {TextRun{.start = 0, .end = 1, .font_weight = 500}}}},
             {"uniform-editable", {.text = "AB\nCD", .color = "#ffffff"}}});
  // The rest of the message is the parser's, so only the prefix and the words on the tag are
  // compared.
  EXPECT_TRUE(got.starts_with(refused(""))) << got;
  EXPECT_NE(got.find("mismatched tag"), std::string::npos) << got;
}

// The stages one after the other, each parsing the units anew: the rewrite, then every text and
// tspan opening without "data-editor-run" restyled by the edit in the pass's units (the fixture's
// ratio is 2) and the styled runs. The first run refusal in unit order is the answer.
std::string staged(std::vector<PaintUnit>& units, const Page& page, const std::string& id, const BlockEdit& edit) {
  // The block is used without a check, so `id` has to be on the page and the block needs an
  // "edit_mode" key; of the fixture's blocks "rich" and "glyph" are the ones used.
  const nlohmann::json& block = *std::find_if(page.text_blocks.begin(), page.text_blocks.end(),
                                              [&](const nlohmann::json& b) { return b["id"] == id; });
  if (auto ok = rich_rewrite(block, id, edit, block["edit_mode"].get<std::string>(), units, page, inter_pack_fonts(),
                             inter_fonts());
      !ok) {
    return ok.error().message();
  }
  // Only the restyling gets the scaled copy. The rewrite and the runs take the edit in source
  // points, and scaling it for them too would halve the sizes twice.
  BlockEdit scaled = edit;
  if (scaled.font_size) *scaled.font_size /= 2;
  if (scaled.letter_spacing) *scaled.letter_spacing /= 2;
  const std::map<std::string, BlockEdit> edits = {{id, edit}};
  StyledRunStage runs(edits, page, inter_pack_fonts(), inter_fonts());
  std::string failure;
  for (PaintUnit& unit : units) {
    if (unit.layer.text_block_id != id) continue;
    // The splices are offsets into this wrapped text, so it has to stay unchanged until they are
    // applied.
    const std::string text = wrapped::wrap(unit.markup);
    auto doc = xml::parse(text);
    // A parser error returns at once and so comes before a run failure that an earlier unit left
    // in `failure`.
    if (!doc) return refused(doc.error());
    std::vector<Splice> splices;
    for (xml::NodeId n = 1; n < doc->size(); ++n) {
      const xml::Node& node = doc->node(n);
      if (node.kind != xml::NodeKind::Element || (node.local != "text" && node.local != "tspan") ||
          doc->attribute(n, "data-editor-run") != nullptr) {
        continue;
      }
      // The search for the closing bracket starts behind the last attribute, because a ">" may
      // stand inside an attribute value.
      const std::size_t end = text.find('>', node.attributes.empty() ? node.range.begin : node.attributes.back().whole.end);
      // The range ends one past the bracket, so the whole opening tag is replaced.
      splices.push_back({{node.range.begin, end + 1}, styled_opening(*doc, n, scaled, std::nullopt)});
    }
    // After the first run failure the later units are still parsed and restyled, but their runs
    // are not collected, so the first failure stays the answer.
    if (failure.empty()) {
      if (auto ok = runs.collect(unit, *doc, splices); !ok) failure = ok.error().message();
    }
    // Applied only after the runs have been collected, since both work from the same parse.
    unit.markup = std::string(wrapped::unwrap(apply_splices(text, std::move(splices))));
  }
  return failure.empty() ? "ok" : failure;
}

// Compares the single pass of apply_block_edits with the plain sequence in `staged`, which is
// slower but easier to follow.
TEST(BlockEdits, OneParseGivesWhatTheStagesGiveOneAfterTheOther) {
  // Covers offsets 1 to 3, which in "XX\nXY" reach over the line break into the second line.
  const std::vector<TextRun> bold = {TextRun{.start = 1, .end = 4, .font_weight = 700}};
  // The first line's span is itself marked as an editor run and holds a nested span, and an
  // unmarked span stands between the two lines. Restyling must pass over the first and reach the
  // others.
  const std::string odd_spans =
      R"(<g><text font-size="20"><tspan id="r1-0" data-editor-run="1" x="1, 2" dx="3" rotate="9"><tspan>old</tspan></tspan>)"
      R"(<tspan fill="red">between</tspan><tspan id="r2-0" y="7" textLength="40">CD</tspan></text></g>)";
  // The local name of q:x is x too, but it lies in another namespace, and it comes before the
  // plain x.
  const std::string prefixed_x =
      R"(<text xmlns:q="urn:q"><tspan id="r1-0" q:x="5" x="1">AB</tspan><tspan id="r2-0" x="1">CD</tspan></text>)";
  struct Case {
    const char* name;
    std::string block;
    std::string markup;
    BlockEdit edit;
  };
  // Texts with three lines put two of them into a block of two spans, so one span has to take a
  // line break. The last row expects both ways to refuse with the same message.
  const Case cases[] = {
      {"two lines with runs", "rich", two_spans("r"), {.text = "XX\nXY", .text_runs = bold, .color = "#1d3557"}},
      {"a line break inside a line", "rich", two_spans("r"),
       {.text = "AB\nC&D\nE<F", .text_runs = bold, .font_size = 30.0F, .letter_spacing = 2.0F}},
      {"an empty first line", "rich", two_spans("r"), {.text = "\nCD\nEF", .text_runs = bold}},
      {"run spans, nested and dropped attributes", "rich", odd_spans,
       {.text = "AB\nCD\nEF", .text_runs = bold, .font_weight = 700}},
      {"restyle only", "rich", odd_spans, {.text = "AB\nCD\nEF", .color = "#ffffff"}},
      {"glyph positions", "glyph", two_spans("g"), {.text = "ab\ncd", .text_runs = bold, .color = "#123456"}},
      {"a carriage return", "rich", two_spans("r"), {.text = "A\rB\nCD", .color = "#ffffff"}},
      {"a carriage return with runs", "rich", two_spans("r"), {.text = "A\rB\nCD", .text_runs = bold}},
      {"a prefixed x", "rich", prefixed_x, {.text = "AB\nCD\nEF", .text_runs = bold}},
      {"an unavailable run face", "rich", two_spans("r"),
       {.text = "XX\nXY", .text_runs = {TextRun{.start = 0, .end = 1, .font_weight = 500}}}},
  };
  const Page page = fixture_page();
  for (const Case& c : cases) {
    // Two units of the same block with the same markup, so work kept from the first unit would
    // show up in the second.
    std::vector<PaintUnit> once = {unit("a", c.block, c.markup), unit("b", c.block, c.markup)};
    // Copied before the edit, because `apply` changes its units in place.
    std::vector<PaintUnit> twice = once;
    const std::string got = apply(once, page, {{c.block, c.edit}});
    const std::string want = staged(twice, page, c.block, c.edit);
    EXPECT_EQ(got, want) << c.name;
    // After a refusal only the message has to agree; the units may have been left at different
    // stages.
    if (got != "ok" || want != "ok") continue;
    for (std::size_t i = 0; i < once.size(); ++i) EXPECT_EQ(once[i].markup, twice[i].markup) << c.name << " " << i;
  }
}

// A clipped block that is moved gets an edit although the caller asked for none, and that edit
// passes the same checks as any other.
TEST(BlockEdits, MovedClippedBlockIsCheckedThroughItsImplicitEdit) {
  const Page page = fixture_page();
  const std::map<std::string, LayerEdit> moved = {{"clipped", LayerEdit{.dx = 10}}};
  // The second argument, the block edits asked for, is empty, so the one entry in the result comes
  // from the move.
  const auto edits = effective_block_edits(page.text_blocks, {}, moved, {});
  ASSERT_EQ(edits.size(), 1u);
  // The implicit edit carries the source text unchanged.
  EXPECT_EQ(edits.at("clipped").text, "AB\nCD");
  std::vector<PaintUnit> units = fixture_units();
  // The block has the edit mode "rich" but neither an exact mapping nor the editable flag, so it
  // is refused even with its own text.
  EXPECT_EQ(apply(units, page, edits), refused(kUnsafe));
}

}  // namespace block_edits_test
}  // namespace
}  // namespace zorv::carousel_templates
