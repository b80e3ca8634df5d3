// The explore vault's records in their one JSON form: minimal and full records written back with
// every key in field order (byte for byte against python3's json), the readers' refusals with
// their exact texts (from text with the position, from a parsed value without), the positional
// form, lists read all or nothing, and f32 values written in their shortest form and read back to
// the same bits.

#include "explore/records.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "support/python_oracle.hpp"

namespace zorv::explore::records_test {
namespace {

using Json = nlohmann::json;

// For each input line "kind<TAB>json": the record the Python side expects, every key of the
// kind's table in order with its default where the input has none, as json.dumps writes it.
constexpr const char* kExpected = R"PY(
import json, sys
R = object()
item = [("id", R), ("path", R), ("name", R), ("thumb_path", None), ("width", None),
        ("height", None), ("size_bytes", None), ("content_hash", None), ("hue", None),
        ("color_hex", None), ("color_hist", None), ("created_at", R), ("updated_at", None),
        ("source", None), ("source_url", None), ("client_id", None), ("project_id", None),
        ("collection_ids", []), ("tags", []), ("caption", None), ("category", None),
        ("mirror_status", None), ("mirror_key", None)]
collection = [("id", R), ("name", R), ("client_id", None), ("project_id", None),
              ("created_at", R), ("updated_at", None), ("kind", None), ("query", None),
              ("shared_with_org", False), ("description", None)]
search = [("id", R), ("name", R), ("query", R), ("client_id", None), ("project_id", None),
          ("created_at", R)]
def full(table, given):
    out = {}
    for key, default in table:
        if key in given:
            out[key] = given[key]
        else:
            assert default is not R, key
            out[key] = default
    return out
def vault(given):
    return {"version": given["version"],
            "items": [full(item, i) for i in given["items"]],
            "collections": [full(collection, c) for c in given["collections"]],
            "saved_searches": [full(search, s) for s in given["saved_searches"]]}
kinds = {"item": lambda g: full(item, g), "collection": lambda g: full(collection, g),
         "search": lambda g: full(search, g), "vault": vault}
for line in sys.stdin.read().splitlines():
    kind, text = line.split("\t", 1)
    print(json.dumps(kinds[kind](json.loads(text)), separators=(",", ":"), ensure_ascii=False))
)PY";

// Only the four keys the item table marks as required are here, so the rewrite has to supply the
// other nineteen with their defaults. The text is 97 characters long, and the error columns
// expected in the vault test count on that length.
constexpr const char* kMinItem =
    R"({"id":"i1","path":"/v/originals/ab.png","name":"ab.png","created_at":"2026-01-01T10:00:00+00:00"})";
// At 67 characters this record also feeds the expected columns of the vault test. Changing its
// text moves those numbers.
constexpr const char* kMinCollection =
    R"({"id":"c1","name":"Boards","created_at":"2025-11-30T09:15:00.000Z"})";
// The empty query is deliberate: `query` must be present but may be empty. The time "t" shows that
// the reader takes `created_at` as a plain string and does not check its form.
constexpr const char* kMinSearch = R"({"id":"s1","name":"Warm","query":"","created_at":"t"})";
// Every field given, in field order and in the writers' number forms, so that the rewrite is the
// same text.
constexpr const char* kFullItem =
    R"({"id":"i2","path":"rel/é.jpg","name":"é","thumb_path":"","width":4294967295,"height":0,)"
    R"("size_bytes":18446744073709551615,"content_hash":"00ff","hue":206.51163,"color_hex":"#a1b2c3",)"
    R"("color_hist":[0.083333336,0.0,1.0,255.5,1e-45],"created_at":"t0","updated_at":"t1",)"
    R"("source":"url","source_url":"https://x.test/a","client_id":"cl","project_id":"p",)"
    R"("collection_ids":["c1","c2"],"tags":["a","a"],"caption":"c","category":"k",)"
    R"("mirror_status":"synced","mirror_key":"local-mirror://i2.jpg"})";
// `shared_with_org` is true because its default is false. With false here, a writer or reader that
// dropped the key could not be told from one that carried it.
constexpr const char* kFullCollection =
    R"({"id":"c2","name":"Street","client_id":"cl","project_id":"p","created_at":"t0",)"
    R"("updated_at":"t1","kind":"standard","query":"q","shared_with_org":true,"description":"d"})";

// Sends a record through the text reader and the compact writer, so that a caller can compare the
// outcome byte for byte. A failed read is reported and gives an empty string, which then fails the
// caller's comparison too instead of ending the test.
template <class T> std::string rewrite(const std::string& text) {
  auto read = json::from_text<T>(text);
  // GoogleTest evaluates the streamed operands only when the check fails, so `error()` is not
  // called on a successful read.
  EXPECT_TRUE(read) << text << ": " << read.error().message();
  return read ? json::to_compact(*read) : std::string();
}

// Checks the indented writer against the compact one, first as parsed values and then as text. The
// ASSERT macros return from this helper alone, so the calling test goes on to its next record
// after a failure.
template <class T> void expect_pretty_same_value(const std::string& text) {
  auto read = json::from_text<T>(text);
  ASSERT_TRUE(read) << text;
  const std::string pretty = json::to_pretty(*read);
  // A newline, two spaces and a quote prove that the text really is indented. Without this check a
  // pretty writer that produced compact text would pass everything below.
  EXPECT_NE(pretty.find("\n  \""), std::string::npos) << pretty;
  auto a = json::parse_value(pretty);
  auto b = json::parse_value(json::to_compact(*read));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(json::json_equal(*a, *b)) << pretty;
  // Stripping the layout must give the compact text exactly, so key order and number forms have to
  // agree as well as the values.
  EXPECT_EQ(json::compact_of_pretty(pretty), json::to_compact(*read));
}

// Each input goes through Python and through the C++ reader and writer, and the two outputs must
// be the same bytes. The full records are also compared with their own source text, which does not
// depend on the Python side at all.
TEST(ExploreRecordsJson, RecordsWriteEveryKeyInFieldOrderAsPythonDoes) {
  const std::string min_vault = std::string(R"({"version":2,"items":[)") + kMinItem + "," +
                                kFullItem + R"(],"collections":[)" + kMinCollection + "," +
                                kFullCollection + R"(],"saved_searches":[)" + kMinSearch + "]}";
  // The order matters: the checks below pair `inputs[n]` with `expected[n]` and name the C++ type
  // by hand. A new entry belongs at the end, or the indexes must move with it.
  const std::vector<std::pair<std::string, std::string>> inputs = {
      {"item", kMinItem},           {"item", kFullItem},  {"collection", kMinCollection},
      {"collection", kFullCollection}, {"search", kMinSearch}, {"vault", min_vault},
  };
  std::string lines;
  // The script splits its input into lines and each line at its first tab, so the JSON texts must
  // not hold a raw line break.
  for (const auto& [kind, text] : inputs) lines += kind + "\t" + text + "\n";
  const std::string oracle = test::python_oracle(kExpected, lines);
  std::vector<std::string> expected;
  // Each pass takes the text up to the next newline and moves one past it. For "a\nb\n" the pairs
  // of `at` and `nl` are 0 and 1, then 2 and 3, and the search from 4 finds nothing. A last line
  // without a newline would not be counted.
  for (std::size_t at = 0, nl; (nl = oracle.find('\n', at)) != std::string::npos; at = nl + 1) {
    expected.push_back(oracle.substr(at, nl - at));
  }
  // This has to stop the test, because the checks below index `expected` without looking at its
  // size. A Python failure that printed fewer lines ends here with the output shown.
  ASSERT_EQ(expected.size(), inputs.size()) << oracle;

  EXPECT_EQ(rewrite<ExploreItem>(inputs[0].second), expected[0]);
  EXPECT_EQ(rewrite<ExploreItem>(inputs[1].second), expected[1]);
  // The source was written in field order and in the writer's own number forms, so reading and
  // writing must change nothing. It includes the largest u32 and u64, the smallest f32 and a name
  // outside ASCII.
  EXPECT_EQ(rewrite<ExploreItem>(inputs[1].second), kFullItem);
  EXPECT_EQ(rewrite<ExploreCollection>(inputs[2].second), expected[2]);
  EXPECT_EQ(rewrite<ExploreCollection>(inputs[3].second), expected[3]);
  EXPECT_EQ(rewrite<ExploreCollection>(inputs[3].second), kFullCollection);
  EXPECT_EQ(rewrite<ExploreSavedSearch>(inputs[4].second), expected[4]);
  // The vault nests a minimal and a full record in both its item and collection lists, so the
  // defaults must be filled inside lists as well as at the top level.
  EXPECT_EQ(rewrite<ExploreVault>(inputs[5].second), expected[5]);

  expect_pretty_same_value<ExploreItem>(kFullItem);
  expect_pretty_same_value<ExploreCollection>(kFullCollection);
  expect_pretty_same_value<ExploreVault>(min_vault);

  // The minimal records read with every optional field absent and the defaults of the tables.
  const ExploreItem item = json::from_text_or_throw<ExploreItem>(kMinItem);
  // The expected item sets four fields and leaves the others at their initial state, so one
  // comparison covers the absent optionals and the two empty lists.
  EXPECT_EQ(item, (ExploreItem{.id = "i1",
                               .path = "/v/originals/ab.png",
                               .name = "ab.png",
                               .created_at = "2026-01-01T10:00:00+00:00"}));
  const ExploreCollection col = json::from_text_or_throw<ExploreCollection>(kMinCollection);
  EXPECT_FALSE(col.shared_with_org);
  // `created_at` is taken from the record just read, so this comparison is about the other fields.
  // The time's text is already covered by the comparison with Python's output.
  EXPECT_EQ(col, (ExploreCollection{.id = "c1", .name = "Boards", .created_at = col.created_at}));
}

// Unlike the text writer, which keeps field order, the value form is a `nlohmann::json` object,
// whose default map sorts its keys. The test fixes that order and shows that nothing is lost on
// the way back.
TEST(ExploreRecordsJson, ValueFormHoldsSortedKeysAndReadsBackTheSameRecords) {
  const ExploreItem item = json::from_text_or_throw<ExploreItem>(kFullItem);
  const Json value = json::to_value(item);
  ASSERT_TRUE(value.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // An item has 23 fields, and the full record gives each of them a value.
  EXPECT_EQ(keys.size(), 23u);
  EXPECT_TRUE(json::dump_compact(value).starts_with(R"({"caption":"c","category":"k","client_id")"))
      << json::dump_compact(value);
  // f32 values travel as the double of the float and come back to the same bits.
  const auto back = json::from_value<ExploreItem>(value);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, item);
  // Comparing the bits is stricter than comparing floats, where 0.0 and -0.0 count as equal.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*back->hue), std::bit_cast<std::uint32_t>(*item.hue));

  const ExploreCollection col = json::from_text_or_throw<ExploreCollection>(kFullCollection);
  const Json cv = json::to_value(col);
  // The same ten keys as the source text, but sorted: `client_id` now comes first, while the
  // record's field order starts with `id`.
  EXPECT_EQ(json::dump_compact(cv),
            R"({"client_id":"cl","created_at":"t0","description":"d","id":"c2","kind":"standard",)"
            R"("name":"Street","project_id":"p","query":"q","shared_with_org":true,"updated_at":"t1"})");
  EXPECT_EQ(json::from_value<ExploreCollection>(cv).value(), col);
}

// One input with its expected outcome for both readers. The message is given once, in its text
// form, and the form for a parsed value is derived from it.
struct ReadCase {
  // Shown by SCOPED_TRACE when a check fails, since the cases share the same lines of code.
  const char* what;
  std::string text;
  // The reader's message from text, with its position; empty when the record reads.
  std::string error;
  // The message from the parsed value (no position); "" means the error without its position.
  // Not checked where the text cannot become a value without losing what fails (a repeated key).
  bool value_too = true;
};

// The text error without " at line L column C".
std::string without_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// Runs each case through the text reader and, unless the case opts out, through the value reader.
// An ASSERT that fails returns from the helper, so the cases after it in the same table are not
// run.
template <class T> void run_cases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto from_text = json::from_text<T>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(from_text) << from_text.error().message();
    } else {
      ASSERT_FALSE(from_text) << c.text;
      EXPECT_EQ(from_text.error().message(), c.error);
    }
    if (!c.value_too) continue;
    const auto parsed = json::parse_value(c.text);
    // The cases that reach this point must be well-formed JSON even when the record is refused,
    // because the refusal is about fields, types and ranges and not about syntax.
    ASSERT_TRUE(parsed) << c.text;
    const auto from_value = json::from_value<T>(*parsed);
    if (c.error.empty()) {
      EXPECT_TRUE(from_value) << from_value.error().message();
    } else {
      ASSERT_FALSE(from_value);
      EXPECT_EQ(from_value.error().message(), without_position(c.error));
      EXPECT_EQ(from_value.error().line, 0u);
    }
  }
}

