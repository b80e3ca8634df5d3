// Reading source text blocks: the editor's style of a block, its lines' styles, number lists, its
// text after slot replacements, the style runs of an edit and the edits a render applies.
#include "carousel_templates/text_blocks.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "block_fixtures.hpp"
#include "json/json.hpp"

namespace zorv::carousel_templates {
namespace {

// Parses small JSON blocks and checks how a block's style, text, slot replacements and edits are
// read from them. Each test walks a table of cases and labels a failure with the case's name or
// input. Many rows hold values of the wrong type or bad ranges, which must read as absent or be
// skipped without spoiling the rest. Markup is not written out as text: source_range_markup has to
// equal range_markup called with runs given by hand. The helper takes the parsed value unchecked,
// so it is only for literals that are valid JSON.
nlohmann::json block_json(const char* text) { return zorv::json::parse_value(text).value(); }

TEST(TextBlocks, SourceTextStyle) {
  struct Case {
    const char* name;
    const char* block;
    TextStyle want;
  };
  // A designated initializer leaves the other fields at their defaults, so each row also checks
  // that nothing else was read. The row with 12 and 12.0 needs a comparison stricter than
  // nlohmann's ==, which holds an integer and a float of the same value equal. Weight 65936 is
  // 65536 + 400, so its low 16 bits are 400.
  const Case cases[] = {
      {"block style, lines agree",
       R"({"resolved_style":{"color":"#fff","font_family":"Inter","font_weight":700,
           "font_style":"italic","font_size_pt":24.5},
           "lines":[{"resolved_style":{"color":"#fff","font_family":"Inter","font_weight":700,
           "font_style":"italic","font_size_pt":24.5}}]})",
       {.color = "#fff", .font_family = "Inter", .font_weight = 700, .font_style = "italic",
        .font_size = 24.5F}},
      {"first line with a style, a later size differs",
       R"({"lines":[{"slot_ids":["a"]},{"resolved_style":{"font_size_pt":12}},
           {"resolved_style":{"font_size_pt":14}}]})",
       {.font_size = 12.0F, .mixed = true}},
      {"12 and 12.0 differ",
       R"({"lines":[{"resolved_style":{"font_size_pt":12}},{"resolved_style":{"font_size_pt":12.0}}]})",
       {.font_size = 12.0F, .mixed = true}},
      {"block style not an object falls back to the lines",
       R"({"resolved_style":"bold","lines":[{"resolved_style":{"color":"red"}}]})",
       {.color = "red"}},
      {"weight 400.0 does not count", R"({"resolved_style":{"font_weight":400.0}})", {}},
      {"weight as text does not count", R"({"resolved_style":{"font_weight":"400"}})", {}},
      {"negative weight does not count", R"({"resolved_style":{"font_weight":-400}})", {}},
      {"weight keeps its low 16 bits", R"({"resolved_style":{"font_weight":65936}})",
       {.font_weight = 400}},
      {"wrong types read as absent",
       R"({"resolved_style":{"color":1,"font_family":["x"],"font_style":true,"font_size_pt":"9"}})",
       {}},
      {"size narrowed to single precision", R"({"resolved_style":{"font_size_pt":0.1}})",
       {.font_size = 0.1F}},
      // An absent key equals a null one, nothing else.
      {"null equals absent",
       R"({"resolved_style":{"color":"#000"},"lines":[{"resolved_style":{"color":"#000","font_family":null}}]})",
       {.color = "#000"}},
      {"a line style that is no object differs from one with keys",
       R"({"resolved_style":{"color":"#000"},"lines":[{"resolved_style":5}]})",
       {.color = "#000", .mixed = true}},
      {"keys outside the five never make it mixed",
       R"({"resolved_style":{"color":"#000"},"lines":[{"resolved_style":{"color":"#000","tracking":3}}]})",
       {.color = "#000"}},
      {"no style anywhere", R"({"lines":[{},{"slot_ids":[]}]})", {}},
      {"not an object", R"([1,2])", {}},
  };
  for (const Case& c : cases) {
    // Both styles are compared as compact JSON, so a failure prints them readably.
    EXPECT_EQ(zorv::json::to_compact(source_text_style(block_json(c.block))),
              zorv::json::to_compact(c.want))
        << c.name;
  }
}

