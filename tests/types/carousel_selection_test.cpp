// The carousel selection records: each record's object and array forms from text and from a
// parsed value, defaults and omissions on output, null only where a field is optional, integer
// ranges, the refusals with their exact texts, and the value and pretty writers.
#include "types/carousel_selection.hpp"

#include <cmath>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "json/json.hpp"
#include "support/record_round_trip.hpp"

namespace zorv::types {
namespace {

using zorv::testing::expect_round_trips;
using zorv::testing::RecordCase;
using zorv::testing::round_trip;

// What a selection with just its two required strings writes. Unset maps and lists appear as {}
// and [] and slice_index as 0, so every key is present; the object and array inputs that use this
// constant must both arrive here.
constexpr const char* kEmptySelection =
    R"({"pack_id":"p","page_id":"g","replacements":{},"slice_index":0,"image_replacements":{},)"
    R"("layer_edits":{},"block_edits":{},"added_layers":[],"groups":[],"layer_copies":[],)"
    R"("image_crops":{}})";

TEST(CarouselSelection, SelectionForms) {
  // Each case pairs an input with its expected compact output, or with "error: " and the message.
  // In array form values fill the fields in declaration order, and a short array is accepted once
  // the required fields are covered: ["p","g"] leaves nine fields at their defaults, while ["p"]
  // fails at length 1. For slice_index, -1 is an integer out of range and so an invalid value; 1.0
  // is an invalid type even though it has no fraction.
  const RecordCase cases[] = {
      {R"({"pack_id":"p","page_id":"g"})", kEmptySelection},
      {R"(["p","g"])", kEmptySelection},
      {R"({"page_id":"g","pack_id":"p","slice_index":2})",
       R"({"pack_id":"p","page_id":"g","replacements":{},"slice_index":2,"image_replacements":{},)"
       R"("layer_edits":{},"block_edits":{},"added_layers":[],"groups":[],"layer_copies":[],)"
       R"("image_crops":{}})"},
      {"{}", "error: missing field `pack_id`"},
      {R"({"pack_id":"p"})", "error: missing field `page_id`"},
      {"[]", "error: invalid length 0, expected struct Selection with 11 elements"},
      {R"(["p"])", "error: invalid length 1, expected struct Selection with 11 elements"},
      {R"("p")", "error: invalid type: string \"p\", expected struct Selection"},
      {"null", "error: invalid type: null, expected struct Selection"},
      {R"({"pack_id":"p","page_id":"g","notes":1})",
       "error: unknown field `notes`, expected one of `pack_id`, `page_id`, `replacements`, "
       "`slice_index`, `image_replacements`, `layer_edits`, `block_edits`, `added_layers`, "
       "`groups`, `layer_copies`, `image_crops`"},
      {R"({"pack_id":"p","page_id":"g","replacements":null})",
       "error: invalid type: null, expected a map"},
      {R"({"pack_id":"p","page_id":null})", "error: invalid type: null, expected a string"},
      {R"({"pack_id":"p","page_id":"g","slice_index":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"pack_id":"p","page_id":"g","slice_index":1.0})",
       "error: invalid type: floating point `1.0`, expected u64"},
      // An unknown key inside a member fails the whole selection.
      {R"({"pack_id":"p","page_id":"g","layer_edits":{"l":{"Opacity":1}}})",
       "error: unknown field `Opacity`, expected one of `dx`, `dy`, `scale_x`, `scale_y`, "
       "`rotation`, `opacity`, `hidden`, `z_index`"},
      {R"({"pack_id":"p","page_id":"g","groups":[{"id":"g","name":"n","layer_ids":[],"color":1}]})",
       "error: unknown field `color`, expected one of `id`, `name`, `layer_ids`"},
  };
  expect_round_trips<Selection>(cases);
}

TEST(CarouselSelection, RepeatedKeys) {
  // A record key given twice is refused; a map key given twice keeps its last value.
  EXPECT_EQ(round_trip<Selection>(R"({"pack_id":"p","pack_id":"q","page_id":"g"})"),
            "error: duplicate field `pack_id`");
  // Key a arrives twice, first with x and then with y. The second must win without disturbing b,
  // and the duplicate check for record keys must not reach into the map's own keys.
  auto sel = json::from_text<Selection>(
      R"({"pack_id":"p","page_id":"g","replacements":{"a":"x","b":"z","a":"y"}})");
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->replacements, (std::map<std::string, std::string>{{"a", "y"}, {"b", "z"}}));
  // The first color is null, which leaves the optional empty. The second must still be refused, so
  // the reader has to track which keys it has met and cannot go by whether the field is filled.
  auto edit = json::from_text<BlockEdit>(R"({"color":null,"text":"t","color":"#ffffff"})");
  ASSERT_FALSE(edit.has_value());
  // message() adds the position to the bare text. Column 32 is the closing quote of the second
  // color key, so the error points at the key and not at its value.
  EXPECT_EQ(edit.error().message(), "duplicate field `color` at line 1 column 32");
}

TEST(CarouselSelection, SurplusElements) {
  // From text the surplus element is trailing text; from a value it is a length error.
  const std::string twelve = R"(["p","g",{},0,{},{},{},[],[],[],{},1])";
  auto from_text = json::from_text<Selection>(twelve);
  ASSERT_FALSE(from_text.has_value());
  EXPECT_EQ(from_text.error().text, "trailing characters");
  auto from_value = json::from_value<Selection>(nlohmann::json::parse(twelve));
  ASSERT_FALSE(from_value.has_value());
  EXPECT_EQ(from_value.error().text, "invalid length 12, expected fewer elements in array");
  EXPECT_TRUE(json::from_text<Selection>(R"(["p","g",{},0,{},{},{},[],[],[],{}])").has_value());

  struct Case {
    const char* text;
    const char* value_error;
  };
  // LayerEdit has eight fields and gets nine values; LayerCopy has two and gets three. The record
  // type is a template argument and differs per case, so the checks below pick each case by index
  // instead of looping.
  const Case cases[] = {
      {"[0,0,1,1,0,1,false,null,9]", "invalid length 9, expected fewer elements in array"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
  };
  EXPECT_EQ(json::from_text<LayerEdit>(cases[0].text).error().text, "trailing characters");
  EXPECT_EQ(json::from_value<LayerEdit>(nlohmann::json::parse(cases[0].text)).error().text,
            cases[0].value_error);
  EXPECT_EQ(json::from_text<LayerCopy>(cases[1].text).error().text, "trailing characters");
  EXPECT_EQ(json::from_value<LayerCopy>(nlohmann::json::parse(cases[1].text)).error().text,
            cases[1].value_error);
}

TEST(CarouselSelection, LayerEditForms) {
  // The defaults of an edit: scales and opacity are 1, offsets and rotation 0. An unset z_index is
  // written as null here, whereas the optional fields of a BlockEdit are left out.
  constexpr const char* kIdentity =
      R"({"dx":0.0,"dy":0.0,"scale_x":1.0,"scale_y":1.0,"rotation":0.0,"opacity":1.0,)"
      R"("hidden":false,"z_index":null})";
  // No field is required, so both {} and [] are complete edits. Null is accepted for z_index,
  // which is optional, and refused for dx and hidden. The z_index limit is that of a signed 32-bit
  // integer: 2147483648 is one above its maximum. A rotation of 720 is kept as it is and not
  // reduced to one turn.
  const RecordCase cases[] = {
      {"{}", kIdentity},
      {"[]", kIdentity},
      {R"({"z_index":null})", kIdentity},
      {"[5,10]",
       R"({"dx":5.0,"dy":10.0,"scale_x":1.0,"scale_y":1.0,"rotation":0.0,"opacity":1.0,)"
       R"("hidden":false,"z_index":null})"},
      {R"({"z_index":-3,"hidden":true,"rotation":720,"opacity":0.5})",
       R"({"dx":0.0,"dy":0.0,"scale_x":1.0,"scale_y":1.0,"rotation":720.0,"opacity":0.5,)"
       R"("hidden":true,"z_index":-3})"},
      // Beyond the f32 range: read as infinity (refused later, where the edit is applied),
      // written as null.
      {R"({"dx":1e39})",
       R"({"dx":null,"dy":0.0,"scale_x":1.0,"scale_y":1.0,"rotation":0.0,"opacity":1.0,)"
       R"("hidden":false,"z_index":null})"},
      {R"({"z_index":2.5})", "error: invalid type: floating point `2.5`, expected i32"},
      {R"({"z_index":2147483648})", "error: invalid value: integer `2147483648`, expected i32"},
      {R"({"hidden":1})", "error: invalid type: integer `1`, expected a boolean"},
      {R"({"hidden":null})", "error: invalid type: null, expected a boolean"},
      {R"({"dx":null})", "error: invalid type: null, expected f32"},
      {R"({"Opacity":1})",
       "error: unknown field `Opacity`, expected one of `dx`, `dy`, `scale_x`, `scale_y`, "
       "`rotation`, `opacity`, `hidden`, `z_index`"},
      {"true", "error: invalid type: boolean `true`, expected struct LayerEdit"},
  };
  expect_round_trips<LayerEdit>(cases);
  // The written text cannot tell the two infinities apart, because each becomes null, so the signs
  // are checked on the struct itself. 1e39 lies above the largest 32-bit float, about 3.4e38.
  auto inf = json::from_text<LayerEdit>(R"({"dx":1e39,"dy":-1e39})");
  ASSERT_TRUE(inf.has_value());
  EXPECT_TRUE(std::isinf(inf->dx) && inf->dx > 0);
  EXPECT_TRUE(std::isinf(inf->dy) && inf->dy < 0);
}

TEST(CarouselSelection, BlockEditForms) {
  // Only text is required, and the other fields are left out of the output while unset. text_runs
  // is a list and not an optional: an empty one is omitted on writing, but null is refused on
  // reading, unlike null for color. The weight is an unsigned 16-bit integer with maximum 65535,
  // so 70000 is an invalid value while 400.5 is an invalid type.
  const RecordCase cases[] = {
      {R"({"text":"t"})", R"({"text":"t"})"},
      {R"({"text":"t","text_runs":[]})", R"({"text":"t"})"},
      {R"(["t"])", R"({"text":"t"})"},
      {R"({"curve":-180,"alignment":"center","line_height":1.2,"letter_spacing":-2,)"
       R"("font_size":12,"font_style":"italic","font_weight":700,"font_family":"Inter",)"
       R"("color":"#00FF00","text_runs":[{"end":2,"start":0}],"text":"a\nb"})",
       R"({"text":"a\nb","text_runs":[{"start":0,"end":2}],"color":"#00FF00",)"
       R"("font_family":"Inter","font_weight":700,"font_style":"italic","font_size":12.0,)"
       R"("letter_spacing":-2.0,"line_height":1.2,"alignment":"center","curve":-180.0})"},
      {R"({"text":"t","color":null,"font_size":null})", R"({"text":"t"})"},
      {"[]", "error: invalid length 0, expected struct BlockEdit with 11 elements"},
      {"{}", "error: missing field `text`"},
      {R"({"text":"t","text_runs":null})", "error: invalid type: null, expected a sequence"},
      {R"({"text":null})", "error: invalid type: null, expected a string"},
      {R"({"text":"t","font_weight":70000})",
       "error: invalid value: integer `70000`, expected u16"},
      {R"({"text":"t","font_weight":400.5})",
       "error: invalid type: floating point `400.5`, expected u16"},
      {R"({"text":"t","colour":"#000000"})",
       "error: unknown field `colour`, expected one of `text`, `text_runs`, `color`, "
       "`font_family`, `font_weight`, `font_style`, `font_size`, `letter_spacing`, "
       "`line_height`, `alignment`, `curve`"},
      {"7", "error: invalid type: integer `7`, expected struct BlockEdit"},
  };
  expect_round_trips<BlockEdit>(cases);
}

TEST(CarouselSelection, TextRunForms) {
  // start and end have no defaults, so an array needs at least two values. In an array, null keeps
  // the place of an optional field: in [1,3,"#000000",null,400] it stands for font_family, which
  // lets 400 reach font_weight, and the output then leaves font_family out.
  const RecordCase cases[] = {
      {R"({"end":2,"start":0,"font_size":0.78})", R"({"start":0,"end":2,"font_size":0.78})"},
      {"[1,3]", R"({"start":1,"end":3})"},
      {R"([1,3,"#000000",null,400])",
       R"({"start":1,"end":3,"color":"#000000","font_weight":400})"},
      {"[0]", "error: invalid length 1, expected struct TextRun with 8 elements"},
      {"[]", "error: invalid length 0, expected struct TextRun with 8 elements"},
      {R"({"start":0})", "error: missing field `end`"},
      {R"({"end":0})", "error: missing field `start`"},
      {R"({"start":-1,"end":2})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"start":0,"end":null})", "error: invalid type: null, expected u64"},
      {R"({"start":0,"end":1,"bold":true})",
       "error: unknown field `bold`, expected one of `start`, `end`, `color`, `font_family`, "
       "`font_weight`, `font_style`, `font_size`, `letter_spacing`"},
  };
  expect_round_trips<TextRun>(cases);
}

TEST(CarouselSelection, AddedLayerForms) {
  // An added layer with only its three required fields. Eight optional fields are written as null,
  // while text_runs, letter_spacing, line_height and curve are left out; together these make the
  // fifteen fields named in the length error.
  constexpr const char* kBare =
      R"({"id":"user-a","kind":"text","bounds":[0.0,0.0,10.0,20.5],"text":null,)"
      R"("asset_filename":null,"font_family":null,"font_size":null,"font_weight":null,)"
      R"("font_style":null,"color":null,"alignment":null})";
  // bounds is a fixed array of four numbers, so its length is checked apart from the record's own.
  // Three values give a length error that names the 4; five give trailing characters, because the
  // text reader finds more where the bracket should close. When several required fields are
  // missing, as in {}, the first in declaration order is reported.
  const RecordCase cases[] = {
      {R"({"id":"user-a","kind":"text","bounds":[0,0,10,20.5]})", kBare},
      {R"(["user-a","text",[0,0,10,20.5]])", kBare},
      {R"({"bounds":[0,0,10,20.5],"kind":"text","id":"user-a","text_runs":[],"curve":null})",
       kBare},
      // The metrics come last and only when set; text_runs only when it holds a run.
      {R"({"curve":12,"line_height":1.5,"letter_spacing":0.1,"alignment":"right",)"
       R"("color":"#123456","font_style":"normal","font_weight":400,"font_size":32,)"
       R"("font_family":"Inter","asset_filename":"a.png","text_runs":[{"start":0,"end":1}],)"
       R"("text":"hi","bounds":[1,2,3,4],"kind":"image","id":"user-b"})",
       R"({"id":"user-b","kind":"image","bounds":[1.0,2.0,3.0,4.0],"text":"hi",)"
       R"("text_runs":[{"start":0,"end":1}],"asset_filename":"a.png","font_family":"Inter",)"
       R"("font_size":32.0,"font_weight":400,"font_style":"normal","color":"#123456",)"
       R"("alignment":"right","letter_spacing":0.1,"line_height":1.5,"curve":12.0})"},
      {"{}", "error: missing field `id`"},
      {R"({"id":"user-a","bounds":[0,0,1,1]})", "error: missing field `kind`"},
      {R"({"id":"user-a","kind":"text"})", "error: missing field `bounds`"},
      {R"(["user-a","text"])",
       "error: invalid length 2, expected struct AddedLayer with 15 elements"},
      {R"({"id":"user-a","kind":"text","bounds":[0,0,10]})",
       "error: invalid length 3, expected an array of length 4"},
      {R"({"id":"user-a","kind":"text","bounds":[0,0,10,10,10]})", "error: trailing characters"},
      {R"({"id":"user-a","kind":"text","bounds":null})",
       "error: invalid type: null, expected an array of length 4"},
      {R"({"id":"user-a","kind":"text","bounds":[0,0,"1",1]})",
       "error: invalid type: string \"1\", expected f32"},
      {R"({"id":"user-a","kind":"text","bounds":[0,0,1,1],"name":"x"})",
       "error: unknown field `name`, expected one of `id`, `kind`, `bounds`, `text`, "
       "`text_runs`, `asset_filename`, `font_family`, `font_size`, `font_weight`, "
       "`font_style`, `color`, `alignment`, `letter_spacing`, `line_height`, `curve`"},
      {R"({"id":"user-a","kind":"text","bounds":[0,0,1,1],"font_weight":-1})",
       "error: invalid value: integer `-1`, expected u16"},
  };
  expect_round_trips<AddedLayer>(cases);
  // A parsed value has no text left over, so here the fifth element is reported as a wrong length.
  // The table above holds the text reader's message, hence this separate check.
  auto five = json::from_value<AddedLayer>(
      nlohmann::json::parse(R"({"id":"user-a","kind":"text","bounds":[0,0,10,10,10]})"));
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().text, "invalid length 5, expected fewer elements in array");
}

TEST(CarouselSelection, CopyGroupAndCropForms) {
  // Both ids are required, in either form. With just two fields to offer, the unknown-key message
  // joins them with "or" instead of listing them after "one of".
  const RecordCase copies[] = {
      {R"({"source_layer_id":"l1","id":"user-copy-a"})",
       R"({"id":"user-copy-a","source_layer_id":"l1"})"},
      {R"(["user-copy-a","l1"])", R"({"id":"user-copy-a","source_layer_id":"l1"})"},
      {R"({"id":"user-copy-a"})", "error: missing field `source_layer_id`"},
      {R"(["user-copy-a"])", "error: invalid length 1, expected struct LayerCopy with 2 elements"},
      {R"({"id":"c","source_layer_id":"l","x":1})",
       "error: unknown field `x`, expected `id` or `source_layer_id`"},
  };
  expect_round_trips<LayerCopy>(copies);
  const RecordCase groups[] = {
      {R"(["g","Name",["a","b"]])", R"({"id":"g","name":"Name","layer_ids":["a","b"]})"},
      {R"({"layer_ids":[],"name":"","id":"g"})", R"({"id":"g","name":"","layer_ids":[]})"},
      {R"({"id":"g","layer_ids":["a","b"]})", "error: missing field `name`"},
      {R"(["g","Name"])", "error: invalid length 2, expected struct LayerGroup with 3 elements"},
      {R"({"id":"g","name":"n","layer_ids":null})",
       "error: invalid type: null, expected a sequence"},
  };
  expect_round_trips<LayerGroup>(groups);
  // Unlike LayerEdit, a crop has no defaults: all four numbers must be given, so three array
  // values or a missing height fail. Whole numbers are read as floats and written with a decimal
  // part, 1 as 1.0.
  const RecordCase crops[] = {
      {R"({"height":1,"width":0.5,"y":0,"x":0.5})",
       R"({"x":0.5,"y":0.0,"width":0.5,"height":1.0})"},
      {"[0,0,1,1]", R"({"x":0.0,"y":0.0,"width":1.0,"height":1.0})"},
      {"{}", "error: missing field `x`"},
      {R"({"x":0,"y":0,"width":1})", "error: missing field `height`"},
      {"[0.1,0.1,0.5]", "error: invalid length 3, expected struct ImageCrop with 4 elements"},
      {R"({"x":0,"y":0,"width":1,"height":null})", "error: invalid type: null, expected f32"},
  };
  expect_round_trips<ImageCrop>(crops);
}

TEST(CarouselSelection, RunsCountCharactersOutsideTheBmp) {
  // The text survives both readers byte for byte, escaped surrogate pairs included, and a run
  // over the first character ends at 1: positions count scalar values, not bytes or UTF-16.
  const std::string text = R"({"text":"\ud83d\ude00b\u00e9","text_runs":[{"start":0,"end":1}]})";
  // The escape pair d83d de00 joins into the single scalar U+1F600, four bytes in UTF-8. With b
  // and the two-byte last letter the text is 7 bytes, or 4 units in UTF-16, but 3 scalar values,
  // so the three ways of counting give different answers.
  auto edit = json::from_text<BlockEdit>(text);
  ASSERT_TRUE(edit.has_value());
  // The literal is split before b because b is a hex digit and would otherwise be read as part of
  // the escape before it. The writer check below also shows that these characters go out as raw
  // UTF-8, not as escapes.
  EXPECT_EQ(edit->text, "\xF0\x9F\x98\x80" "b\xC3\xA9");
  EXPECT_EQ(text::char_count(edit->text), 3u);
  EXPECT_EQ(json::to_compact(*edit),
            "{\"text\":\"\xF0\x9F\x98\x80" "b\xC3\xA9\",\"text_runs\":[{\"start\":0,\"end\":1}]}");
  auto again = json::from_value<BlockEdit>(json::to_value(*edit));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *edit);
}

// One selection with something in every map and list, given with its keys out of order.
constexpr const char* kFullSelection = R"({
  "image_crops": {"user-b": [0, 0, 0.5, 1]},
  "layer_copies": [["user-copy-1", "l1"]],
  "groups": [{"name": "Pair", "id": "g1", "layer_ids": ["l1", "l2"]}],
  "added_layers": [{"id": "user-b", "kind": "image", "bounds": [0, 0, 10, 10],
                    "asset_filename": "a.png"}],
  "block_edits": {"b": {"text": "B"}, "a": {"text": "A", "font_size": 0.78}},
  "layer_edits": {"l2": {"z_index": 1}},
  "image_replacements": {"img": "x.png"},
  "slice_index": 1,
  "replacements": {"s2": "two", "s1": "one"},
  "page_id": "page-1",
  "pack_id": "pack"
})";

