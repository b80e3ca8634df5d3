// The small board records (agent activity, notes, node data, edges), the port table and the
// direction export records: reading, writing and the reader's errors.

#include "types/board_node.hpp"
#include "types/board_records.hpp"
#include "types/direction_export.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_cases.hpp"

namespace zorv::types {
namespace {

using Json = nlohmann::json;
using zorv::test::BoardCase;
using zorv::test::expect_board_cases;
using zorv::test::value_error;

// Each row pairs an input text with the compact text it is written back as, or with the reader's
// message after `error: `. Columns count from 1, and a value of the wrong type is reported at its
// last character: the 5 in `{"readAt":5}` is character 11. A repeated key is refused once its name
// is read, before its value, so the second `readAt` fails at 22, its closing quote.
TEST(AgentActivity, ReadingAndWriting) {
  // Null and unknown keys, including the spelling `read_at`, leave a field absent, and absent
  // fields are not written. An array fills the fields by position: `readAt`, `writtenAt`,
  // `agentName`. It may stop early here because the three are optional, but a fourth element fails
  // at column 14, where that element starts.
  const BoardCase cases[] = {
      {"{}", "{}"},
      {R"({"readAt":null})", "{}"},
      {R"({"agentName":"Ada"})", R"({"agentName":"Ada"})"},
      {R"({"agentName":"Ada","writtenAt":"w","readAt":"r"})",
       R"({"readAt":"r","writtenAt":"w","agentName":"Ada"})"},
      {R"({"read_at":"r","x":[1]})", "{}"},
      {R"({"readAt":5})", "error: invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"readAt":"a","readAt":"a"})", "error: duplicate field `readAt` at line 1 column 22"},
      {R"(["r"])", R"({"readAt":"r"})"},
      {R"([null,"w",null])", R"({"writtenAt":"w"})"},
      {R"(["r","w","a","x"])", "error: trailing characters at line 1 column 14"},
      {R"("r")", R"(error: invalid type: string "r", expected struct AgentActivity at line 1 column 3)"},
  };
  expect_board_cases<AgentActivity>(cases);
  // The two readers word an over-long array differently. The text reader stops at the first extra
  // element and reports trailing characters, while this message names the full length, 4, and
  // carries no line or column. Adding a field to the record means lengthening the array in both
  // expectations.
  EXPECT_EQ(value_error<AgentActivity>(R"(["r","w","a","x"])"),
            "invalid length 4, expected fewer elements in array");
}

// `id`, `text` and `created_at` are required. Missing keys are looked for in field order once the
// object closes, so `{"id":"n"}` names `text` rather than `created_at`, at column 10, the closing
// brace. A wrong type is reported sooner, at the value itself.
TEST(BoardNote, ReadingAndWriting) {
  // Null means absent for `user_id` and `user_name` but is an error for a required string, while
  // an empty string satisfies a required field. In array form the two optional fields may be
  // dropped from the end, so three elements are enough, although the message for a shorter array
  // names 5, the full field count.
  const BoardCase cases[] = {
      {R"({"created_at":"t","text":"hi","id":"n1"})", R"({"id":"n1","text":"hi","created_at":"t"})"},
      {R"({"id":"","text":"","created_at":"","user_id":"u","user_name":null,"color":"red"})",
       R"({"id":"","text":"","created_at":"","user_id":"u"})"},
      {R"({"id":"n","text":"t","created_at":"c","user_id":"u","user_name":"Ann"})",
       R"({"id":"n","text":"t","created_at":"c","user_id":"u","user_name":"Ann"})"},
      {R"({"id":"n","text":"t"})", "error: missing field `created_at` at line 1 column 21"},
      {R"({"id":"n"})", "error: missing field `text` at line 1 column 10"},
      {R"({"id":1,"text":"t","created_at":"c"})",
       "error: invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"id":null,"text":"t","created_at":"c"})",
       "error: invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"n","text":"a","text":"b","created_at":"c"})",
       "error: duplicate field `text` at line 1 column 27"},
      {R"({"id":"n","text":"t","created_at":"c","user_name":7})",
       "error: invalid type: integer `7`, expected a string at line 1 column 51"},
      {R"(["n","t","c"])", R"({"id":"n","text":"t","created_at":"c"})"},
      {R"(["n","t","c",null,"Ann"])", R"({"id":"n","text":"t","created_at":"c","user_name":"Ann"})"},
      {R"(["n","t"])",
       "error: invalid length 2, expected struct BoardNote with 5 elements at line 1 column 9"},
      {R"(["n","t","c","u","a","x"])", "error: trailing characters at line 1 column 22"},
      {"null", "error: invalid type: null, expected struct BoardNote at line 1 column 4"},
  };
  expect_board_cases<BoardNote>(cases);
  EXPECT_EQ(value_error<BoardNote>(R"(["n","t","c","u","a","x"])"),
            "invalid length 6, expected fewer elements in array");
}

// Only `nodeKind` is required, and its value is not checked here: an empty string and `g` both
// read. The long row gives its keys in reverse order to show that the output order comes from the
// record and not from the input.
TEST(BoardNodeData, ReadingAndWriting) {
  // `params` takes free JSON, so 5, a string or an object is kept as given, except that object
  // keys come back sorted. A null for the whole field reads as absent, yet a null nested inside
  // it, as in `[true,null]`, survives. In array form `params` is the sixth element and `ioType`
  // the ninth.
  const BoardCase cases[] = {
      {R"({"nodeKind":"generation"})", R"({"nodeKind":"generation"})"},
      {R"({"nodeKind":""})", R"({"nodeKind":""})"},
      {R"({"label":null,"nodeKind":"input","extra":{"a":[1]}})", R"({"nodeKind":"input"})"},
      {R"({"ioType":"image","inputType":"text","transformId":"local.count","params":{"b":1,"a":[true,null]},"prompt":"p","model":"m","state":"idle","label":"L","nodeKind":"transform"})",
       R"({"nodeKind":"transform","label":"L","state":"idle","model":"m","prompt":"p","params":{"a":[true,null],"b":1},"transformId":"local.count","inputType":"text","ioType":"image"})"},
      {R"({"nodeKind":"generation","params":null})", R"({"nodeKind":"generation"})"},
      {R"({"nodeKind":"generation","params":5})", R"({"nodeKind":"generation","params":5})"},
      {R"({"nodeKind":"generation","params":"s"})", R"({"nodeKind":"generation","params":"s"})"},
      {R"({"label":"L","params":{}})", "error: missing field `nodeKind` at line 1 column 25"},
      {R"({"node_kind":"input"})", "error: missing field `nodeKind` at line 1 column 21"},
      {R"({"nodeKind":null})", "error: invalid type: null, expected a string at line 1 column 16"},
      {R"({"nodeKind":"g","label":3})",
       "error: invalid type: integer `3`, expected a string at line 1 column 25"},
      {R"({"nodeKind":"g","prompt":"a","prompt":"b"})",
       "error: duplicate field `prompt` at line 1 column 37"},
      {R"(["generation"])", R"({"nodeKind":"generation"})"},
      {R"(["input",null,"idle"])", R"({"nodeKind":"input","state":"idle"})"},
      {R"(["g",null,null,null,null,{"k":1},null,null,"text"])",
       R"({"nodeKind":"g","params":{"k":1},"ioType":"text"})"},
      {"[]", "error: invalid length 0, expected struct BoardNodeData with 9 elements at line 1 column 2"},
      {R"(["g",null,null,null,null,null,null,null,null,null])",
       "error: trailing characters at line 1 column 46"},
      {"true", "error: invalid type: boolean `true`, expected struct BoardNodeData at line 1 column 4"},
  };
  expect_board_cases<BoardNodeData>(cases);
  EXPECT_EQ(value_error<BoardNodeData>(R"(["g",null,null,null,null,null,null,null,null,null])"),
            "invalid length 10, expected fewer elements in array");
}

// An optional that holds a JSON null differs in memory from an empty optional, but the reader
// cannot tell them apart. This is one value that does not survive a write and a read, so code that
// compares records must not count on the difference.
TEST(BoardNodeData, ParamsHoldingNullIsWrittenAsNullAndReadsBackAbsent) {
  BoardNodeData n{.nodeKind = "generation", .params = FreeJson(Json(nullptr))};
  const std::string text = zorv::json::to_compact(n);
  EXPECT_EQ(text, R"({"nodeKind":"generation","params":null})");
  EXPECT_FALSE(zorv::json::from_text<BoardNodeData>(text)->params.has_value());
}

// Two orders are in play. Text written straight from the record follows the field order, with
// `nodeKind` first. The parsed value is an nlohmann object, which keeps its keys sorted, so
// `label` moves ahead of `nodeKind`. Comparing the two dumps as strings would therefore fail for
// equal records.
TEST(BoardNodeData, TextKeepsTableOrderAndTheValueSortsKeys) {
  const BoardNodeData n{.nodeKind = "generation", .label = "L", .params = FreeJson(Json{{"k", 1}})};
  EXPECT_EQ(zorv::json::to_compact(n), R"({"nodeKind":"generation","label":"L","params":{"k":1}})");
  EXPECT_EQ(zorv::json::dump_compact(zorv::json::to_value(n)),
            R"({"label":"L","nodeKind":"generation","params":{"k":1}})");
}

// The five fields are all required, and none is checked for meaning: empty ids and ports read, and
// so does an edge from `a` to `a`. When several keys are missing the first in field order is
// named, so a text lacking both `from` and `to_port` reports `from`.
TEST(BoardEdge, ReadingAndWriting) {
  // `fromPort` and `toPort` count as unknown keys, so the row using them fails for want of
  // `from_port`. Since no field is optional, an array needs exactly five elements: four fail at
  // the closing bracket, column 17, and a sixth fails where it starts, column 22.
  const BoardCase cases[] = {
      {R"({"to_port":"in:image","to":"b","from_port":"out:image","from":"a","id":"e1"})",
       R"({"id":"e1","from":"a","from_port":"out:image","to":"b","to_port":"in:image"})"},
      {R"({"id":"","from":"a","from_port":"","to":"a","to_port":"","label":"x"})",
       R"({"id":"","from":"a","from_port":"","to":"a","to_port":""})"},
      {R"({"id":"e","from":"a","from_port":"o","to":"b"})",
       "error: missing field `to_port` at line 1 column 46"},
      {R"({"id":"e","from_port":"o","to":"b"})", "error: missing field `from` at line 1 column 35"},
      {R"({"id":"e","from":"a","fromPort":"o","to":"b","toPort":"i"})",
       "error: missing field `from_port` at line 1 column 58"},
      {R"({"id":"e","from":"a","from_port":"o","to":"b","to":"c","to_port":"i"})",
       "error: duplicate field `to` at line 1 column 50"},
      {R"({"id":null,"from":"a","from_port":"o","to":"b","to_port":"i"})",
       "error: invalid type: null, expected a string at line 1 column 10"},
      {R"(["e","a","o","b","i"])", R"({"id":"e","from":"a","from_port":"o","to":"b","to_port":"i"})"},
      {R"(["e","a","o","b"])",
       "error: invalid length 4, expected struct BoardEdge with 5 elements at line 1 column 17"},
      {R"(["e","a","o","b","i","x"])", "error: trailing characters at line 1 column 22"},
      {"7", "error: invalid type: integer `7`, expected struct BoardEdge at line 1 column 1"},
  };
  expect_board_cases<BoardEdge>(cases);
  EXPECT_EQ(value_error<BoardEdge>(R"(["e","a","o","b","i","x"])"),
            "invalid length 6, expected fewer elements in array");
  // Positional initialisation fixes the member order as id, from, from_port, to, to_port, the same
  // order the array form uses. Reordering the members would silently swap these strings, as they
  // share one type.
  const BoardEdge e{"e", "a", "o", "b", "i"};
  EXPECT_EQ(zorv::json::dump_compact(zorv::json::to_value(e)),
            R"({"from":"a","from_port":"o","id":"e","to":"b","to_port":"i"})");
}

// Kinds and input types are matched exactly, with case. For `input` the text `text` selects a text
// output, while an absent type, `TEXT` and `image` give the image output. The other kinds in the
// table keep their ports even when the type is `text`, and an unknown kind such as `Generation`
// gets no ports instead of an error.
TEST(PortSpecs, ThePortTable) {
  using P = PortSpec;
  const struct {
    const char* kind;
    // Nullopt leaves the node's `inputType` unset, which is a separate case from a type that is
    // set but not recognised.
    std::optional<std::string> input_type;
    // Input ports come first and output ports second, so `{{}, {...}}` is a node that can only be
    // a source.
    NodePorts ports;
  } cases[] = {
      {"input", std::nullopt, {{}, {P{"out:image", "image"}}}},
      {"input", "text", {{}, {P{"out:text", "text"}}}},
      {"input", "TEXT", {{}, {P{"out:image", "image"}}}},
      {"input", "image", {{}, {P{"out:image", "image"}}}},
      {"output", "text", {{P{"in:image", "image"}}, {}}},
      {"transform", std::nullopt,
       {{P{"in:image", "image"}, P{"in:params", "params"}}, {P{"out:image", "image"}}}},
      {"generation", "text",
       {{P{"in:text", "text"}, P{"in:image", "image"}, P{"in:params", "params"}},
        {P{"out:image", "image"}}}},
      {"Generation", std::nullopt, {}},
      {"sticker", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const BoardNodeData n{.nodeKind = c.kind, .inputType = c.input_type};
    // The kind alone does not identify a row, as `input` appears four times, so the input type is
    // printed too, with `-` for an absent one.
    EXPECT_EQ(port_specs(n), c.ports) << c.kind << " " << c.input_type.value_or("-");
  }
}

// `direction_json` holds JSON as a string. Reading does not parse it, so an empty string or a
// single space is accepted, while a real object is a type error. That error is at column 37, the
// colon before the brace, because the reader refuses the map without consuming its first
// character.
TEST(ExportRequest, Reading) {
  // Unlike the optional fields of the board records above, `custom_path` is written as null when
  // absent. An object may leave it out, but an array may not: four elements fail, and the fifth
  // must be there even if it is null.
  const BoardCase cases[] = {
      {R"({"workspace_id":"p","direction_json":"{}","compiled_prompt":"c","name":"n"})",
       R"({"workspace_id":"p","direction_json":"{}","compiled_prompt":"c","name":"n","custom_path":null})"},
      {R"({"workspace_id":"p","direction_json":" ","compiled_prompt":"","name":"","custom_path":null,"x":1})",
       R"({"workspace_id":"p","direction_json":" ","compiled_prompt":"","name":"","custom_path":null})"},
      {R"({"workspace_id":"p","direction_json":"","compiled_prompt":"","name":"n","custom_path":"/tmp/a"})",
       R"({"workspace_id":"p","direction_json":"","compiled_prompt":"","name":"n","custom_path":"/tmp/a"})"},
      {R"({"workspace_id":"p","direction_json":"","compiled_prompt":""})",
       "error: missing field `name` at line 1 column 61"},
      {R"({"workspace_id":"p","direction_json":{},"compiled_prompt":"","name":"n"})",
       "error: invalid type: map, expected a string at line 1 column 37"},
      {R"({"workspace_id":"p","workspace_id":"p"})", "error: duplicate field `workspace_id` at line 1 column 34"},
      {R"(["p","{}","c","n",null])",
       R"({"workspace_id":"p","direction_json":"{}","compiled_prompt":"c","name":"n","custom_path":null})"},
      {R"(["p","{}","c","n"])",
       "error: invalid length 4, expected struct ExportRequest with 5 elements at line 1 column 18"},
      {R"(["p","{}","c","n",null,1])", "error: trailing characters at line 1 column 24"},
  };
  expect_board_cases<ExportRequest>(cases);
  EXPECT_EQ(value_error<ExportRequest>(R"(["p","{}","c","n",null,1])"),
            "invalid length 6, expected fewer elements in array");
}

// File names may hold bytes that are not UTF-8, which JSON text cannot carry. The writer replaces
// the byte 0xFF with U+FFFD, the bytes EF BF BD, instead of failing, so the written path may no
// longer name the file on disk.
TEST(ExportResult, Writing) {
  // A hex escape runs on through following hex digits. It ends here because a dot comes next; a
  // name such as `b` or `a1` straight after `\xff` would need a split literal.
  EXPECT_EQ(zorv::json::to_compact(std::vector<ExportResult>{{"/d/exports/a.json", "a.json"},
                                                             {"/d/b\xff.json", "b\xff.json"}}),
            "[{\"path\":\"/d/exports/a.json\",\"filename\":\"a.json\"},"
            "{\"path\":\"/d/b\xEF\xBF\xBD.json\",\"filename\":\"b\xEF\xBF\xBD.json\"}]");
}

}  // namespace
}  // namespace zorv::types