TEST(TextBlocks, LineResolvedStyles) {
  struct Case {
    const char* lines;
    std::vector<std::string> want;  // compact text of each style
  };
  // A missing resolved_style gives no entry, while one that is null gives an entry of null. The
  // third input is an object holding a style, not an array of lines, so it yields nothing.
  const Case cases[] = {
      {R"([{"resolved_style":{"color":"a"}},{"slot_ids":[]},{"resolved_style":{"color":"b"}}])",
       {R"({"color":"a"})", R"({"color":"b"})"}},
      // Any JSON type is a line style; lines that are not objects are skipped.
      {R"([{"resolved_style":"x"},7,null,{"resolved_style":null}])", {R"("x")", "null"}},
      {R"({"resolved_style":{}})", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
    // The styles come back as pointers, so the JSON they point into needs a name and must outlive
    // the loop below.
    const nlohmann::json lines = block_json(c.lines);
    std::vector<std::string> got;
    for (const nlohmann::json* s : line_resolved_styles(lines)) got.push_back(zorv::json::dump_compact(*s));
    EXPECT_EQ(got, c.want) << c.lines;
  }
}

TEST(TextBlocks, JsonNumberList) {
  struct Case {
    const char* array;
    NumberPrecision precision;
    std::optional<std::vector<double>> want;
  };
  // One element that is not a number makes the whole list nullopt, even at the end, while an empty
  // array is a valid empty list. Single rounds through float, so 0.1 comes back as the double
  // nearest to 0.1F. The largest 64-bit unsigned integer has no exact double and becomes 2^64, as
  // the literal in the expected list does.
  const Case cases[] = {
      {"[1, -2, 3.5]", NumberPrecision::Single, std::vector<double>{1, -2, 3.5}},
      {"[0.1, 18446744073709551615]", NumberPrecision::Double,
       std::vector<double>{0.1, 18446744073709551615.0}},
      {"[0.1]", NumberPrecision::Single, std::vector<double>{static_cast<double>(0.1F)}},
      {"[1, \"2\"]", NumberPrecision::Double, std::nullopt},
      {"[1, 2, 3, null]", NumberPrecision::Single, std::nullopt},
      {"[]", NumberPrecision::Single, std::vector<double>{}},
      {"{\"a\": 1}", NumberPrecision::Double, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_number_list(block_json(c.array), c.precision), c.want) << c.array;
  }
}

// "Hello" and "World" on two lines, drawn by slots A and B; `lines` replaces the lines.
std::string two_words(const char* lines = nullptr) {
  // The raw string leaves \n as a JSON escape, which parsing turns into one character. The text is
  // then 11 characters long: Hello at 0 to 4, the break at 5, World at 6 to 10. Ranges exclude
  // their end, so [6,11] is the whole second word and 12 is already out of bounds.
  return std::string(R"({"source_text":"Hello\nWorld","lines":)") +
         (lines ? lines : R"([{"source_range":[0,5],"slot_ids":["A"]},{"source_range":[6,11],"slot_ids":["B"]}])") +
         "}";
}

TEST(TextBlocks, CurrentBlockText) {
  struct Case {
    const char* name;
    std::string block;
    std::map<std::string, std::string> replacements;
    std::string want;
  };
  // Overlap, traced: [3,11] starts later and goes first, leaving Helb, and [0,8] then reaches past
  // 3 and is dropped. With equal starts, A inserts at 6 first and the text grows to 12 characters.
  // B's end of 11 would still fit, so checking against the length alone would not stop it from
  // overwriting the inserted text. In the scalar value row é is two bytes in UTF-8, so byte offset
  // 2 would fall inside it. A missing source text counts as empty, which lets [0,0] insert.
  const Case cases[] = {
      {"no replacement", two_words(), {{"C", "x"}}, "Hello\nWorld"},
      {"the second word alone", two_words(), {{"B", "Ex"}}, "Hello\nEx"},
      {"the first word alone", two_words(), {{"A", "Bonjour"}}, "Bonjour\nWorld"},
      // The later range goes first, so the earlier one still finds its characters.
      {"both words", two_words(), {{"A", "Hi"}, {"B", "Friends"}}, "Hi\nFriends"},
      {"the first of two slot ids with replacements",
       two_words(R"([{"source_range":[0,5],"slot_ids":["B","A"]}])"), {{"A", "a"}, {"B", "b"}}, "b\nWorld"},
      {"a number among the slot ids is skipped",
       two_words(R"([{"source_range":[0,5],"slot_ids":[7,"B"]}])"), {{"B", "b"}}, "b\nWorld"},
      {"slot ids that are no array", two_words(R"([{"source_range":[0,5],"slot_ids":"A"}])"), {{"A", "a"}},
       "Hello\nWorld"},
      {"an end past the text", two_words(R"([{"source_range":[6,12],"slot_ids":["B"]}])"), {{"B", "b"}},
       "Hello\nWorld"},
      {"an inverted range", two_words(R"([{"source_range":[6,5],"slot_ids":["B"]}])"), {{"B", "b"}},
       "Hello\nWorld"},
      {"a fractional start", two_words(R"([{"source_range":[6.0,11],"slot_ids":["B"]}])"), {{"B", "b"}},
       "Hello\nWorld"},
      {"a negative start", two_words(R"([{"source_range":[-1,11],"slot_ids":["B"]}])"), {{"B", "b"}},
       "Hello\nWorld"},
      {"a range without its end", two_words(R"([{"source_range":[6],"slot_ids":["B"]}])"), {{"B", "b"}},
       "Hello\nWorld"},
      {"an empty range inserts", two_words(R"([{"source_range":[5,5],"slot_ids":["B"]}])"), {{"B", "!"}},
       "Hello!\nWorld"},
      // Overlapping ranges: the range applied first wins, the one reaching into its new text is skipped.
      {"overlapping ranges",
       two_words(R"([{"source_range":[0,8],"slot_ids":["A"]},{"source_range":[3,11],"slot_ids":["B"]}])"),
       {{"A", "a"}, {"B", "b"}}, "Helb"},
      {"equal starts keep line order",
       two_words(R"([{"source_range":[6,6],"slot_ids":["A"]},{"source_range":[6,11],"slot_ids":["B"]}])"),
       {{"A", "a"}, {"B", "b"}}, "Hello\naWorld"},
      {"characters are scalar values", R"({"source_text":"h\u00e9llo w","lines":[{"source_range":[2,5],"slot_ids":["A"]}]})",
       {{"A", "\xF0\x9F\x98\x80"}}, "h\xC3\xA9\xF0\x9F\x98\x80 w"},
      {"no source text", R"({"lines":[{"source_range":[0,0],"slot_ids":["A"]}]})", {{"A", "new"}}, "new"},
      {"lines that are no array", R"({"source_text":"x","lines":{"source_range":[0,1]}})", {{"A", "y"}}, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(current_block_text(block_json(c.block.c_str()), c.replacements), c.want) << c.name;
  }
}

TEST(TextBlocks, SlotReplacementTexts) {
  const std::map<std::string, std::string> replacements = {{"a", "one"}, {"b", "two"}};
  struct Case {
    const char* slot_ids;
    std::vector<std::string> want;
  };
  // Texts follow the order of the slot ids, not of the map, and a repeated id gives its text
  // again. This differs from current_block_text, which uses only the first id that has a
  // replacement.
  const Case cases[] = {
      {R"(["a", 7, "b"])", {"one", "two"}},
      {R"(["b", "x", "a", "b"])", {"two", "one", "two"}},
      {R"(["x", null])", {}},
      {R"("a")", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Each text is copied out at once; the map is declared outside the loop so that it outlives
    // the pointers.
    for (const std::string* t : slot_replacement_texts(block_json(c.slot_ids), replacements)) got.push_back(*t);
    EXPECT_EQ(got, c.want) << c.slot_ids;
  }
}

// source_range_markup against range_markup given the runs written out by hand.
TEST(TextBlocks, SourceRangeMarkupBuildsOneRunPerStyle) {
  using testing::inter_fonts;
  using testing::inter_pack_fonts;
  // Position 2 lies in neither range, which is what lets the cases check how a gap between lines
  // is styled.
  const nlohmann::json block = block_json(R"({"lines":[
      {"source_range":[0,2],"resolved_style":{"color":"#111111","font_family":"Inter 18pt","font_weight":400,
                                                 "font_style":"normal","font_size_pt":20}},
      {"source_range":[3,6],"resolved_style":{"color":"#222222","font_family":"Inter 18pt","font_weight":700,
                                                 "font_style":"normal","font_size_pt":20}}]})");
  const Pass pass = testing::inter_pass("p", 10);
  // Fills in every style field the two source lines share, so that a case states only color and
  // weight, plus size or spacing where an edit changes them.
  auto run = [](std::uint64_t start, std::uint64_t end, const char* color, std::uint16_t weight,
                std::optional<float> size = 20.0F, std::optional<float> spacing = std::nullopt) {
    return TextRun{.start = start, .end = end, .color = color, .font_family = "Inter 18pt", .font_weight = weight,
                   .font_style = "normal", .font_size = size, .letter_spacing = spacing};
  };
  struct Case {
    const char* name;
    BlockEdit edit;
    std::string text;
    std::uint64_t offset;
    std::vector<TextRun> want;
  };
  // Run positions count from the start of the block, so with offset 1 the text bc spans 1 to 3. In
  // the last case color and size come from the edit for all three characters. Character 0 keeps
  // weight 400 from the first line, character 1 gets 700 and spacing 3 from the edit's run, and
  // character 2 is the gap, with 700 from the second line. Characters 1 and 2 share a weight but
  // not a spacing, so they stay separate runs.
  const Case cases[] = {
      // The line break between the ranges and the character past the last one take the last
      // line's style; equal neighbours make one run.
      {"source styles", {}, "ab\ncde!", 0, {run(0, 2, "#111111", 400), run(2, 7, "#222222", 700)}},
      {"an offset into the text", {}, "bc", 1, {run(1, 2, "#111111", 400), run(2, 3, "#222222", 700)}},
      {"the edit's values, then a run's",
       {.text_runs = {TextRun{.start = 1, .end = 2, .font_weight = 700, .letter_spacing = 3.0F}},
        .color = "#333333", .font_size = 30.0F},
       "abc", 0,
       {run(0, 1, "#333333", 400, 30.0F), run(1, 2, "#333333", 700, 30.0F, 3.0F),
        run(2, 3, "#333333", 700, 30.0F)}},
  };
  for (const Case& c : cases) {
    auto got = source_range_markup(block, c.edit, c.text, c.offset, pass, inter_pack_fonts(), 2, inter_fonts());
    // range_markup sees only runs, so the edit's letter spacing has to be passed to it separately;
    // source_range_markup takes it from the edit.
    auto want = range_markup(c.text, c.offset, pass, c.want, 2, c.edit.letter_spacing.value_or(0), inter_pack_fonts(),
                             inter_fonts());
    // An assertion and not an expectation, because both results are dereferenced right after.
    ASSERT_TRUE(got && want) << c.name;
    EXPECT_EQ(got->markup, want->markup) << c.name;
    EXPECT_EQ(got->advance, want->advance) << c.name;
  }
  // Without lines no source style is there: the pass's face sets the text.
  auto bare = source_range_markup(block_json(R"({"lines":"none"})"), {}, "ab", 0, pass, inter_pack_fonts(), 1,
                                  inter_fonts());
  // A run with no style field set is the hand-written equal of a block without source styles.
  auto plain = range_markup("ab", 0, pass, std::vector<TextRun>{TextRun{.start = 0, .end = 2}}, 1, 0,
                            inter_pack_fonts(), inter_fonts());
  ASSERT_TRUE(bare && plain);
  EXPECT_EQ(bare->markup, plain->markup);
}

TEST(TextBlocks, EffectiveBlockEdits) {
  // Only the first block has source_clipped as a true boolean together with a text id. The others
  // miss one condition each: the flag is a string, the flag is absent, or the id is a number.
  const std::vector<nlohmann::json> blocks = {
      block_json(R"({"id":"clipped","source_clipped":true,"source_text":"Hello\nWorld",
                     "lines":[{"source_range":[6,11],"slot_ids":["B"]}]})"),
      block_json(R"({"id":"as-text","source_clipped":"true","source_text":"x"})"),
      block_json(R"({"id":"open","source_text":"y"})"),
      block_json(R"({"id":7,"source_clipped":true})"),
  };
  const std::map<std::string, std::string> replacements = {{"B", "Moon"}};
  // Differs from the block's current text and also has a color, so replacing or merging this edit
  // would show.
  const BlockEdit existing{.text = "mine", .color = "#000000"};
  struct Case {
    const char* name;
    std::map<std::string, BlockEdit> block_edits;
    std::vector<std::string> layer_edit_ids;
    std::map<std::string, BlockEdit> want;
  };
  // Expecting Moon and not World proves that slot replacements are applied before the text is
  // stored in the edit. The second row does have a layer edit, on the block that is not clipped,
  // and so adds nothing. In the last row the key 7 is text and must not match the numeric id.
  const Case cases[] = {
      {"a moved clipped block gets its current text", {}, {"clipped"},
       {{"clipped", BlockEdit{.text = "Hello\nMoon"}}}},
      {"no layer edit", {}, {"open"}, {}},
      {"an existing edit stays", {{"clipped", existing}}, {"clipped"}, {{"clipped", existing}}},
      {"source_clipped as a string", {}, {"as-text", "open", "7"}, {}},
  };
  for (const Case& c : cases) {
    std::map<std::string, LayerEdit> layer_edits;
    for (const std::string& id : c.layer_edit_ids) layer_edits[id] = LayerEdit{.dx = 5};
    // Whole maps are compared, so an edit added for a block that should have none fails too.
    EXPECT_EQ(effective_block_edits(blocks, c.block_edits, layer_edits, replacements), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zorv::carousel_templates
