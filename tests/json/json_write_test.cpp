/*
 * Writes records, numbers, strings and free JSON values and compares the text byte for byte, then
 * reads much of it back and compares the result. sample() supplies the settings record that the
 * record tests share or alter. Three outputs are set against each other: pretty text, compact text
 * and the nlohmann value form, which sorts its keys and therefore differs from the text forms in
 * order. The remaining tests fix the edges: float notation, escapes, broken UTF-8, very deep
 * nesting and number kinds in equality.
 */
#include "json/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json_test_fixtures.hpp"

namespace zorv::json_test {
namespace {

namespace zj = zorv::json;
using Json = nlohmann::json;

// cleanup_days starts at 30 and default_model at "preset", so both must be set here to get the
// expected text. The free value is given with b before a, and nlohmann's sorted object turns that
// round in every output.
Prefs sample() {
  Prefs p;
  p.default_model = "m";
  p.auto_route = true;
  p.temperature = 0.7f;
  p.notify = false;
  p.theme = "dark";
  p.density = 4;
  p.cleanup_days.reset();
  p.avatars = {{"o1", {"nub", "dither-red"}}};
  p.plugins = {};
  p.budgets = {25.0, std::nullopt};
  p.mode = Mode::Stdio;
  p.per_task = Json::parse(R"({"b":1,"a":[1.0,-2,{}]})");
  p.note.reset();
  return p;
}

TEST(JsonWrite, PrettyAndCompactKeepDeclarationOrder) {
  const char* pretty = R"({
  "default_model": "m",
  "auto_route": true,
  "temperature": 0.7,
  "notify": false,
  "theme": "dark",
  "density": 4,
  "cleanup_days": null,
  "avatars": {
    "o1": {
      "shape": "nub",
      "palette": "dither-red"
    }
  },
  "plugins": [],
  "budgets": {
    "workspace": 25.0,
    "project": null
  },
  "mode": "stdio",
  "per_task": {
    "a": [
      1.0,
      -2,
      {}
    ],
    "b": 1
  }
})";
  EXPECT_EQ(zj::to_pretty(sample()), pretty);
  EXPECT_EQ(zj::to_compact(sample()),
            R"({"default_model":"m","auto_route":true,"temperature":0.7,"notify":false,"theme":"dark",)"
            R"("density":4,"cleanup_days":null,"avatars":{"o1":{"shape":"nub","palette":"dither-red"}},)"
            R"("plugins":[],"budgets":{"workspace":25.0,"project":null},"mode":"stdio",)"
            R"("per_task":{"a":[1.0,-2,{}],"b":1}})");
}

TEST(JsonWrite, AbsentOptionalIsNullOrLeftOutPerField) {
  Prefs p = sample();
  p.default_model.reset();
  std::string text = zj::to_compact(p);
  EXPECT_NE(text.find(R"("default_model":null)"), std::string::npos);
  // A search for the bare word is enough: "notify" does not contain "note".
  EXPECT_EQ(text.find("note"), std::string::npos);
  p.note = "n";
  EXPECT_TRUE(zj::to_compact(p).ends_with(R"("note":"n"})"));
  EXPECT_EQ(zj::to_pretty(std::vector<int>{}), "[]");
  EXPECT_EQ(zj::to_pretty(std::map<std::string, int>{}), "{}");
}

// 0.7f widened to double is 0.699999988079071, so the value form shows more digits than the 0.7 of
// the text form; narrowing it again gives the same float, which is why the record read back still
// equals sample().
TEST(JsonWrite, ValueFormSortsKeysAndHoldsF32AsDouble) {
  Json v = zj::to_value(sample());
  EXPECT_EQ(zj::dump_compact(v),
            R"({"auto_route":true,"avatars":{"o1":{"palette":"dither-red","shape":"nub"}},)"
            R"("budgets":{"project":null,"workspace":25.0},"cleanup_days":null,"default_model":"m",)"
            R"("density":4,"mode":"stdio","notify":false,"per_task":{"a":[1.0,-2,{}],"b":1},)"
            R"("plugins":[],"temperature":0.699999988079071,"theme":"dark"})");
  EXPECT_TRUE(v["density"].is_number_unsigned());
  EXPECT_EQ(zj::from_value<Prefs>(v).value(), sample());
}

