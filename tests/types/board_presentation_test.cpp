// The presentation record: its JSON form, validation (messages and their order) and the
// validating reader that board items use.

#include "types/board_presentation.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "board_cases.hpp"
#include "types/board_records.hpp"

namespace zorv::types {
namespace {

using zorv::test::BoardCase;
using zorv::test::expect_board_cases;
using zorv::test::value_error;

// None of the 13 fields is required, so `{}` reads and writes back as itself. Floats are written
// with a fraction, 24 becoming `24.0`, while `fontWeight` is an integer and stays `700`. An enum
// also reads from an object with one key and a null value, so `{"left":null}` gives `left`.
TEST(BoardPresentation, ReadingAndWriting) {
  // The reader limits `fontWeight` to what a u16 holds. A number with a fraction part is a wrong
  // type even when whole, as `400.0` is, whereas -100 and 70000 are integers outside 0..65535 and
  // so wrong values. Enum names match with case, and the fourteenth array element fails at column
  // 67, where it starts.
  const BoardCase cases[] = {
      {"{}", "{}"},
      {R"({"connectorTo":"b","connectorFrom":"a","slotId":"s","templateId":"t","fit":"contain","borderRadius":4,"padding":0.5,"background":"transparent","color":"#aBcDeF","textAlign":"center","fontWeight":700,"fontSize":24,"role":"title"})",
       R"({"role":"title","fontSize":24.0,"fontWeight":700,"textAlign":"center","color":"#aBcDeF","background":"transparent","padding":0.5,"borderRadius":4.0,"fit":"contain","templateId":"t","slotId":"s","connectorFrom":"a","connectorTo":"b"})"},
      {R"({"role":null,"fontSize":null,"fit":"cover","Role":"x"})", R"({"fit":"cover"})"},
      {R"({"textAlign":{"left":null}})", R"({"textAlign":"left"})"},
      {R"({"textAlign":"Left"})",
       "error: unknown variant `Left`, expected one of `left`, `center`, `right` at line 1 column 19"},
      {R"({"role":"poster"})",
       "error: unknown variant `poster`, expected one of `title`, `subtitle`, `heading`, `body`, `caption`, `note`, `swatch`, `image`, `placeholder`, `frame`, `connector` at line 1 column 16"},
      {R"({"fontWeight":400.0})",
       "error: invalid type: floating point `400.0`, expected u16 at line 1 column 19"},
      {R"({"fontWeight":-100})", "error: invalid value: integer `-100`, expected u16 at line 1 column 18"},
      {R"({"fontWeight":70000})", "error: invalid value: integer `70000`, expected u16 at line 1 column 19"},
      {R"({"role":"body","role":"body"})", "error: duplicate field `role` at line 1 column 21"},
      {R"(["title",24])", R"({"role":"title","fontSize":24.0})"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,"x"])", R"({"connectorTo":"x"})"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "error: trailing characters at line 1 column 67"},
      {R"("title")",
       R"(error: invalid type: string "title", expected struct BoardPresentation at line 1 column 7)"},
  };
  expect_board_cases<BoardPresentation>(cases);
  EXPECT_EQ(value_error<BoardPresentation>(
                "[null,null,null,null,null,null,null,null,null,null,null,null,null,null]"),
            "invalid length 14, expected fewer elements in array");
  // The record's own reader does not validate: 1e39 reads as an infinite size.
  auto big = zorv::json::from_text<BoardPresentation>(R"({"fontSize":1e39})");
  // Stops the test on a failed read, since the next line dereferences the result.
  ASSERT_TRUE(big.has_value());
  // The largest float is about 3.4e38, so 1e39 overflows to infinity. The range check in
  // validation has to catch it later.
  EXPECT_TRUE(std::isinf(*big->fontSize));
}

// Folds the result of `validate` into one string, so that a table row can state success and
// failure in the same column.
std::string presentation_verdict(const BoardPresentation& p) {
  auto r = p.validate();
  return r ? "ok" : r.error();
}

// Limits are inclusive: 8 and 160 pass, 7.5 and 160.5 fail. Negative zero equals zero, so it
// passes a lower limit of 0. Absent fields are not checked, which is why the empty record is
// valid.
TEST(BoardPresentation, Validation) {
  const float inf = std::numeric_limits<float>::infinity();
  // NaN compares false with both limits, so a check that merely rejects values below 8 or above
  // 160 would let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string id128(128, 'a');
  const std::string size = "presentation.fontSize must be finite and in 8..=160";
  const std::string padding = "presentation.padding must be finite and in 0..=128";
  const std::string radius = "presentation.borderRadius must be finite and in 0..=128";
  // Both halves of the rule have rows of their own: 450 is in range but off the step, and 0 and
  // 1000 are on the step but out of range.
  const std::string weight = "presentation.fontWeight must be 100..=900 in steps of 100";
  // The value must be exactly seven bytes, a `#` and six hex digits of either case. The row built
  // with an explicit length of 7 keeps its zero byte, so it has the right length and fails on the
  // digit. `transparent` is allowed for the background but not for the color.
  const std::string color = "presentation.color must be #RRGGBB";
  const std::string background = "presentation.background must be #RRGGBB or transparent";
  // The length limit is tested on both sides, with 128 and 129 characters, and with none. Letters,
  // digits and `-.:_` pass; a slash, a space and the non-ASCII bytes of `caf\xc3\xa9` do not.
  const std::string templ = "presentation.templateId must be a 1..=128 character identifier";
  const struct {
    BoardPresentation p;
    // Just one message is returned, from the first check that fails. The last rows pin that order,
    // which is not the field order: `fontWeight` is declared before `padding`, yet with 450 and -1
    // the padding message wins.
    std::string verdict;
  } cases[] = {
      {{}, "ok"},
      {{.fontSize = 8}, "ok"},
      {{.fontSize = 160}, "ok"},
      {{.fontSize = 7.5}, size},
      {{.fontSize = 160.5}, size},
      {{.fontSize = inf}, size},
      {{.fontSize = nan}, size},
      {{.padding = 0, .borderRadius = 128}, "ok"},
      {{.padding = -0.0f, .borderRadius = -0.0f}, "ok"},
      {{.padding = -1}, padding},
      {{.padding = 128.01f}, padding},
      {{.borderRadius = -inf}, radius},
      {{.fontWeight = 100}, "ok"},
      {{.fontWeight = 400}, "ok"},
      {{.fontWeight = 900}, "ok"},
      {{.fontWeight = 0}, weight},
      {{.fontWeight = 50}, weight},
      {{.fontWeight = 450}, weight},
      {{.fontWeight = 950}, weight},
      {{.fontWeight = 1000}, weight},
      {{.color = "#a1B2c3"}, "ok"},
      {{.color = "#abc"}, color},
      {{.color = "#aabbccdd"}, color},
      {{.color = "red"}, color},
      {{.color = " #aabbcc"}, color},
      {{.color = "#aabbcc "}, color},
      {{.color = "#aabbcg"}, color},
      {{.color = "transparent"}, color},
      {{.color = std::string("#aabbc\0", 7)}, color},
      {{.background = "transparent"}, "ok"},
      {{.background = "#000000"}, "ok"},
      {{.background = "Transparent"}, background},
      {{.background = "white"}, background},
      {{.templateId = id128}, "ok"},
      {{.templateId = id128 + "a"}, templ},
      {{.templateId = ""}, templ},
      {{.templateId = "aZ09-.:_"}, "ok"},
      {{.templateId = "a/b"}, templ},
      {{.templateId = "a b"}, templ},
      {{.templateId = "caf\xc3\xa9"}, templ},
      {{.slotId = "a/b"}, "presentation.slotId must be a 1..=128 character identifier"},
      {{.connectorFrom = ""}, "presentation.connectorFrom must be a 1..=128 character identifier"},
      {{.connectorTo = "x y"}, "presentation.connectorTo must be a 1..=128 character identifier"},
      // Which message wins when several checks fail.
      {{.fontSize = 4, .fontWeight = 450}, size},
      {{.fontWeight = 450, .padding = -1}, padding},
      {{.color = "red", .templateId = ""}, color},
      {{.padding = 200, .borderRadius = 200}, padding},
      {{.background = "x", .slotId = "/"}, background},
      {{.templateId = "/", .connectorTo = "/"}, templ},
  };
  for (const auto& c : cases) {
    // The record is printed on failure because many rows share the same expected message.
    EXPECT_EQ(presentation_verdict(c.p), c.verdict) << zorv::json::to_compact(c.p);
  }
}

// An item runs the record's reader first and validation after it. A bad variant therefore fails
// inside the object, at column 86, whereas a font size of 200 fails at 87, the brace that closes
// the presentation. The value 1e39 passes the reader as infinity and gets the validation message.
TEST(BoardPresentation, AnItemReadsItsPresentationOnlyWhenValid) {
  // A null presentation reads as absent and is not written, while `{}` is present, valid and
  // written back as `{}`. In the array form the presentation is the nineteenth and last element,
  // and it is validated there as well.
  const BoardCase cases[] = {
      {R"({"id":"a","kind":"note","x":0,"y":0,"w":10,"h":10,"z":0,"presentation":null})",
       R"({"id":"a","kind":"note","src":null,"text":null,"x":0.0,"y":0.0,"w":10.0,"h":10.0,"z":0,"status":null,"color":null,"group_id":null,"notes":[]})"},
      {R"({"id":"a","kind":"note","x":0,"y":0,"w":10,"h":10,"z":0,"presentation":{}})",
       R"({"id":"a","kind":"note","src":null,"text":null,"x":0.0,"y":0.0,"w":10.0,"h":10.0,"z":0,"status":null,"color":null,"group_id":null,"notes":[],"presentation":{}})"},
      {R"({"id":"a","kind":"note","x":0,"y":0,"w":10,"h":10,"z":0,"presentation":{"fontSize":200}})",
       "error: presentation.fontSize must be finite and in 8..=160 at line 1 column 87"},
      {R"({"id":"a","kind":"note","x":0,"y":0,"w":10,"h":10,"z":0,"presentation":{"fontSize":1e39}})",
       "error: presentation.fontSize must be finite and in 8..=160 at line 1 column 88"},
      {R"({"id":"a","kind":"note","x":0,"y":0,"w":10,"h":10,"z":0,"presentation":{"role":"Title"}})",
       "error: unknown variant `Title`, expected one of `title`, `subtitle`, `heading`, `body`, `caption`, `note`, `swatch`, `image`, `placeholder`, `frame`, `connector` at line 1 column 86"},
      {R"({"id":"a","kind":"note","x":0,"y":0,"w":10,"h":10,"z":0,"presentation":"title"})",
       R"(error: invalid type: string "title", expected struct BoardPresentation at line 1 column 78)"},
      {R"(["a","note",null,null,0,0,10,10,0,null,null,null,[],null,null,null,null,null,{"color":"red"}])",
       "error: presentation.color must be #RRGGBB at line 1 column 92"},
  };
  expect_board_cases<BoardItem>(cases);
}

}  // namespace
}  // namespace zorv::types