// The fixed part, with its trailing comma, is 49 characters, so `members` starts at column 50. For
// `"width":480.0` the key takes columns 50 to 56, the colon 57 and the number 58 to 62, which
// gives the expected column 62. `members` must not be empty, or the comma would leave invalid
// JSON.
std::string item_with(const std::string& members) {
  return R"({"id":"i","path":"p","name":"n","created_at":"t",)" + members + "}";
}

TEST(ExploreRecordsJson, ItemReaderRefusesWithItsTexts) {
  // Fills the eight optional places between `name` and `created_at`, which puts the time at index
  // 11. A short positional item is refused with the index of the first required field it lacks:
  // five values still report length 11, because the optional places after them count as absent,
  // while `["i"]` reports 1 for the absent `path`.
  const std::string nulls8 = "null,null,null,null,null,null,null,null";
  run_cases<ExploreItem>({
      {"no id", R"({"path":"p","name":"n","created_at":"t"})",
       "missing field `id` at line 1 column 40"},
      {"no path", R"({"id":"i","name":"n","created_at":"t"})",
       "missing field `path` at line 1 column 38"},
      {"no name", R"({"id":"i","path":"p","created_at":"t"})",
       "missing field `name` at line 1 column 38"},
      {"all but created_at",
       R"({"id":"i","path":"p","name":"n","thumb_path":null,"width":1,"height":2,"size_bytes":3,)"
       R"("content_hash":"h","hue":1.5,"color_hex":"#000000","color_hist":[],"updated_at":"u",)"
       R"("source":"s","source_url":"x","client_id":"c","project_id":"p","collection_ids":[],)"
       R"("tags":[],"caption":"c","category":"k","mirror_status":"queued","mirror_key":"m"})",
       "missing field `created_at` at line 1 column 334"},
      {"tags twice", item_with(R"("tags":[],"tags":["a"])"),
       "duplicate field `tags` at line 1 column 65", false},
      {"tags null", item_with(R"("tags":null)"),
       "invalid type: null, expected a sequence at line 1 column 60"},
      {"collection_ids null", item_with(R"("collection_ids":null)"),
       "invalid type: null, expected a sequence at line 1 column 70"},
      {"width 480", item_with(R"("width":480)"), ""},
      {"width 480.0", item_with(R"("width":480.0)"),
       "invalid type: floating point `480.0`, expected u32 at line 1 column 62"},
      {"width -1", item_with(R"("width":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 59"},
      {"height 2^32", item_with(R"("height":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 68"},
      {"size_bytes 2^64-1", item_with(R"("size_bytes":18446744073709551615)"), ""},
      {"size_bytes -1", item_with(R"("size_bytes":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 64"},
      {"hue 120", item_with(R"("hue":120)"), ""},
      {"hue largest f32", item_with(R"("hue":3.4028235e38)"), ""},
      {"hue 1e300", item_with(R"("hue":1e300)"),
       "invalid value: floating point `1e300`, expected a finite 32-bit float at line 1 column "
       "60"},
      {"hue past the f32 range", item_with(R"("hue":3.4028236e38)"),
       "invalid value: floating point `3.4028236e38`, expected a finite 32-bit float at line 1 "
       "column 67"},
      {"hue text", item_with(R"("hue":"120")"),
       "invalid type: string \"120\", expected f32 at line 1 column 60"},
      {"color_hist -1e39", item_with(R"("color_hist":[0.5,-1e39])"),
       "invalid value: floating point `-1e39`, expected a finite 32-bit float at line 1 column "
       "72"},
      {"color_hist integers and null", item_with(R"("color_hist":[1,0],"hue":null)"), ""},
      {"color_hist with a null", item_with(R"("color_hist":[0.5,null])"),
       "invalid type: null, expected f32 at line 1 column 71"},
      {"id a number", R"({"id":5,"path":"p","name":"n","created_at":"t"})",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"a string in place of the item", R"("i1")",
       "invalid type: string \"i1\", expected struct ExploreItem at line 1 column 4"},
      {"wire keys skipped", item_with(R"("sync_wire_id":"w","media_name":{"a":[1]})"), ""},
      {"positional: three strings, eight nulls, a time",
       R"(["i","p","n",)" + nulls8 + R"(,"t"])", ""},
      {"positional without the time", R"(["i","p","n",)" + nulls8 + "]",
       "invalid length 11, expected struct ExploreItem with 23 elements at line 1 column 53"},
      {"positional of five values", R"(["i","p","n",null,1])",
       "invalid length 11, expected struct ExploreItem with 23 elements at line 1 column 20"},
      {"positional empty", "[]",
       "invalid length 0, expected struct ExploreItem with 23 elements at line 1 column 2"},
      {"positional id only", R"(["i"])",
       "invalid length 1, expected struct ExploreItem with 23 elements at line 1 column 5"},
      {"positional id and path", R"(["i","p"])",
       "invalid length 2, expected struct ExploreItem with 23 elements at line 1 column 9"},
  });

  // The skipped keys are not carried, and a whole-number hue comes back with its point.
  const ExploreItem hue = json::from_text_or_throw<ExploreItem>(
      item_with(R"("hue":120,"sync_wire_id":"w","media_name":"explorevault--i")"));
  // An integer in the text is accepted for a float field, unlike the reverse, where `480.0` is
  // refused for `width`.
  EXPECT_EQ(hue.hue, 120.0f);
  const std::string back = json::to_compact(hue);
  // The comma in the searched text marks the end of the number, so a longer form such as 120.00
  // would not match.
  EXPECT_NE(back.find(R"("hue":120.0,)"), std::string::npos) << back;
  // Unknown keys do not make the read fail, but they are not stored either, so a rewrite drops
  // them.
  EXPECT_EQ(back.find("sync_wire_id"), std::string::npos);
  EXPECT_EQ(back.find("media_name"), std::string::npos);

  // 24 values: from text the reader stops at the extra value, from a value the length is named.
  const std::string values24 = R"(["i","p","n",)" + nulls8 +
                               R"(,"t",null,null,null,null,null,[],[],null,null,null,null,null])";
  // The text reader stops after the 23rd value, which ends at column 107. Column 108 is the comma
  // and 109 the first character of the extra `null`, the position named in the error.
  const auto long_text = json::from_text<ExploreItem>(values24);
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().message(), "trailing characters at line 1 column 109");
  // A parsed array knows its size, so here the message can give the full count of 24 instead of a
  // position.
  const auto long_value = json::from_value<ExploreItem>(json::parse_value(values24).value());
  ASSERT_FALSE(long_value);
  EXPECT_EQ(long_value.error().message(), "invalid length 24, expected fewer elements in array");
}

TEST(ExploreRecordsJson, CollectionAndSavedSearchReadersRefuseWithTheirTexts) {
  // `created_at` is the fifth field, so `["a7","Boards"]` reports length 4: the two optional
  // places between are passed over. `shared_with_org` may be absent and then reads as false, but
  // null is refused. Keys match by exact case, so `Name` counts as unknown and `name` is reported
  // as absent.
  run_cases<ExploreCollection>({
      {"no id", R"({"name":"n","created_at":"t"})", "missing field `id` at line 1 column 29"},
      {"Name for name", R"({"id":"a","Name":"n","created_at":"t"})",
       "missing field `name` at line 1 column 38"},
      {"no created_at",
       R"({"id":"a","name":"n","client_id":null,"project_id":null,"updated_at":null,)"
       R"("kind":null,"query":null,"shared_with_org":true,"description":null})",
       "missing field `created_at` at line 1 column 141"},
      {"name twice", R"({"id":"a","name":"n","name":"m","created_at":"t"})",
       "duplicate field `name` at line 1 column 27", false},
      {"id null", R"({"id":null,"name":"n","created_at":"t"})",
       "invalid type: null, expected a string at line 1 column 10"},
      {"shared_with_org null", R"({"id":"a","name":"n","created_at":"t","shared_with_org":null})",
       "invalid type: null, expected a boolean at line 1 column 60"},
      {"shared_with_org a number", R"({"id":"a","name":"n","created_at":"t","shared_with_org":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 57"},
      {"description a list", R"({"id":"a","name":"n","created_at":"t","description":[]})",
       "invalid type: sequence, expected a string at line 1 column 52"},
      {"extra keys of any value", R"({"id":"a","name":"n","created_at":"t","x":{"y":[1,{}]},"z":2})",
       ""},
      {"a string in place", R"("a7")",
       "invalid type: string \"a7\", expected struct ExploreCollection at line 1 column 4"},
      {"positional id, name, nulls, time", R"(["a","n",null,null,"t"])", ""},
      {"positional id and name", R"(["a7","Boards"])",
       "invalid length 4, expected struct ExploreCollection with 10 elements at line 1 column 15"},
      {"positional id", R"(["a7"])",
       "invalid length 1, expected struct ExploreCollection with 10 elements at line 1 column 6"},
      {"positional empty", "[]",
       "invalid length 0, expected struct ExploreCollection with 10 elements at line 1 column 2"},
      {"positional null shared_with_org", R"(["a","n",null,null,"t",null,null,null,null])",
       "invalid type: null, expected a boolean at line 1 column 42"},
  });
  // The ninth value is `false` and not null, because null there would be refused for its type
  // before the length came into question.
  const auto eleven = json::parse_value(R"(["a","n",null,null,"t",null,null,null,false,null,1])");
  const auto long_value = json::from_value<ExploreCollection>(eleven.value());
  ASSERT_FALSE(long_value);
  EXPECT_EQ(long_value.error().message(), "invalid length 11, expected fewer elements in array");

  // `created_at` is the sixth and last field here. Three values therefore report length 5, the
  // index of the time, whereas `["s","n"]` stops at 2 because `query` is required.
  run_cases<ExploreSavedSearch>({
      {"empty query", kMinSearch, ""},
      {"no query", R"({"id":"s","name":"n","created_at":"t"})",
       "missing field `query` at line 1 column 38"},
      {"query null", R"({"id":"s","name":"n","query":null,"created_at":"t"})",
       "invalid type: null, expected a string at line 1 column 33"},
      {"positional id, name, query", R"(["s","n","q"])",
       "invalid length 5, expected struct ExploreSavedSearch with 6 elements at line 1 column 13"},
      {"positional with the time", R"(["s","n","q",null,null,"t"])", ""},
      {"positional id, name", R"(["s","n"])",
       "invalid length 2, expected struct ExploreSavedSearch with 6 elements at line 1 column 9"},
      {"a number in place", "7",
       "invalid type: integer `7`, expected struct ExploreSavedSearch at line 1 column 1"},
  });
  // Six valid values and one extra, so that the length is the one thing wrong.
  const auto seven = json::parse_value(R"(["s","n","q",null,null,"t",null])");
  const auto long_search = json::from_value<ExploreSavedSearch>(seven.value());
  ASSERT_FALSE(long_search);
  EXPECT_EQ(long_search.error().message(), "invalid length 7, expected fewer elements in array");
}

// A vault has no defaults: each of its four keys must be there, and one bad record inside a list
// refuses the whole vault. An unknown key is skipped, and a version other than 2 is read as it
// stands.
TEST(ExploreRecordsJson, VaultNeedsItsFourKeysAndReadsItsListsAllOrNothing) {
  // A `std::string` copy lets the cases below join it to raw literals with `+`, which two
  // character pointers do not allow.
  const std::string col_ok = kMinCollection;
  // Columns of nested errors count from the start of the whole text. For the second item, 22
  // characters open the vault and its list, the first item takes 97 and the comma 1, and the 40
  // characters of the bad item end at its closing brace: 22 + 97 + 1 + 40 = 160.
  run_cases<ExploreVault>({
      {"the empty vault", R"({"version":2,"items":[],"collections":[],"saved_searches":[]})", ""},
      {"version 7 and an unknown key",
       R"({"version":7,"items":[],"collections":[],"saved_searches":[],"extra":1})", ""},
      {"no version", R"({"items":[],"collections":[],"saved_searches":[]})",
       "missing field `version` at line 1 column 49"},
      {"no items", R"({"version":2,"collections":[],"saved_searches":[]})",
       "missing field `items` at line 1 column 50"},
      {"no collections", R"({"version":2,"items":[],"saved_searches":[]})",
       "missing field `collections` at line 1 column 44"},
      {"no saved_searches", R"({"version":2,"items":[],"collections":[]})",
       "missing field `saved_searches` at line 1 column 41"},
      {"version twice", R"({"version":2,"version":2,"items":[],"collections":[],"saved_searches":[]})",
       "duplicate field `version` at line 1 column 22", false},
      {"version -1", R"({"version":-1,"items":[],"collections":[],"saved_searches":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"positional of four", R"([2,[],[],[]])", ""},
      {"positional of three", R"([2,[],[]])",
       "invalid length 3, expected struct ExploreVault with 4 elements at line 1 column 9"},
      {"a string in place", R"("vault")",
       "invalid type: string \"vault\", expected struct ExploreVault at line 1 column 7"},
      {"second collection without name",
       R"({"version":2,"items":[],"collections":[)" + col_ok +
           R"(,{"id":"c2","created_at":"t"},)" + col_ok + R"(],"saved_searches":[]})",
       "missing field `name` at line 1 column 135"},
      {"second item without id",
       std::string(R"({"version":2,"items":[)") + kMinItem +
           R"(,{"path":"p","name":"n","created_at":"t"}],"collections":[],"saved_searches":[]})",
       "missing field `id` at line 1 column 160"},
      {"an item with a hue beyond f32",
       std::string(R"({"version":2,"items":[)") + item_with(R"("hue":-1e39)") +
           R"(],"collections":[],"saved_searches":[]})",
       "invalid value: floating point `-1e39`, expected a finite 32-bit float at line 1 column 82"},
  });
  // The first four values form a valid vault, so the refusal comes from the fifth alone.
  const auto five = json::from_value<ExploreVault>(json::parse_value("[2,[],[],[],[]]").value());
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().message(), "invalid length 5, expected fewer elements in array");

  // A list read on its own fails as a whole too.
  const auto items = json::from_text<std::vector<ExploreItem>>(
      std::string("[") + kMinItem + R"(,{"path":"p","name":"n","created_at":"t"},)" + kMinItem +
      "]");
  // The first and third items are valid, yet no shortened list is returned: the outcome is the
  // error of the second.
  ASSERT_FALSE(items);
  // The position is cut off because the reason for the refusal is what matters here, and the
  // expected text then does not depend on the length of `kMinItem`.
  EXPECT_EQ(without_position(items.error().message()), "missing field `id`");

  // The version read is the record's; the store decides what it writes.
  EXPECT_EQ(json::from_text_or_throw<ExploreVault>(R"([7,[],[],[]])").version, 7u);
}

// The shortest form is the fewest digits that still read back to the same float. The smallest
// positive f32 is about 1.4e-45, yet "1e-45" is enough, since no other f32 lies closer to it.
// Writing the value as a double would instead show digits that the float does not need.
TEST(ExploreRecordsJson, FloatsWriteTheirShortestFormAndReadBackToTheSameBits) {
  // Besides ordinary values the table holds the edges of the f32 range: the smallest subnormal,
  // the smallest normal, the largest and the most negative finite number.
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.0f, "0.0"},
      {36.0f, "36.0"},
      {206.51163f, "206.51163"},
      {1.0f / 12.0f, "0.083333336"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::lowest(), "-3.4028235e38"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh item for each value, with the four required strings set so that the text reader
    // accepts it again.
    ExploreItem item{.id = "i", .path = "p", .name = "n", .created_at = "t"};
    item.hue = c.value;
    // The value appears twice so that the list check sees it once before a comma and once before
    // the closing bracket.
    item.color_hist = std::vector<float>{c.value, c.value};
    const std::string text = json::to_compact(item);
    // The comma after the number makes this an exact match, so "0.0" cannot pass on the first
    // digits of "0.083333336". There is one, because `color_hex` follows `hue` and absent fields
    // are written too.
    EXPECT_NE(text.find(std::string(R"("hue":)") + c.text + ","), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(R"("color_hist":[)") + c.text + "," + c.text + "]"),
              std::string::npos)
        << text;
    // Both routes, through text and through a parsed value, give the same result type, so one loop
    // can hold them to the same checks.
    for (const auto& back : {json::from_text<ExploreItem>(text),
                             json::from_value<ExploreItem>(json::to_value(item))}) {
      // These two must be ASSERTs: the lines after them dereference the result and its optional
      // fields.
      ASSERT_TRUE(back) << back.error().message();
      ASSERT_TRUE(back->hue && back->color_hist);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(*back->hue), std::bit_cast<std::uint32_t>(c.value));
      // Index 1 is the last element, so this also shows that the second number was read and not
      // just the first.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(back->color_hist->at(1)),
                std::bit_cast<std::uint32_t>(c.value));
    }
  }
}

}  // namespace
}  // namespace zorv::explore::records_test
