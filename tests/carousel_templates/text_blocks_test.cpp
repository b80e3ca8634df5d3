// Reading source text blocks: the editor's style of a block, its lines' styles, number lists.
#include "carousel_templates/text_blocks.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace zorv::carousel_templates {
namespace {

nlohmann::json block_json(const char* text) { return zorv::json::parse_value(text).value(); }

TEST(TextBlocks, SourceTextStyle) {
  struct Case {
    const char* name;
    const char* block;
    TextStyle want;
  };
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
  const Case cases[] = {
      {R"([{"resolved_style":{"color":"a"}},{"slot_ids":[]},{"resolved_style":{"color":"b"}}])",
       {R"({"color":"a"})", R"({"color":"b"})"}},
      // Any JSON type is a line style; lines that are not objects are skipped.
      {R"([{"resolved_style":"x"},7,null,{"resolved_style":null}])", {R"("x")", "null"}},
      {R"({"resolved_style":{}})", {}},
      {"[]", {}},
  };
  for (const Case& c : cases) {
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

}  // namespace
}  // namespace zorv::carousel_templates
