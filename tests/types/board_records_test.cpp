// The board item and the board document: reading, writing, the normal form that fingerprints
// rest on, a rich board that survives a read and a pretty write unchanged, and hostile input.

#include "types/board_records.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_cases.hpp"
#include "support/rich_board.hpp"

namespace zorv::types {
namespace {

using Json = nlohmann::json;
using zorv::test::BoardCase;
using zorv::test::expect_board_cases;
using zorv::test::value_error;

// The keys every item is written with, after `id` and `kind`.
#define ITEM_TAIL R"("status":null,"color":null,"group_id":null,"notes":[])"

// `id`, `kind`, the four floats and `z` are required. Absent optional fields split into two groups
// on writing: `src`, `text`, `status`, `color` and `group_id` appear as null, and `notes` as `[]`,
// but `agentActivity`, `node`, `version_group_id`, `version_no`, `client_pick` and `presentation`
// are left out. Moving a field from one group to the other changes the output of existing items.
TEST(BoardItem, ReadingAndWriting) {
  // The float fields accept integers, so 180 is written as `180.0`, but `z` refuses `2.0` and
  // `2e0`. Its limit shows at 2147483648, one above the i32 maximum. Coordinates must fit a finite
  // float, so 1e39 and -3.5e38 are refused here, beyond about 3.4e38 in size. An absent `notes`
  // gives an empty list, yet a null one is an error. Arrays may end after the ninth element, `z`.
  const BoardCase cases[] = {
      {R"({"z":0,"h":100,"w":180,"y":0,"x":0,"kind":"photo","id":"a"})",
       R"({"id":"a","kind":"photo","src":null,"text":null,"x":0.0,"y":0.0,"w":180.0,"h":100.0,"z":0,)" ITEM_TAIL "}"},
      {R"({"id":"a","kind":"photo","src":"a.png","text":"","x":0.1,"y":-2.5,"w":1e3,"h":12,"z":-3,"status":"pick","color":"blue","group_id":"g","notes":[{"id":"n","text":"t","created_at":"c"}],"agentActivity":{"agentName":"A"},"node":{"nodeKind":"input"},"version_group_id":"v","version_no":3,"client_pick":false,"presentation":{"role":"image"}})",
       R"({"id":"a","kind":"photo","src":"a.png","text":"","x":0.1,"y":-2.5,"w":1000.0,"h":12.0,"z":-3,"status":"pick","color":"blue","group_id":"g","notes":[{"id":"n","text":"t","created_at":"c"}],"agentActivity":{"agentName":"A"},"node":{"nodeKind":"input"},"version_group_id":"v","version_no":3,"client_pick":false,"presentation":{"role":"image"}})"},
      // Nulls of the keys left out when absent read as absent and are not written.
      {R"({"id":"a","kind":"k","x":1,"y":2,"w":3,"h":4,"z":5,"agentActivity":null,"node":null,"version_group_id":null,"version_no":null,"client_pick":null,"presentation":null,"Kind":"x","group-id":"g","agentactivity":{}})",
       R"({"id":"a","kind":"k","src":null,"text":null,"x":1.0,"y":2.0,"w":3.0,"h":4.0,"z":5,)" ITEM_TAIL "}"},
      {R"({"id":"a","x":0,"y":0,"w":1,"h":1,"z":0})", "error: missing field `kind` at line 1 column 40"},
      {R"({"id":"a","Kind":"k","x":0,"y":0,"w":1,"h":1,"z":0})",
       "error: missing field `kind` at line 1 column 51"},
      {R"({"id":"a","kind":"k","x":0,"y":0,"w":1,"h":1})", "error: missing field `z` at line 1 column 45"},
      {R"({"kind":"k","z":0})", "error: missing field `id` at line 1 column 18"},
      {R"({"id":"a","kind":"k","x":0,"y":0,"w":1,"h":1,"z":2.0})",
       "error: invalid type: floating point `2.0`, expected i32 at line 1 column 52"},
      {R"({"id":"a","kind":"k","x":0,"y":0,"w":1,"h":1,"z":2e0})",
       "error: invalid type: floating point `2.0`, expected i32 at line 1 column 52"},
      {R"({"id":"a","kind":"k","x":0,"y":0,"w":1,"h":1,"z":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32 at line 1 column 59"},
      {R"({"id":"a","kind":"k","x":"10","y":0,"w":1,"h":1,"z":0})",
       R"(error: invalid type: string "10", expected f32 at line 1 column 29)"},
      {R"({"id":"a","kind":"k","x":null,"y":0,"w":1,"h":1,"z":0})",
       "error: invalid type: null, expected f32 at line 1 column 29"},
      {R"({"id":"a","kind":"k","x":1e39,"y":0,"w":1,"h":1,"z":0})",
       "error: invalid value: floating point `1000000000000000000000000000000000000000.0`, expected a finite f32 at line 1 column 29"},
      {R"({"id":"a","kind":"k","x":0,"y":0,"w":1,"h":-3.5e38,"z":0})",
       "error: invalid value: floating point `-350000000000000000000000000000000000000.0`, expected a finite f32 at line 1 column 50"},
      {R"({"id":"a","kind":"k","x":0,"y":0,"w":1,"h":1,"z":0,"notes":null})",
       "error: invalid type: null, expected a sequence at line 1 column 63"},
      {R"({"id":"a","kind":"k","x":0,"y":0,"w":1,"h":1,"z":0,"version_no":3.5})",
       "error: invalid type: floating point `3.5`, expected i64 at line 1 column 67"},
      {R"({"id":"a","kind":"k","x":0,"y":0,"w":1,"h":1,"z":0,"client_pick":1})",
       "error: invalid type: integer `1`, expected a boolean at line 1 column 66"},
      {R"({"id":"a","kind":"k","x":0,"y":0,"w":1,"h":1,"z":0,"agentActivity":{"readAt":1}})",
       "error: invalid type: integer `1`, expected a string at line 1 column 78"},
      {R"({"id":"a","id":"b","kind":"k","x":0,"y":0,"w":1,"h":1,"z":0})",
       "error: duplicate field `id` at line 1 column 14"},
      {R"(["a1","note",null,"hello",0,0,180,100,0])",
       R"({"id":"a1","kind":"note","src":null,"text":"hello","x":0.0,"y":0.0,"w":180.0,"h":100.0,"z":0,)" ITEM_TAIL "}"},
      {R"(["a1","note",null,"hello",0,0,180,100])",
       "error: invalid length 8, expected struct BoardItem with 19 elements at line 1 column 38"},
      {R"(["a1","note"])",
       "error: invalid length 2, expected struct BoardItem with 19 elements at line 1 column 13"},
      {R"(["a","k",null,null,0,0,1,1,0,null,null,null,[],null,null,null,null,null,null,null])",
       "error: trailing characters at line 1 column 78"},
      {"null", "error: invalid type: null, expected struct BoardItem at line 1 column 4"},
      {R"("a")", R"(error: invalid type: string "a", expected struct BoardItem at line 1 column 3)"},
  };
  expect_board_cases<BoardItem>(cases);
  // Twenty elements against nineteen fields. The values that fit must be valid, so that the length
  // is the only thing left to complain about.
  EXPECT_EQ(value_error<BoardItem>(
                R"(["a","k",null,null,0,0,1,1,0,null,null,null,[],null,null,null,null,null,null,null])"),
            "invalid length 20, expected fewer elements in array");
}

// Two items count as the same when their parsed-value forms are equal, whatever text they came
// from. Changing which fields are written, or how floats are widened, changes the normal form of
// existing items.
TEST(BoardItem, NormalForm) {
  // `z` is not set, and the expected form below relies on its default of 0.
  const BoardItem item{.id = "a", .kind = "photo", .x = 0.1f, .y = 2, .w = 10, .h = 10};
  const Json v = zorv::json::to_value(item);
  // The parsed value stores doubles, so 0.1f appears widened as 0.10000000149011612, where the
  // text writer gives `0.1`. Keys are sorted, which makes the form independent of the field order.
  EXPECT_EQ(zorv::json::dump_compact(v),
            R"({"color":null,"group_id":null,"h":10.0,"id":"a","kind":"photo","notes":[],"src":null,"status":null,"text":null,"w":10.0,"x":0.10000000149011612,"y":2.0,"z":0})");

  // Inputs that differ only in unknown keys, nulls of left-out keys or float rounding have the
  // same normal form.
  const char* same[] = {
      R"({"id":"a","kind":"photo","x":0.1,"y":2,"w":10,"h":10,"z":0})",
      R"({"id":"a","kind":"photo","x":0.10000000149011612,"y":2.0,"w":10,"h":10,"z":0,"extra":[1]})",
      R"({"z":0,"h":10.000000001,"w":10,"y":2,"x":0.1,"kind":"photo","id":"a","src":null,"notes":[],"node":null,"client_pick":null,"presentation":null})",
      R"(["a","photo",null,null,0.1,2,10,10,0])",
  };
  // In the third text `h` is 10.000000001. Floats near 10 are about 0.00000095 apart, so it rounds
  // to exactly 10. The last text is the array form, cut off after `z`, and the left-out tail takes
  // its defaults.
  for (const char* text : same) {
    auto read = zorv::json::from_text<BoardItem>(text);
    ASSERT_TRUE(read.has_value()) << text;
    // The comparison is made on parsed values and not on the records, because the normal form is
    // what has to agree.
    EXPECT_TRUE(zorv::json::json_equal(zorv::json::to_value(*read), v)) << text;
  }
  // A present false pick, or an empty note list given as null text, is a different item.
  auto picked = zorv::json::from_text<BoardItem>(
      R"({"id":"a","kind":"photo","x":0.1,"y":2,"w":10,"h":10,"z":0,"client_pick":false})");
  // `client_pick` has three states. False is written as a key while absent is not, so treating the
  // two as equal would merge different items.
  EXPECT_FALSE(zorv::json::json_equal(zorv::json::to_value(*picked), v));
}

// Both fields are optional, but unlike the absent fields of a note they are written as null, so
// `{}` and `[]` give the same full output.
TEST(GroupMeta, ReadingAndWriting) {
  const BoardCase cases[] = {
      {"{}", R"({"title":null,"title_size":null})"},
      {R"({"title":null,"title_size":null,"color":"x"})", R"({"title":null,"title_size":null})"},
      {R"({"title_size":"m","title":"Hero"})", R"({"title":"Hero","title_size":"m"})"},
      {R"(["T"])", R"({"title":"T","title_size":null})"},
      {"[]", R"({"title":null,"title_size":null})"},
      {R"(["T","s","x"])", "error: trailing characters at line 1 column 10"},
      {R"({"title":1})", "error: invalid type: integer `1`, expected a string at line 1 column 10"},
  };
  expect_board_cases<GroupMeta>(cases);
}

// `items` and `updated_at` are required, and the rest default to version 0 and empty containers.
// Empty `groups` and `group_meta` are still written as `{}`, but empty `edges` are left out, even
// when the input gave `[]`. The version is a u64, so 18446744073709551615, its maximum, must come
// through without passing through a double.
TEST(Board, ReadingAndWriting) {
  // A repeated key is an error in a record but not in a map, where the later entry wins: `g2` ends
  // as `pink`. The later value replaces the whole entry, so the second `g`, which is `{}`, drops
  // the title `a`. Errors inside an item keep their own position: the missing `kind` is reported
  // at column 20, the brace that closes the item.
  const BoardCase cases[] = {
      {R"({"items":[],"updated_at":""})",
       R"({"items":[],"updated_at":"","version":0,"groups":{},"group_meta":{}})"},
      {R"({"edges":[],"group_meta":{},"groups":{},"version":7,"updated_at":"t","items":[],"x":{}})",
       R"({"items":[],"updated_at":"t","version":7,"groups":{},"group_meta":{}})"},
      {R"({"items":[],"updated_at":"t","version":18446744073709551615})",
       R"({"items":[],"updated_at":"t","version":18446744073709551615,"groups":{},"group_meta":{}})"},
      {R"({"items":[],"updated_at":"t","groups":{"g2":"blue","g1":"gray","g2":"pink"},"group_meta":{"g":{"title":"a"},"g":{}}})",
       R"({"items":[],"updated_at":"t","version":0,"groups":{"g1":"gray","g2":"pink"},"group_meta":{"g":{"title":null,"title_size":null}}})"},
      {R"({"items":[],"updated_at":"t","edges":[["e","a","out:image","b","in:image"]]})",
       R"({"items":[],"updated_at":"t","version":0,"groups":{},"group_meta":{},"edges":[{"id":"e","from":"a","from_port":"out:image","to":"b","to_port":"in:image"}]})"},
      {R"({"items":[],"version":1,"groups":{},"group_meta":{},"edges":[]})",
       "error: missing field `updated_at` at line 1 column 63"},
      {R"({"items":[],"updated_at":null})", "error: invalid type: null, expected a string at line 1 column 29"},
      {R"({"updated_at":""})", "error: missing field `items` at line 1 column 17"},
      {R"({"items":[],"updated_at":"","version":7.0})",
       "error: invalid type: floating point `7.0`, expected u64 at line 1 column 41"},
      {R"({"items":[],"updated_at":"","version":-1})",
       "error: invalid value: integer `-1`, expected u64 at line 1 column 40"},
      {R"({"items":[],"updated_at":"","version":"7"})",
       R"(error: invalid type: string "7", expected u64 at line 1 column 41)"},
      {R"({"items":[],"updated_at":"","groups":{"g":1}})",
       "error: invalid type: integer `1`, expected a string at line 1 column 43"},
      {R"({"items":[],"items":[],"updated_at":""})", "error: duplicate field `items` at line 1 column 19"},
      {R"({"items":[{"id":"a"}],"updated_at":""})", "error: missing field `kind` at line 1 column 20"},
      {R"([[],"t"])", R"({"items":[],"updated_at":"t","version":0,"groups":{},"group_meta":{}})"},
      {R"([[],"t",3,{"g":"blue"},{},[]])",
       R"({"items":[],"updated_at":"t","version":3,"groups":{"g":"blue"},"group_meta":{}})"},
      {R"([[]])", "error: invalid length 1, expected struct Board with 6 elements at line 1 column 4"},
      {R"([[],"t",0,{},{},[],1])", "error: trailing characters at line 1 column 20"},
      {R"("board")", R"(error: invalid type: string "board", expected struct Board at line 1 column 7)"},
  };
  expect_board_cases<Board>(cases);
  EXPECT_EQ(value_error<Board>(R"([[],"t",0,{},{},[],1])"),
            "invalid length 7, expected fewer elements in array");
  const Board empty;
  // A default board writes its empty `items` and `updated_at`, so the required keys are there when
  // it is read back. The result equals the board only if the read succeeded.
  EXPECT_EQ(zorv::json::from_text<Board>(zorv::json::to_compact(empty)), empty);
}

// Chains read, pretty write, second read and second write, so a field that is lost or reshaped at
// one step shows up as a difference in the text or in the record.
TEST(Board, ARichBoardLosesNothing) {
  using zorv::test::kRichBoard;
  auto first = zorv::json::from_text<Board>(kRichBoard);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string pretty = zorv::json::to_pretty(*first);
  // The comparison is byte for byte, so the sample must itself be in the writer's form: field
  // order, indentation, float fractions and the null keys. An edit to the sample that is valid
  // JSON but laid out differently fails here.
  EXPECT_EQ(pretty, kRichBoard);
  auto second = zorv::json::from_text<Board>(pretty);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  // The second write must give the same text, so saving an unchanged board again does not alter
  // it.
  EXPECT_EQ(zorv::json::to_pretty(*second), pretty);
  // The parsed-value forms agree with the text forms.
  auto from_value = zorv::json::from_value<Board>(zorv::json::to_value(*first));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_value, *first);
  // The parsed value sorts its keys, so this also shows that key order in the input does not reach
  // the record's written order.
  EXPECT_EQ(zorv::json::to_compact(*from_value), zorv::json::to_compact(*first));