TEST(CarouselSelection, WritersKeepTheirKeyOrders) {
  // The input lists its keys in reverse declaration order and gives some records as arrays.
  // Neither may show in the output: the order comes from the struct and the sorted maps, and each
  // record is written as an object.
  auto sel = json::from_text<Selection>(kFullSelection);
  ASSERT_TRUE(sel.has_value()) << sel.error().message();
  // Compact and pretty text: declaration order, map entries by key, omissions per record.
  EXPECT_EQ(json::to_compact(*sel),
            R"({"pack_id":"pack","page_id":"page-1","replacements":{"s1":"one","s2":"two"},)"
            R"("slice_index":1,"image_replacements":{"img":"x.png"},"layer_edits":{"l2":{"dx":0.0,)"
            R"("dy":0.0,"scale_x":1.0,"scale_y":1.0,"rotation":0.0,"opacity":1.0,"hidden":false,)"
            R"("z_index":1}},"block_edits":{"a":{"text":"A","font_size":0.78},"b":{"text":"B"}},)"
            R"("added_layers":[{"id":"user-b","kind":"image","bounds":[0.0,0.0,10.0,10.0],)"
            R"("text":null,"asset_filename":"a.png","font_family":null,"font_size":null,)"
            R"("font_weight":null,"font_style":null,"color":null,"alignment":null}],)"
            R"("groups":[{"id":"g1","name":"Pair","layer_ids":["l1","l2"]}],)"
            R"("layer_copies":[{"id":"user-copy-1","source_layer_id":"l1"}],)"
            R"("image_crops":{"user-b":{"x":0.0,"y":0.0,"width":0.5,"height":1.0}}})");
  // The two ends pin the two-space indentation and the lack of a final newline. The middle is
  // covered by compact_of_pretty, whose result must equal the compact text.
  const std::string pretty = json::to_pretty(*sel);
  EXPECT_TRUE(pretty.starts_with("{\n  \"pack_id\": \"pack\",\n  \"page_id\": \"page-1\",\n"
                                 "  \"replacements\": {\n    \"s1\": \"one\",\n"))
      << pretty;
  EXPECT_TRUE(pretty.ends_with("  \"image_crops\": {\n    \"user-b\": {\n      \"x\": 0.0,\n"
                               "      \"y\": 0.0,\n      \"width\": 0.5,\n      \"height\": 1.0\n"
                               "    }\n  }\n}"))
      << pretty;
  EXPECT_EQ(json::compact_of_pretty(pretty), json::to_compact(*sel));
  // The value: every object's keys ascending, floats widened from 32 bits.
  const nlohmann::json v = json::to_value(*sel);
  // The 32-bit float closest to 0.78 becomes 0.7799999713897705 as a double, while the compact
  // text above prints the same field as 0.78. The rules on omission and null are unchanged: block
  // a has no color key, the added layer has a null one.
  EXPECT_EQ(v.dump(),
            R"({"added_layers":[{"alignment":null,"asset_filename":"a.png","bounds":[0.0,0.0,10.0,)"
            R"(10.0],"color":null,"font_family":null,"font_size":null,"font_style":null,)"
            R"("font_weight":null,"id":"user-b","kind":"image","text":null}],"block_edits":)"
            R"({"a":{"font_size":0.7799999713897705,"text":"A"},"b":{"text":"B"}},"groups":)"
            R"([{"id":"g1","layer_ids":["l1","l2"],"name":"Pair"}],"image_crops":{"user-b":)"
            R"({"height":1.0,"width":0.5,"x":0.0,"y":0.0}},"image_replacements":{"img":"x.png"},)"
            R"("layer_copies":[{"id":"user-copy-1","source_layer_id":"l1"}],"layer_edits":{"l2":)"
            R"({"dx":0.0,"dy":0.0,"hidden":false,"opacity":1.0,"rotation":0.0,"scale_x":1.0,)"
            R"("scale_y":1.0,"z_index":1}},"pack_id":"pack","page_id":"page-1","replacements":)"
            R"({"s1":"one","s2":"two"},"slice_index":1})");
  // The value reads back as the same selection.
  auto back = json::from_value<Selection>(v);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Equality is exact even for the font size, since narrowing the widened double gives back the
  // same 32-bit float.
  EXPECT_EQ(*back, *sel);
}

TEST(CarouselSelection, TextStyleValue) {
  // mixed is written even when false; the unset optional fields are left out, so the default style
  // has one key.
  EXPECT_EQ(json::to_value(TextStyle{}).dump(), R"({"mixed":false})");
  TextStyle style;
  style.color = "#112233";
  style.font_family = "Inter";
  style.font_weight = 600;
  style.font_style = "normal";
  style.font_size = 0.1F;
  style.mixed = true;
  EXPECT_EQ(json::to_value(style).dump(),
            R"({"color":"#112233","font_family":"Inter","font_size":0.10000000149011612,)"
            R"("font_style":"normal","font_weight":600,"mixed":true})");
}

}  // namespace
}  // namespace zorv::types
