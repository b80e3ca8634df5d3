// The rich rewrite of a source text block: each line's characters of the new text written into
// the spans of its passes, rich mode's nested lines and first positions, glyph-positions mode's
// kept attributes, and the refusals of missing block data.
#include "carousel_templates/rich_rewrite.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block_fixtures.hpp"
#include "json/json.hpp"
#include "pack_helpers.hpp"

namespace zorv::carousel_templates {
namespace {
namespace rich_rewrite_test {

using testing::inter_fonts;
using testing::inter_pack_fonts;
using testing::inter_pass;
using testing::refused;

constexpr const char* kLines = R"([{"source_range":[0,2],"slot_ids":["r1"]},{"source_range":[3,5],"slot_ids":["r2"]}])";
constexpr const char* kSpans =
    R"(<text><tspan id="r1-0" x="10 20,30" y="50" dx="1" dy="2" rotate="3" textLength="9">AB</tspan>)"
    R"(<tspan id="r2-0" x="" y="80">CD</tspan></text>)";

Page rich_page() {
  Page page;
  for (const char* id : {"r1", "r2"}) {
    Slot s;
    s.id = id;
    s.passes = {inter_pass(std::string(id) + "-0", 20)};
    page.text_slots.push_back(s);
  }
  return page;
}

struct Case {
  const char* name;
  std::string lines;  // the block's "lines" value
  const char* mode;
  BlockEdit edit;
  std::string markup;
  std::string want;  // the unit's new markup, or the refusal's text
};

std::string rewritten(const Case& c, const Page& page) {
  const nlohmann::json block =
      zorv::json::parse_value(R"({"id":"b","source_text":"AB\nCD","lines":)" + c.lines + "}").value();
  std::vector<PaintUnit> units(2);
  units[0].layer.text_block_id = "b";
  units[0].markup = c.markup;
  units[1].layer.text_block_id = "other";
  units[1].markup = c.markup;
  auto r = rich_rewrite(block, "b", c.edit, c.mode, units, page, inter_pack_fonts(), inter_fonts());
  if (!r) return r.error().message();
  EXPECT_EQ(units[0].layer.text, c.edit.text) << c.name;
  EXPECT_EQ(units[1].markup, c.markup) << c.name << ": another block's unit";
  EXPECT_FALSE(units[1].layer.text.has_value()) << c.name;
  return units[0].markup;
}

TEST(RichRewrite, LinesTakeTheirCharacters) {
  const std::string first_rich = R"(<text><tspan id="r1-0" x="10" y="50"    >)";
  const std::string second_rich = R"(</tspan><tspan id="r2-0" x="0" y="80">)";
  const std::string first_kept = R"(<text><tspan id="r1-0" x="10 20,30" y="50" dx="1" dy="2" rotate="3" textLength="9">)";
  const std::string second_kept = R"(</tspan><tspan id="r2-0" x="" y="80">)";
  const TextRun any_run{.start = 0, .end = 1};
  const Case cases[] = {
      {"two lines", kLines, "rich", {.text = "XY\nZW"}, kSpans, first_rich + "XY" + second_rich + "ZW</tspan></text>"},
      // "Z" lies between the two ranges and is shown by no line; the second line's piece begins
      // with the line break and becomes nested lines at the first x and 1.2 x 20 apart.
      {"a character between the ranges", kLines, "rich", {.text = "XYZ\nW"}, kSpans,
       first_rich + "XY" + second_rich +
           R"(<tspan x="0" y="80"></tspan><tspan x="0" y="104">W</tspan></tspan></text>)"},
      {"extra characters go to the line with the largest end",
       R"([{"source_range":[3,5],"slot_ids":["r2"]},{"source_range":[0,2],"slot_ids":["r1"]}])", "rich",
       {.text = "AB\nCDEFG&"}, kSpans, first_rich + "AB" + second_rich + "CDEFG&amp;</tspan></text>"},
      {"a shorter text", kLines, "rich", {.text = "A"}, kSpans, first_rich + "A" + second_rich + "</tspan></text>"},
      {"nested lines start at the first x", kLines, "rich", {.text = "AB\nC\nD"},
       R"(<text><tspan id="r1-0">AB</tspan><tspan id="r2-0" x=" 7, 8" y="1.5 9">CD</tspan></text>)",
       R"(<text><tspan id="r1-0">AB</tspan><tspan id="r2-0" x="7" y="1.5">)"
       R"(<tspan x="7" y="1.5">C</tspan><tspan x="7" y="25.5">D</tspan></tspan></text>)"},
      {"glyph positions keep every attribute", kLines, "glyph-positions", {.text = "XY\nZW"}, kSpans,
       first_kept + "XY" + second_kept + "ZW</tspan></text>"},
      {"an empty slot list is skipped", R"([{"source_range":[0,2],"slot_ids":[]},{"source_range":[3,5],"slot_ids":["r2"]}])",
       "glyph-positions", {.text = "XY\nZW"}, kSpans, first_kept + "AB" + second_kept + "ZW</tspan></text>"},
      // The opening tag ends after its last attribute, whatever an attribute value holds.
      {"a \">\" inside an attribute value", kLines, "glyph-positions", {.text = "XY\nZW"},
       R"(<text><tspan id="r1-0" data-note="a>b" x="1">AB</tspan></text>)",
       R"(<text><tspan id="r1-0" data-note="a>b" x="1">XY</tspan></text>)"},
      // A pass's span nested in another's is written with the outer one.
      {"nested pass spans", kLines, "glyph-positions", {.text = "XY\nZW"},
       R"(<text><tspan id="r1-0">A<tspan id="r2-0">B</tspan></tspan></text>)",
       R"(<text><tspan id="r1-0">XY</tspan></text>)"},
      {"a self-closing span", kLines, "rich", {.text = "XY\nZW"}, R"(<text><tspan id="r1-0" x="1"/></text>)",
       refused("Unexpected source text span.")},
      {"a missing slot list", R"([{"source_range":[0,2]}])", "rich", {.text = "XY"}, kSpans,
       refused("Missing rich source slot mapping.")},
      {"lines that are no array", R"({"source_range":[0,2]})", "rich", {.text = "XY"}, kSpans,
       refused("Missing rich source runs.")},
      {"a range without its end", R"([{"source_range":[0],"slot_ids":["r1"]}])", "rich", {.text = "XY"}, kSpans,
       refused("Missing source character range.")},
      {"a fractional range", R"([{"source_range":[0,2.0],"slot_ids":["r1"]}])", "rich", {.text = "XY"}, kSpans,
       refused("Missing source character range.")},
      {"an unknown slot", R"([{"source_range":[0,2],"slot_ids":["r1","zz"]}])", "rich", {.text = "XY"}, kSpans,
       refused("Unknown rich source slot.")},
      {"a slot id that is a number", R"([{"source_range":[0,2],"slot_ids":[1]}])", "rich", {.text = "XY"}, kSpans,
       refused("Unknown rich source slot.")},
      {"a missing glyph", kLines, "rich", {.text = "X\xE6\xBC\xA2\nZW"}, kSpans,
       refused("Font Inter 18pt lacks a requested glyph in slot r1-0.")},
      // With runs the styled-run stage checks every glyph through its runs.
      {"no glyph check with runs", kLines, "glyph-positions", {.text = "X\xE6\xBC\xA2\nZW", .text_runs = {any_run}},
       kSpans, first_kept + "X\xE6\xBC\xA2" + second_kept + "ZW</tspan></text>"},
      // A text that is not valid UTF-8 gives its lines its characters, an ill-formed byte as U+FFFD.
      {"an ill-formed byte", kLines, "glyph-positions", {.text = "X\xFF\nZW", .text_runs = {any_run}}, kSpans,
       first_kept + "X\xEF\xBF\xBD" + second_kept + "ZW</tspan></text>"},
      {"the edit's face", kLines, "rich", {.text = "XY\nZW", .font_weight = 700}, kSpans,
       first_rich + "XY" + second_rich + "ZW</tspan></text>"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewritten(c, rich_page()), c.want) << c.name;

  // A page without slots knows no slot at all.
  EXPECT_EQ(rewritten(cases[0], Page{}), refused("Unknown rich source slot."));
}

}  // namespace rich_rewrite_test
}  // namespace
}  // namespace zorv::carousel_templates