  // Indexes here and below are tied to the sample: item 0 must carry a node with params, and item
  // 5 a text and a presentation. Inserting an item before them breaks these checks.
  const BoardItem& gen = first->items[0];
  ASSERT_TRUE(gen.node.has_value());
  // Free JSON keeps its number kinds, 2 staying an integer beside 3.5, and its nested null is
  // kept, not dropped.
  EXPECT_EQ(zorv::json::dump_compact(gen.node->params->value()),
            R"({"count":2,"guidance":3.5,"nested":{"list":[1,-2,true,null,"x"]}})");
  EXPECT_EQ(gen.notes.size(), 2u);
  // The text is spelled in UTF-8 bytes, with two-byte letters and a four-byte emoji, so the check
  // does not depend on the encoding of the source.
  EXPECT_EQ(first->items[5].text, "Moodboard \xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\x9e");
  EXPECT_EQ(first->edges.size(), 3u);
  EXPECT_EQ(first->group_meta.at("g-latest").title, "Latest renders");
  EXPECT_EQ(first->items[5].presentation->templateId, "tpl.grid:3x3");
}

// Bad input must come back as an error value and not as a crash, and sheer size is not treated as
// an error.
TEST(Board, HostileInputIsAnError) {
  // `params` accepts free JSON, so the record's shape puts no bound on nesting there, and the
  // depth limit has to stop it.
  std::string deep = R"({"items":[{"id":"a","kind":"node","x":0,"y":0,"w":10,"h":10,"z":0,"node":{"nodeKind":"g","params":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  // The brackets are closed again so that the text is well-formed and depth is its only problem.
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += R"(}}],"updated_at":""})";
  auto r = zorv::json::from_text<Board>(deep);
  ASSERT_FALSE(r.has_value());
  // `text` is the message without its position, so the comparison can be exact.
  EXPECT_EQ(r.error().text, "recursion limit exceeded");

  const std::string far = R"({"items":[{"id":"a","kind":"k","x":1e39,"y":0,"w":10,"h":10,"z":0}],"updated_at":""})";
  // Compares the beginning only, since the rest of the message spells out the number.
  EXPECT_TRUE(zorv::json::from_text<Board>(far).error().text.starts_with("invalid value"));

  // An ordinary literal is needed, because a raw string would keep `\xff` as four characters.
  // Neither 0xFF nor 0xFE can occur in UTF-8.
  const std::string bad_utf8 = "{\"items\":[],\"updated_at\":\"\xff\xfe\"}";
  EXPECT_FALSE(zorv::json::from_text<Board>(bad_utf8).has_value());

  // A 10 MB string reads (the record has no length limit) and writes back whole.
  const std::string big(10u << 20, 'a');
  auto large = zorv::json::from_text<Board>(
      R"({"items":[{"id":"a","kind":"note","text":")" + big +
      R"(","x":0,"y":0,"w":10,"h":10,"z":0}],"updated_at":""})");
  ASSERT_TRUE(large.has_value());
  // Comparing sizes shows that nothing was cut off, without printing 10 MB on failure.
  EXPECT_EQ(large->items[0].text->size(), big.size());
  // A 10 MB key is skipped as unknown; one in a truncated document is an error.
  EXPECT_TRUE(zorv::json::from_text<Board>(R"({")" + big + R"(":1,"items":[],"updated_at":""})"));
  // The input ends inside the `updated_at` string, with no closing quote or brace, so the reader
  // runs through the long value before it meets the end.
  EXPECT_FALSE(zorv::json::from_text<Board>(R"({"items":[],"updated_at":")" + big));
}

}  // namespace
}  // namespace zorv::types