TEST(JsonWrite, FloatText) {
  struct F64 {
    double v;
    const char* text;
  };
  // Doubles change notation at both ends: 1e15 is still written out and 1e16 is not, 0.00001 is
  // and 1e-6 is not. Whole numbers that are written out keep a .0, which marks them as floating
  // point, and NaN and infinities, which JSON lacks, become null.
  const F64 f64[] = {
      {1.0, "1.0"},         {0.1, "0.1"},           {1e16, "1e16"},
      {1e15, "1000000000000000.0"}, {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"},
      {1e-5, "0.00001"},    {1e-6, "1e-6"},         {123456789.125, "123456789.125"},
      {-0.0, "-0.0"},       {5e-324, "5e-324"},     {1.7976931348623157e308, "1.7976931348623157e308"},
      {2.5e-5, "0.000025"}, {1.25e22, "1.25e22"},   {std::nan(""), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : f64) EXPECT_EQ(zj::to_compact(c.v), c.text) << c.text;
  struct F32 {
    float v;
    const char* text;
  };
  // Floats switch elsewhere, at 1e13 and 1e-7, and get the fewest digits that identify the float:
  // 1.4e-45f, the smallest one above zero, needs just "1e-45".
  const F32 f32[] = {
      {0.7f, "0.7"},       {1e13f, "1e13"},         {1e12f, "1000000000000.0"},
      {1e-6f, "0.000001"}, {1e-7f, "1e-7"},         {16777216.0f, "16777216.0"},
      {1.4e-45f, "1e-45"}, {-2.5e-6f, "-0.0000025"}, {123456.7f, "123456.7"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : f32) EXPECT_EQ(zj::to_compact(c.v), c.text) << c.text;
  // The shortest f32 text reads back to the same f32.
  for (float f : {0.7f, 0.1f, 3.4028235e38f, 1.17549435e-38f, 123456.7f}) {
    EXPECT_EQ(zj::from_text<float>(zj::to_compact(f)).value(), f);
  }
}

TEST(JsonWrite, StringEscapes) {
  EXPECT_EQ(zj::to_compact(std::string("x\x1f\b\f\n\r\t\"\\/\x7f\xC3\xA9\x01")),
            "\"x\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\x7f\xC3\xA9\\u0001\"");
}

// The compact answer of a saved board is cut from its pretty text: it must be to_compact's text,
// whatever white space, escapes and brackets the strings hold.
TEST(JsonWrite, CompactOfPrettyIsTheCompactText) {
  Prefs spaced = sample();
  spaced.default_model = "  a \"quoted\" { [ model ] } , : \\";
  spaced.theme = "line\nbreak\ttab \\\" end";
  spaced.avatars = {{"k e y", {" ", "\\"}}, {"", {}}};
  spaced.per_task = Json::parse(R"({"s":"a \" b","n":[],"o":{},"d":[[1,2],{"x":" "}],"u":"\u00e9"})");
  std::map<std::string, std::string> awkward{{"\"", "\\"}, {"\\\"", " \" "}, {"k", "\x01\x1f"}};
  for (const Prefs& p : {sample(), spaced}) {
    EXPECT_EQ(zj::compact_of_pretty(zj::to_pretty(p)), zj::to_compact(p));
  }
  EXPECT_EQ(zj::compact_of_pretty(zj::to_pretty(awkward)), zj::to_compact(awkward));
  EXPECT_EQ(zj::compact_of_pretty(zj::to_pretty(std::vector<int>{})), "[]");
  EXPECT_EQ(zj::compact_of_pretty(" \"ab\\\"\" "), "\"ab\\\"\"");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a\xFF" "b", "a" + r + "b"},
      {"\xE2\x82", r},                     // a truncated sequence is one replacement
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                 // overlong: each byte
      {"\xED\xA0\x80", r + r + r},         // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
      {"ok\xC3\xA9", "ok\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zj::to_compact(c.in), "\"" + c.out + "\"");
    Json v = zj::to_value(c.in);
    EXPECT_EQ(v.get<std::string>(), c.out);
    EXPECT_NO_THROW(v.dump());  // the value is valid UTF-8 for any other writer too
  }
  std::map<std::string, std::string> bad_key{{"k\xFF", "v\xFF"}};
  EXPECT_EQ(zj::to_compact(bad_key), "{\"k" + r + "\":\"v" + r + "\"}");
  EXPECT_EQ(zj::dump_compact(zj::to_value(bad_key)), "{\"k" + r + "\":\"v" + r + "\"}");
  // This value was built without to_value and still holds the bad byte, so the repair must happen
  // while dumping; nlohmann's own dump() would throw on it by default.
  Json held = std::string("\xFF");
  EXPECT_EQ(zj::dump_compact(held), "\"" + r + "\"");
}

TEST(JsonWrite, FreeValueDumps) {
  Json sorted = Json::parse(R"({"b":[],"a":{"d":{},"c":[1,2.5,-3,true,null]}})");
  EXPECT_EQ(zj::dump_compact(sorted), R"({"a":{"c":[1,2.5,-3,true,null],"d":{}},"b":[]})");
  EXPECT_EQ(zj::dump_pretty(Json::parse(R"({"a":[1,{}],"b":{}})")),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {}\n}");
  nlohmann::ordered_json ordered;
  ordered["z"] = 1.0;
  ordered["a"] = nlohmann::ordered_json::array();
  EXPECT_EQ(zj::dump_compact(ordered), R"({"z":1.0,"a":[]})");
  EXPECT_EQ(zj::dump_pretty(ordered), "{\n  \"z\": 1.0,\n  \"a\": []\n}");
}

TEST(JsonWrite, DeepFreeValuesNeedNoRecursion) {
  constexpr int kDepth = 100000;
  Json deep = Json::array();
  Json* cur = &deep;
  // Each step adds one array inside the last and moves into it. cur stays valid since no array
  // gets a second element, so none of them has to reallocate.
  for (int i = 0; i < kDepth; ++i) cur = &cur->emplace_back(Json::array());
  std::string text = zj::dump_compact(deep);
  EXPECT_EQ(text.size(), 2u * (kDepth + 1));
  EXPECT_TRUE(zj::json_equal(deep, deep));
  // Too deep to read back.
  EXPECT_EQ(zj::parse_value(text).error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonEqual, KindsAndContent) {
  struct Case {
    Json a;
    Json b;
    bool equal;
  };
  // Integer and floating storage differ, even inside containers, whereas signedness of storage and
  // the order of keys do not matter; array order and an extra key holding null do.
  const Case cases[] = {
      {Json(1), Json(1.0), false},
      {Json::parse("1"), Json(1), true},  // unsigned and signed storage of one non-negative integer
      {Json(-1), Json(-1.0), false},
      {Json(-1), Json(1), false},
      {Json(0.5), Json(0.5), true},
      {Json::parse(R"({"a":1,"b":[1,2]})"), Json::parse(R"({"b":[1,2],"a":1})"), true},
      {Json::parse("[1,2]"), Json::parse("[2,1]"), false},
      {Json::parse(R"({"a":1})"), Json::parse(R"({"a":1,"b":null})"), false},
      {Json::parse(R"({"a":[1]})"), Json::parse(R"({"a":[1.0]})"), false},
      {Json(nullptr), Json(nullptr), true},
      {Json("a"), Json("a"), true},
      {Json(false), Json(0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zj::json_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
  }
  // These keep insertion order, so the two hold their keys in different sequence and json_equal
  // has to match them by name.
  auto o1 = nlohmann::ordered_json::parse(R"({"a":1,"b":2})");
  auto o2 = nlohmann::ordered_json::parse(R"({"b":2,"a":1})");
  EXPECT_TRUE(zj::json_equal(o1, o2));
}

TEST(JsonWrite, RecordsRoundTripThroughEveryForm) {
  Prefs p = sample();
  p.note = "n\n\"";
  // Zero is a value, and must not come back as an absent optional.
  p.cleanup_days = 0;
  p.plugins = {"a", "", "c"};
  p.budgets.project = -1.5;
  EXPECT_EQ(zj::from_text<Prefs>(zj::to_pretty(p)).value(), p);
  EXPECT_EQ(zj::from_text<Prefs>(zj::to_compact(p)).value(), p);
  EXPECT_EQ(zj::from_value<Prefs>(zj::to_value(p)).value(), p);

  Doc d{{Shape{Circle{1.5}}, Shape{Rect{1, 2}}}, {Color::Green}, {Source{}, Source{"/a"}}};
  EXPECT_EQ(zj::to_compact(d),
            R"({"shapes":[{"type":"circle","r":1.5},{"type":"rect","w":1.0,"h":2.0}],)"
            R"("colors":["green"],"sources":["none",{"path":"/a"}]})");
  EXPECT_EQ(zj::from_text<Doc>(zj::to_pretty(d)).value(), d);
  // The value form sorts keys, so the circle arrives as {"r":1.5,"type":"circle"}: the reader
  // meets a field before the tag that gives it a type.
  EXPECT_EQ(zj::from_value<Doc>(zj::to_value(d)).value(), d);
}

}  // namespace
}  // namespace zorv::json_test
